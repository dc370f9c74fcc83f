/*
 * Runs BaseFileSystem against a test cluster with a scriptable Master and two Workers. It uses the
 * Master's recorded call counts and the metadata-cache counters to show when the Master is asked
 * and when the cache answers. The fixture connects one context per configuration, drives every
 * task to completion with block_on, and closes each context in its destructor. A Gate holds a
 * scripted Master reply, so a namespace change can complete while an earlier answer is still in
 * flight.
 */
#include "fs/base_filesystem.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "client/master_testing.h"
#include "cluster/gate.h"
#include "cluster/test_cluster.h"
#include "config_test_env.h"
#include "metrics_registry.h"
#include "rt/runtime.h"
#include "rt/time.h"

namespace zembrix_sdk::fs {
namespace {

using namespace std::chrono_literals;
using zembrix_sdk::testing::Gate;
using zembrix_sdk::testing::master_path;
using zembrix_sdk::testing::ScriptedReply;
using zembrix_sdk::testing::TestCluster;
namespace file_pb = ::com::vantel::lum::zembrix::grpc::file;

// Deltas of the metadata-cache counters across one test step.
class CacheCounts {
 public:
  CacheCounts() {
    // Snapshots each counter on construction. The counters are process-wide, so only the
    // differences across a step are compared.
    for (const char* n : kNames) before_[n] = MetricsRegistry::counter(n).get();
  }
  std::int64_t hits() const { return delta("Client.MetadataCacheHits"); }
  std::int64_t misses() const { return delta("Client.MetadataCacheMisses"); }
  std::int64_t negative_hits() const { return delta("Client.MetadataCacheNegativeHits"); }

 private:
  std::int64_t delta(const char* name) const {
    // at() throws for any name outside kNames, so only the three listed counters can be asked for.
    return MetricsRegistry::counter(name).get() - before_.at(name);
  }
  static constexpr const char* kNames[] = {"Client.MetadataCacheHits", "Client.MetadataCacheMisses",
                                           "Client.MetadataCacheNegativeHits"};
  std::map<std::string, std::int64_t> before_;
};

class BaseFileSystemTest : public ::testing::Test {
 protected:
  BaseFileSystemTest() : cluster({.workers = 2}) {}

  // A failed connect records a test failure and returns null, so every test asserts on the pointer
  // first. Successful contexts are kept for closing at teardown.
  std::shared_ptr<BaseFileSystem> connect(std::function<void(ZembrixConfig&)> adjust = {}) {
    ZembrixConfig config = client::testing::client_config({cluster.master().address()});
    if (adjust) adjust(config);
    auto context = runtime.block_on(context::FileSystemContext::connect(config, clock));
    EXPECT_TRUE(context) << context.error();
    if (!context) return nullptr;
    contexts.push_back(*context);
    return BaseFileSystem::create(*context);
  }
  // Counts every call the cluster's Master recorded for one RPC method, across all contexts of the
  // test.
  std::size_t calls(const std::string& method) { return cluster.master().calls(master_path(method)).size(); }

  template <typename T>
  T run(rt::Task<T> task) {
    return runtime.block_on(std::move(task));
  }

  ~BaseFileSystemTest() override {
    // Closing runs in the destructor body, while the runtime and the cluster are still alive.
    for (auto& c : contexts) runtime.block_on(c->close());
  }

  ScopedConfigEnv env;
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  TestCluster cluster;
  rt::Runtime runtime;
  std::vector<std::shared_ptr<context::FileSystemContext>> contexts;
};

// An answer the Master gave before a namespace change, arriving only after the change
// invalidated its path, goes to its caller but is not cached: the next look asks the Master and
// sees the change. Each case holds the Master's earlier answer at a gate while the change runs.
TEST_F(BaseFileSystemTest, AnAnswerOvertakenByAChangeIsNotCached) {
  auto fs = connect();
  ASSERT_TRUE(fs);
  // Asks the cluster namespace directly for the current answer and serialises it. The scripted
  // reply therefore carries the state from before the change.
  auto status_answer = [&](const std::string& path) {
    file_pb::GetStatusPRequest request;
    request.set_path(path);
    file_pb::GetStatusPResponse response;
    EXPECT_TRUE(cluster.ns().get_status(request, &response).ok());
    return response.SerializeAsString();
  };
  auto listing_answer = [&](const std::string& path) {
    file_pb::ListStatusPRequest request;
    request.set_path(path);
    std::vector<file_pb::FileInfo> entries;
    EXPECT_TRUE(cluster.ns().list_status(request, &entries).ok());
    file_pb::ListStatusPResponse response;
    for (auto& e : entries) *response.add_file_infos() = std::move(e);
    return response.SerializeAsString();
  };
  using Change = std::function<rt::Task<Result<void>>(const std::string& dir)>;
  struct Case {
    const char* name;
    bool listing;  // the held call is the listing of the directory, else the status of its file
    Change change;
  } cases[] = {
      {"status, then delete", false,
       [&](const std::string& d) { return fs->delete_path(d + "/f", DeleteOptions{}); }},
      {"status, then rename away", false,
       [&](const std::string& d) { return fs->rename(d + "/f", d + "/g"); }},
      {"status, then parent deleted", false,
       [&](const std::string& d) { return fs->delete_path(d, DeleteOptions{.recursive = true}); }},
      {"listing, then a creation in it", true,
       [&](const std::string& d) { return fs->create_directory(d + "/new", false); }},
  };
  // A separate directory per case keeps each case clear of the cache entries left by earlier ones.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = "/race" + std::to_string(n++);
    cluster.ns().add_file(dir + "/f", 3);
    const std::string method = c.listing ? "ListStatus" : "GetStatus";
    Gate gate;
    // The reply waits at the gate, so the change below runs while the read is held inside the
    // Master.
    auto held = ScriptedReply::answer({c.listing ? listing_answer(dir) : status_answer(dir + "/f")});
    held.gate = gate.hook();
    cluster.master().script(master_path(method), held);

    // fs and the path are coroutine parameters, not captures, because a coroutine lambda's
    // captures die with the temporary closure while the task still runs.
    auto pending =
        c.listing ? runtime.spawn([](std::shared_ptr<BaseFileSystem> fs, std::string dir) -> rt::Task<bool> {
          auto listed = co_await fs->list_status(dir, false);
          co_return listed && listed->size() == 1;
        }(fs, dir))
                  : runtime.spawn([](std::shared_ptr<BaseFileSystem> fs, std::string path) -> rt::Task<bool> {
                      auto status = co_await fs->get_status(path);
                      co_return status && status->completed;
                    }(fs, dir + "/f"));
    // Waits until the held read has reached the Master; only then can the change overtake it.
    ASSERT_TRUE(gate.wait_entered());
    auto changed = run(c.change(dir));
    ASSERT_TRUE(changed) << changed.error();
    gate.release();
    auto answered = pending.join_blocking();
    ASSERT_TRUE(answered);
    EXPECT_TRUE(*answered) << "the held answer is what its caller gets";

    // Exactly one more call to the method shows the held answer was not cached. The file reads as
    // missing, and the listing now shows both f and new.
    const auto before = calls(method);
    if (c.listing) {
      auto listed = run(fs->list_status(dir, false));
      ASSERT_TRUE(listed) << listed.error();
      EXPECT_EQ(listed->size(), 2u) << "the created directory is listed";
    } else {
      auto exists = run(fs->exists(dir + "/f"));
      ASSERT_TRUE(exists) << exists.error();
      EXPECT_FALSE(*exists) << "the changed path reads as it is now";
    }
    EXPECT_EQ(calls(method), before + 1) << "the Master is asked again";
  }
}

// The namespace round trip of a client: every answer the cache can give comes without a
// request, and every change makes the affected entries ask the Master again.
TEST_F(BaseFileSystemTest, NamespaceOperationsEndToEndWithTheCache) {
  auto fs = connect();
  ASSERT_TRUE(fs);

  ASSERT_TRUE(run(fs->create_directory("/d", false)));
  {
    CacheCounts counts;
    // The first lookup misses and asks the Master. The trailing-slash form and exists both hit the
    // same entry: 1 miss, 2 hits, 1 GetStatus.
    auto first = run(fs->get_status("/d"));
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->folder);
    auto second = run(fs->get_status("/d/"));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->path, "/d");
    EXPECT_TRUE(run(fs->exists("/d")).value());
    EXPECT_EQ(calls("GetStatus"), 1u);
    EXPECT_EQ(counts.misses(), 1);
    EXPECT_EQ(counts.hits(), 2);
  }

  // Files added straight to the cluster namespace bypass the client, so no cache entry is
  // invalidated by them.
  cluster.ns().add_file("/d/a", 10);
  cluster.ns().add_file("/d/b", 20);
  {
    CacheCounts counts;
    auto listed = run(fs->list_status("/d", false));
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].path, "/d/a");
    EXPECT_EQ((*listed)[1].length, 20);
    auto again = run(fs->list_status("/d", false));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), 2u);
    EXPECT_EQ(calls("ListStatus"), 1u);
    EXPECT_EQ(counts.misses(), 1);
    EXPECT_EQ(counts.hits(), 1);
    // A listing answers no status of a child.
    ASSERT_TRUE(run(fs->get_status("/d/a")));
    EXPECT_EQ(calls("GetStatus"), 2u);
  }

  // Rename: the old path is gone for the client at once, and its absence is then cached.
  ASSERT_TRUE(run(fs->rename("/d", "/e")));
  {
    CacheCounts counts;
    // The first lookup after the rename asks the Master (call 3) and caches the absence. The next
    // status and exists are the two negative hits, with no further call.
    auto moved = run(fs->get_status("/d"));
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().kind(), SdkError::Kind::NotFound);
    EXPECT_EQ(calls("GetStatus"), 3u);
    auto cached = run(fs->get_status("/d"));
    ASSERT_FALSE(cached);
    EXPECT_EQ(cached.error().kind(), SdkError::Kind::NotFound);
    EXPECT_EQ(cached.error().message(), "/d");
    EXPECT_FALSE(run(fs->exists("/d")).value());
    EXPECT_EQ(calls("GetStatus"), 3u);
    EXPECT_EQ(counts.negative_hits(), 2);
    // Entries below a renamed directory do not outlive it.
    EXPECT_FALSE(run(fs->exists("/d/a")).value());
    EXPECT_TRUE(run(fs->exists("/e/a")).value());
  }

  // Delete: the next status asks the Master and caches the absence.
  const auto before = calls("GetStatus");
  ASSERT_TRUE(run(fs->delete_path("/e", DeleteOptions{.recursive = true})));
  // The first exists asks the Master once; the second is answered from the cached absence.
  EXPECT_FALSE(run(fs->exists("/e")).value());
  EXPECT_FALSE(run(fs->exists("/e")).value());
  EXPECT_EQ(calls("GetStatus"), before + 1);

  // Errors of the Master come back unchanged and change nothing.
  auto refused = run(fs->create_directory("/x/y", false));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(run(fs->exists("/x")).value());
}

// Every operation takes a master client from the pool first, also when the cache answers.
TEST_F(BaseFileSystemTest, EveryOperationPicksAMasterClient) {
  // A pool of 3 lets the round-robin counter show exactly one pick per operation.
  auto fs = connect([](ZembrixConfig& c) { c.master_connection_pool_size = 3; });
  ASSERT_TRUE(fs);
  cluster.ns().add_file("/f", 1);
  auto& pool = *fs->context()->master_pool;
  // These two calls warm the cache so the cached rows below are hits.
  ASSERT_TRUE(run(fs->get_status("/f")));
  ASSERT_TRUE(run(fs->list_status("/", false)));
  const std::vector<std::pair<std::string, std::function<bool()>>> ops = {
      {"cached status", [&] { return run(fs->get_status("/f")).has_value(); }},
      {"cached listing", [&] { return run(fs->list_status("/", false)).has_value(); }},
      {"recursive listing", [&] { return run(fs->list_status("/", true)).has_value(); }},
      {"exists", [&] { return run(fs->exists("/f")).has_value(); }},
      {"mkdir", [&] { return run(fs->create_directory("/g", false)).has_value(); }},
      {"rename", [&] { return run(fs->rename("/g", "/h")).has_value(); }},
      {"delete", [&] { return run(fs->delete_path("/h", {})).has_value(); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    const auto picks = pool.round_robin_counter();
    EXPECT_TRUE(op());
    EXPECT_EQ(pool.round_robin_counter(), picks + 1);
  }
}

// A file still being written is asked for on every call and does not exist for `exists`.
TEST_F(BaseFileSystemTest, IncompleteFilesAreAlwaysAskedFor) {
  auto fs = connect();
  ASSERT_TRUE(fs);
  // Creates /w through a master client and never completes it, so it stays a file still being
  // written.
  ASSERT_TRUE(run(fs->context()->master_pool->pick()->create_file("/w", {})));
  CacheCounts counts;
  for (int i = 0; i < 3; ++i) {
    auto status = run(fs->get_status("/w"));
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->completed);
  }
  EXPECT_FALSE(run(fs->exists("/w")).value());
  // Three statuses plus one exists give four GetStatus calls and four misses; the incomplete
  // record is not served from the cache.
  EXPECT_EQ(calls("GetStatus"), 4u);
  EXPECT_EQ(counts.misses(), 4);
  EXPECT_EQ(counts.hits(), 0);
}

// Sync interval 0 keeps listings away from the cache; recursive listings never use it.
TEST_F(BaseFileSystemTest, ListingsBypassTheCacheWhenTheyMust) {
  // /d has two direct children (a and the directory s) and three entries when listed recursively.
  cluster.ns().add_file("/d/a", 1);
  cluster.ns().add_file("/d/s/b", 1);
  struct Case {
    std::string name;
    std::function<void(ZembrixConfig&)> adjust;
    bool recursive;
    std::size_t expected_entries;
  };
  const std::vector<Case> cases = {
      {"sync 0", [](ZembrixConfig& c) { c.file_metadata_sync_interval_ms = 0; }, false, 2},
      {"load always", [](ZembrixConfig& c) { c.file_metadata_load_type = LoadMetadataType::Always; }, false,
       2},
      {"recursive", {}, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh context, so no earlier listing can be cached.
    auto fs = connect(c.adjust);
    ASSERT_TRUE(fs);
    const auto before = calls("ListStatus");
    for (int i = 0; i < 2; ++i) {
      auto listed = run(fs->list_status("/d", c.recursive));
      ASSERT_TRUE(listed) << listed.error();
      EXPECT_EQ(listed->size(), c.expected_entries);
    }
    // Nothing is stored for /d, and both listings reached the Master.
    EXPECT_FALSE(fs->context()->metadata_cache->get_listing("/d"));
    EXPECT_GE(calls("ListStatus") - before, 2u);
  }
}

// The cache holds the Master's record as received; block ids and the percentage are worked out
// on the copy that is returned, cached or not.
TEST_F(BaseFileSystemTest, CachedRecordsStayAsTheMasterSentThem) {
  auto fs = connect();
  ASSERT_TRUE(fs);
  auto& cache = *fs->context()->metadata_cache;

  // The record says 0 percent and has block 77 only in its block infos, not in block_ids. Being
  // completed, cacheable and NOT_PERSISTED makes the returned copy 100 percent.
  FileInfo file;
  file.set_path("/p");
  file.set_length(100);
  file.set_completed(true);
  file.set_cacheable(true);
  file.set_persisted(false);
  file.set_persistence_state("NOT_PERSISTED");
  file.set_in_zembrix_percentage(0);
  auto* block = file.add_file_block_infos();
  block->set_offset(0);
  block->mutable_block_info()->set_block_id(77);
  block->mutable_block_info()->set_length(100);
  // The record goes straight into the cache, so this test makes no GetStatus call at all.
  cache.insert("/p", std::make_shared<const FileInfo>(file));

  FileInfo folder;
  folder.set_path("/dir");
  folder.set_completed(true);
  folder.set_folder(true);
  folder.set_length(5);
  // A folder skips the local percentage, so 37 comes back as stored.
  folder.set_in_zembrix_percentage(37);
  cache.insert("/dir", std::make_shared<const FileInfo>(folder));

  auto status = run(fs->get_status("/p"));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->in_zembrix_percentage, 100);
  EXPECT_EQ(status->block_ids, std::vector<std::int64_t>{77});
  // The cached record is unchanged: 0 percent and no block ids.
  auto cached = cache.get("/p").status();
  EXPECT_EQ(cached->in_zembrix_percentage(), 0);
  EXPECT_EQ(cached->block_ids_size(), 0);

  auto dir = run(fs->get_status("/dir"));
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->in_zembrix_percentage, 37);
  EXPECT_EQ(calls("GetStatus"), 0u);
}

TEST(PersistedPercentage, Rules) {
  struct Case {
    std::string name;
    std::function<void(FileInfo&)> arrange;
    std::int32_t expected;
  };
  // Two blocks of 50 bytes, only the first with a location; completed, cacheable, persisted.
  auto base = [] {
    FileInfo f;
    f.set_length(100);
    f.set_completed(true);
    f.set_cacheable(true);
    f.set_persisted(true);
    f.set_persistence_state("PERSISTED");
    for (int i = 0; i < 2; ++i) {
      auto* b = f.add_file_block_infos();
      b->set_offset(50 * i);
      b->mutable_block_info()->set_block_id(i + 1);
      b->mutable_block_info()->set_length(50);
      if (i == 0) b->mutable_block_info()->add_locations()->set_worker_id(9);
    }
    return f;
  };
  // The base gives 50: two 50-byte blocks, one located. Not cacheable, incomplete and another
  // state each break one condition of the cached-only rule and fall back to 50.
  const std::vector<Case> cases = {
      {"located share", [](FileInfo&) {}, 50},
      {"no length", [](FileInfo& f) { f.clear_length(); }, 100},
      {"empty file", [](FileInfo& f) { f.set_length(0); }, 100},
      {"waiting to be persisted, any case", [](FileInfo& f) { f.set_persistence_state("To_Be_Persisted"); },
       100},
      {"cached only, no state",
       [](FileInfo& f) {
         f.set_persisted(false);
         f.clear_persistence_state();
       },
       100},
      {"cached only, capital state",
       [](FileInfo& f) {
         f.set_persisted(false);
         f.set_persistence_state("NOT_PERSISTED");
       },
       100},
      {"not cacheable",
       [](FileInfo& f) {
         f.set_persisted(false);
         f.set_cacheable(false);
         f.set_persistence_state("NOT_PERSISTED");
       },
       50},
      {"incomplete",
       [](FileInfo& f) {
         f.set_persisted(false);
         f.set_completed(false);
         f.clear_persistence_state();
       },
       50},
      {"other state",
       [](FileInfo& f) {
         f.set_persisted(false);
         f.set_persistence_state("LOST");
       },
       50},
  };
  for (const auto& c : cases) {
    FileInfo f = base();
    c.arrange(f);
    EXPECT_EQ(persisted_percentage(f), c.expected) << c.name;
  }
}

// With enrichment on, the Workers' answers replace the locations of the returned copy on every
// call, cache hits included; the cached record keeps the Master's locations.
TEST_F(BaseFileSystemTest, EnrichmentWorksOnACopyOnEveryCall) {
  // A replica count of 1 turns enrichment on.
  auto fs = connect([](ZembrixConfig& c) { c.file_check_block_replicas = 1; });
  ASSERT_TRUE(fs);
  cluster.ns().add_file("/blk", 200);
  file_pb::CommitLocationPRequest commit;
  commit.set_path("/blk");
  for (int i = 0; i < 2; ++i) {
    auto* rec = commit.mutable_options()->add_locations();
    rec->set_block_id(501 + i);
    rec->set_offset(100 * i);
    rec->set_length(100);
    rec->add_replicas(1);  // the Master says Worker 1 holds both
  }
  ASSERT_TRUE(cluster.ns().commit_location(commit).ok());
  // Only block 501 is cached by a Worker, whichever of the two the ring picks.
  for (std::size_t w = 0; w < cluster.worker_count(); ++w) cluster.block_worker(w).put_block(501, "x");

  // Both calls give 50: block 501 keeps the one location a Worker reported, and 502 loses the
  // Master's. The second call is a cache hit, yet enrichment runs again.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto status = run(fs->get_status("/blk"));
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->in_zembrix_percentage, 50);
    EXPECT_EQ(status->block_info_by_id.at(501).block_info().locations_size(), 1);
    EXPECT_EQ(status->block_info_by_id.at(502).block_info().locations_size(), 0);
  }
  EXPECT_EQ(calls("GetStatus"), 1u);
  // The cached record still has the Master's location for block 502 and a percentage of 100.
  auto cached = fs->context()->metadata_cache->get("/blk").status();
  ASSERT_TRUE(cached);
  for (const auto& block : cached->file_block_infos()) {
    if (block.block_info().block_id() == 502) {
      EXPECT_EQ(block.block_info().locations_size(), 1);
    }
  }
  EXPECT_EQ(cached->in_zembrix_percentage(), 100);
}

}  // namespace
}  // namespace zembrix_sdk::fs
