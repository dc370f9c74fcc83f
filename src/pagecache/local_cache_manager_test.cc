#include "pagecache/local_cache_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "logging/logging.h"
#include "pagecache/cache_testing.h"
#include "rt/runtime_testing.h"

namespace zembrix_sdk::pagecache {
namespace {

namespace fs = std::filesystem;
using rt::testing::eventually;
using testing::mode_of;
using testing::read_file;
using testing::stamp;
using testing::TempDir;
using testing::write_file;

constexpr std::uint64_t kPage = 4096;
// The identity of files whose version does not matter to a test.
constexpr FileIdentity kV1{1, 1};

std::int64_t counter(std::string_view name) { return MetricsRegistry::counter(name).get(); }
std::int64_t gauge(std::string_view name) { return MetricsRegistry::gauge(name).get(); }

// The bytes of a page: a pattern that differs by file, page, version and position, so a byte
// from the wrong page or the wrong version never matches.
std::string page_text(std::string_view file, std::uint64_t index, int version, std::size_t size = kPage) {
  std::string text(size, '\0');
  std::uint64_t seed =
      xxh3_64(file) ^ (index * 0x9E3779B97F4A7C15ull) ^ (static_cast<std::uint64_t>(version) << 40);
  for (std::size_t i = 0; i < size; ++i) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    text[i] = static_cast<char>(seed >> 56);
  }
  return text;
}

io::Bytes page_bytes(std::string_view file, std::uint64_t index, int version, std::size_t size = kPage) {
  return io::Bytes::from_string(page_text(file, index, version, size));
}

// Counter changes over a scope, by name.
class CounterDeltas {
 public:
  explicit CounterDeltas(std::initializer_list<std::string_view> names) {
    for (auto n : names) start_.emplace(std::string(n), counter(n));
  }
  std::int64_t operator[](std::string_view name) const {
    return counter(name) - start_.at(std::string(name));
  }

 private:
  std::map<std::string, std::int64_t> start_;
};

template <std::size_t Workers>
class ManagerFixture : public ::testing::Test {
 protected:
  template <typename T>
  T run(rt::Task<T> t) {
    return rt_.block_on(std::move(t));
  }

  CacheSettings settings(std::uint64_t pages_per_dir = 1000, std::size_t dirs = 1) {
    CacheSettings s;
    for (std::size_t i = 0; i < dirs; ++i)
      s.dirs.push_back((tmp_.path() / ("dir" + std::to_string(i))).string());
    s.page_size = kPage;
    // 95 % of the configured size is usable: configure just enough for `pages_per_dir` pages.
    s.cache_size = (pages_per_dir * kPage * 100 + 94) / 95;
    return s;
  }

  std::shared_ptr<LocalCacheManager> make(CacheSettings s) {
    auto m = run(LocalCacheManager::create(std::move(s), clock_));
    if (!m) {
      ADD_FAILURE() << m.error();
      return nullptr;
    }
    return *m;
  }

  // Waits until the reaper has handled every eviction notice.
  void drain(const std::shared_ptr<LocalCacheManager>& m) {
    ASSERT_TRUE(eventually([&] { return m->pending_evictions() == 0; }));
  }

  fs::path page_file(const LocalCacheManager& m, const PageId& page) {
    return page_path(m.store(m.dir_of(page.file()))->root(), page);
  }

  rt::Runtime rt_{{.worker_threads = Workers, .max_blocking_threads = 8}};
  TempDir tmp_;
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
};

using ManagerTest = ManagerFixture<4>;

// ---------------------------------------------------------------------------------------------
// Construction

TEST_F(ManagerTest, ConstructionDerivesCapacityShardsAndRoots) {
  struct Case {
    std::uint64_t cache_size, page_size;
    std::uint64_t dir_capacity;
    std::size_t shards;
    std::string root_name;
  };
  const Case cases[] = {
      {1073741824, 1048576, 1020054732, 243, "1048576"},
      {21474836480, 0, 20401094656, 256, "1048576"},
      {1048576, 1048576, 996147, 1, "1048576"},
      {10 * 4096 * 100 / 95 + 1, 4096, 40960, 2, "4096"},
  };
  int n = 0;
  for (const auto& c : cases) {
    CacheSettings s;
    s.dirs = {(tmp_.path() / ("c" + std::to_string(n++))).string()};
    s.cache_size = c.cache_size;
    s.page_size = c.page_size;
    logging::ScopedCapture capture("debug");
    auto m = make(s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->dir_capacity(), c.dir_capacity);
    EXPECT_EQ(m->index(0).shard_count(), c.shards) << c.cache_size;
    EXPECT_EQ(m->store(0)->root(), fs::path(s.dirs[0]) / c.root_name);
    EXPECT_EQ(capture.contains("page_size exceeds dir_capacity: the cache will hold at most one page and its "
                               "reported usage will exceed the configured capacity"),
              m->page_size() > c.dir_capacity);
    EXPECT_TRUE(capture.contains("LocalCacheManager initialized."));
    EXPECT_EQ(gauge("Client.CacheState"), 2);
  }
}

TEST_F(ManagerTest, ADirectoryThatCannotBeCreatedFailsTheConstruction) {
  auto s = settings(10, 1);
  write_file(tmp_.path() / "plain", "x");
  s.dirs.push_back((tmp_.path() / "plain").string());
  auto m = run(LocalCacheManager::create(s, clock_));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().to_string(),
            fmt::format("internal error: create cache dir {}", (tmp_.path() / "plain" / "4096").string()));
}

// ---------------------------------------------------------------------------------------------
// Puts and reads

TEST_F(ManagerTest, PutsAndReadsServeExactlyThePageBytes) {
  auto m = make(settings());
  const PageId page("42", 3);
  const std::string text = page_text("42", 3, 1, 100);

  CounterDeltas deltas({"Client.CachePutErrors", "Client.CachePutBenignRacingErrors",
                        "Client.CacheBytesWrittenCache", "Client.CacheBytesReadCache"});
  EXPECT_FALSE(run(m->put(page, kV1, io::Bytes())));
  EXPECT_FALSE(run(m->put(page, kV1, page_bytes("42", 3, 1, kPage + 1))));
  EXPECT_EQ(deltas["Client.CachePutErrors"], 0);
  EXPECT_TRUE(run(m->put(PageId("42", 9), kV1, page_bytes("42", 9, 1, kPage))));
  EXPECT_TRUE(run(m->put(page, kV1, io::Bytes::copy_of(text))));
  EXPECT_FALSE(run(m->put(page, kV1, page_bytes("42", 3, 2, 100))));
  EXPECT_EQ(deltas["Client.CachePutBenignRacingErrors"], 1);
  EXPECT_EQ(deltas["Client.CachePutErrors"], 0);
  EXPECT_EQ(deltas["Client.CacheBytesWrittenCache"], static_cast<std::int64_t>(kPage + 100));
  EXPECT_EQ(read_file(page_file(*m, page)), text);
  EXPECT_EQ(gauge("Client.CachePages"), 2);
  EXPECT_EQ(gauge("Client.CacheSpaceUsed"), static_cast<std::int64_t>(kPage + 100));
  EXPECT_EQ(gauge("Client.CacheSpaceAvailable"), static_cast<std::int64_t>(m->dir_capacity() - kPage - 100));
  EXPECT_EQ(m->file_pages("42"), (std::vector<std::uint64_t>{3, 9}));

  struct Read {
    std::uint64_t offset, length;
    std::string want;
  };
  const Read reads[] = {
      {0, 100, text}, {10, 5, text.substr(10, 5)}, {90, 1000, text.substr(90)}, {100, 10, ""}, {0, 0, ""},
      {5000, 10, ""}, {0, UINT64_MAX, text}};
  std::int64_t served = 0;
  for (const auto& r : reads) {
    EXPECT_EQ(run(m->get(page, kV1, r.offset, r.length)).view(), r.want) << r.offset << "+" << r.length;
    served += static_cast<std::int64_t>(r.want.size());
  }
  EXPECT_EQ(deltas["Client.CacheBytesReadCache"], served);
  EXPECT_EQ(run(m->get(PageId("42", 4), kV1, 0, 10)).size(), 0u);

  // get_into fills only what it read.
  std::string buffer(110, '#');
  EXPECT_EQ(run(m->get_into(page, kV1, 0, std::span<char>(buffer.data(), buffer.size()))), 100u);
  EXPECT_EQ(buffer, text + std::string(10, '#'));
  std::string untouched(10, '#');
  EXPECT_EQ(run(m->get_into(PageId("42", 4), kV1, 0, std::span<char>(untouched.data(), untouched.size()))),
            0u);
  EXPECT_EQ(untouched, std::string(10, '#'));

  // One result per request, in order, misses empty.
  std::vector<PageRead> requests{
      {page, 0, 4, kV1}, {PageId("42", 4), 0, 4, kV1}, {PageId("42", 9), 1, 3, kV1}};
  auto results = run(m->get_pages(requests));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].view(), text.substr(0, 4));
  EXPECT_TRUE(results[1].empty());
  EXPECT_EQ(results[2].view(), page_text("42", 9, 1).substr(1, 3));
  EXPECT_TRUE(run(m->get_pages({})).empty());

  const auto cache = counter("Client.CacheBytesReadCache");
  const auto external = counter("Client.CacheBytesReadExternal");
  EXPECT_EQ(gauge("Client.CacheHitRate"), cache * 100 / (cache + external));
}

TEST_F(ManagerTest, ConcurrentPutsOfOnePageGiveOneSuccessAndOneBenignRace) {
  auto m = make(settings());
  CounterDeltas deltas({"Client.CachePutErrors", "Client.CachePutBenignRacingErrors"});
  for (int round = 0; round < 20; ++round) {
    const PageId page("race", static_cast<std::uint64_t>(round));
    auto both = [](std::shared_ptr<LocalCacheManager> m, PageId page) -> rt::Task<std::pair<bool, bool>> {
      auto a = rt::spawn(m->put(page, kV1, page_bytes("race", page.page_index, 1)));
      auto b = rt::spawn(m->put(page, kV1, page_bytes("race", page.page_index, 2)));
      auto ra = co_await a.join();
      auto rb = co_await b.join();
      co_return std::pair{*ra, *rb};
    };
    auto [a, b] = run(both(m, page));
    EXPECT_NE(a, b) << round;
    // The file holds the winner's bytes, whole.
    EXPECT_EQ(read_file(page_file(*m, page)), page_text("race", page.page_index, a ? 1 : 2));
  }
  EXPECT_EQ(deltas["Client.CachePutBenignRacingErrors"], 20);
  EXPECT_EQ(deltas["Client.CachePutErrors"], 0);
}

TEST_F(ManagerTest, AFailedStoreWriteIsCountedAndLeavesNoEntry) {
  auto m = make(settings());
  const PageId page("13", 0);
  const fs::path file_dir = file_dir_path(m->store(0)->root(), "13");
  fs::create_directories(file_dir.parent_path());
  write_file(file_dir, "not a directory");
  CounterDeltas deltas({"Client.CachePutErrors", "Client.CachePutStoreWriteErrors"});
  logging::ScopedCapture capture("warn");
  EXPECT_FALSE(run(m->put(page, kV1, page_bytes("13", 0, 1))));
  EXPECT_EQ(deltas["Client.CachePutErrors"], 1);
  EXPECT_EQ(deltas["Client.CachePutStoreWriteErrors"], 1);
  EXPECT_TRUE(capture.contains("put: failed to write page to store"));
  EXPECT_FALSE(m->index(0).contains(page));
  EXPECT_TRUE(m->file_pages("13").empty());
}

TEST_F(ManagerTest, AsyncPutsBeyondThePermitsAreRejected) {
  auto s = settings();
  s.async_write_threads = 1;
  auto m = make(s);
  CounterDeltas deltas({"Client.CachePutAsyncRejectionErrors"});
  auto two = [](std::shared_ptr<LocalCacheManager> m) -> rt::Task<void> {
    // The first background put waits for this stripe, holding the only permit.
    auto held = co_await m->stripe_of(PageId("a", 0)).write();
    m->put_async(PageId("a", 0), kV1, page_bytes("a", 0, 1));
    m->put_async(PageId("a", 1), kV1, page_bytes("a", 1, 1));
  };
  run(two(m));
  EXPECT_EQ(deltas["Client.CachePutAsyncRejectionErrors"], 1);
  ASSERT_TRUE(eventually([&] { return m->index(0).contains(PageId("a", 0)); }));
  EXPECT_FALSE(m->index(0).contains(PageId("a", 1)));
  // The permit came back.
  ASSERT_TRUE(eventually([&] {
    run([](std::shared_ptr<LocalCacheManager> m) -> rt::Task<void> {
      m->put_async(PageId("a", 2), kV1, page_bytes("a", 2, 1));
      co_return;
    }(m));
    return m->index(0).contains(PageId("a", 2));
  }));
}

// ---------------------------------------------------------------------------------------------
// Deletes, invalidation, identities

TEST_F(ManagerTest, DeletesTakePagesAndTheLastPageTakesTheIdentity) {
  auto m = make(settings());
  run(m->check_identity("7", 10, 20));
  for (std::uint64_t i : {0, 1, 2})
    ASSERT_TRUE(run(m->put(PageId("7", i), FileIdentity{10, 20}, page_bytes("7", i, 1))));
  const fs::path identity = identity_path(m->store(0)->root(), "7");
  EXPECT_EQ(read_file(identity), "10,20");
  // Only the file's first page writes the identity.
  write_file(identity, "1,1");
  ASSERT_TRUE(run(m->put(PageId("7", 3), FileIdentity{10, 20}, page_bytes("7", 3, 1))));
  EXPECT_EQ(read_file(identity), "1,1");

  CounterDeltas deltas({"Client.CacheDeleteNonExistingPageErrors"});
  EXPECT_TRUE(run(m->delete_page(PageId("7", 3))));
  EXPECT_FALSE(run(m->delete_page(PageId("7", 3))));
  EXPECT_EQ(deltas["Client.CacheDeleteNonExistingPageErrors"], 1);
  EXPECT_FALSE(fs::exists(page_file(*m, PageId("7", 3))));
  EXPECT_TRUE(fs::exists(identity));

  logging::ScopedCapture capture("debug");
  run(m->invalidate_file("7"));
  EXPECT_EQ(capture.find("invalidated cached pages for file").size(), 1u);
  EXPECT_TRUE(m->file_pages("7").empty());
  EXPECT_FALSE(fs::exists(identity));
  for (std::uint64_t i : {0, 1, 2}) EXPECT_TRUE(run(m->get(PageId("7", i), {10, 20}, 0, 10)).empty());
  run(m->invalidate_file("7"));
  EXPECT_EQ(capture.find("invalidated cached pages for file").size(), 1u);
  EXPECT_EQ(deltas["Client.CacheDeleteNonExistingPageErrors"], 1);

  // With its pages gone, the file's next first page writes the identity again.
  ASSERT_TRUE(run(m->put(PageId("7", 5), FileIdentity{10, 20}, page_bytes("7", 5, 1))));
  EXPECT_EQ(read_file(identity), "10,20");
  // A put for a file without a recorded identity records its own and writes it.
  ASSERT_TRUE(run(m->put(PageId("8", 0), FileIdentity{3, 4}, page_bytes("8", 0, 1))));
  EXPECT_EQ(m->recorded_identity("8"), (FileIdentity{3, 4}));
  EXPECT_EQ(read_file(identity_path(m->store(0)->root(), "8")), "3,4");
}

// A page read under an earlier identity of its file never stays cached: a put that comes after
// the change was recorded is refused, and a change that comes while a put is under way waits
// for it and then drops its page. A restart serves none of the old bytes either.
TEST_F(ManagerTest, APageReadUnderAnEarlierIdentityIsRefusedOrDropped) {
  const auto s = settings();
  const FileIdentity old_version{kPage, 1};
  const FileIdentity new_version{kPage, 2};
  const PageId late("60", 0);
  const PageId racing("61", 0);
  {
    auto m = make(s);
    // Both files opened under the old identity, then overwritten.
    run(m->check_identity("60", old_version.length, old_version.last_modification_time_ms));
    run(m->check_identity("61", old_version.length, old_version.last_modification_time_ms));

    run(m->check_identity("60", new_version.length, new_version.last_modification_time_ms));
    CounterDeltas deltas({"Client.CachePutBenignRacingErrors", "Client.CachePutErrors"});
    EXPECT_FALSE(run(m->put(late, old_version, page_bytes("60", 0, 1))));
    EXPECT_EQ(deltas["Client.CachePutBenignRacingErrors"], 1);
    EXPECT_EQ(deltas["Client.CachePutErrors"], 0);
    EXPECT_FALSE(m->index(0).contains(late));
    EXPECT_FALSE(fs::exists(page_file(*m, late)));
    EXPECT_FALSE(fs::exists(identity_path(m->store(0)->root(), "60")));
    EXPECT_EQ(m->recorded_identity("60"), new_version);

    // The old put passes its identity check and waits for its page's stripe (the gate) while
    // the change of identity starts.
    auto gate = m->stripe_of(racing).try_write();
    ASSERT_TRUE(gate);
    auto put = rt_.spawn(m->put(racing, old_version, page_bytes("61", 0, 1)));
    ASSERT_TRUE(eventually([&] { return m->stripe_of(racing).queued() == 1; }));
    auto change =
        rt_.spawn(m->check_identity("61", new_version.length, new_version.last_modification_time_ms));
    ASSERT_TRUE(eventually([&] { return m->file_lock_of("61").queued() == 1; }));
    EXPECT_FALSE(change.is_finished());
    gate->unlock();
    auto put_result = put.join_blocking();
    ASSERT_TRUE(put_result.has_value());
    EXPECT_TRUE(*put_result);
    ASSERT_TRUE(change.join_blocking().has_value());
    EXPECT_EQ(m->recorded_identity("61"), new_version);
    EXPECT_TRUE(run(m->get(racing, old_version, 0, kPage)).empty());
    EXPECT_FALSE(fs::exists(page_file(*m, racing)));

    // Pages of the new version are cached, under the new identity.
    ASSERT_TRUE(run(m->put(PageId("61", 1), new_version, page_bytes("61", 1, 2))));
    EXPECT_EQ(read_file(identity_path(m->store(0)->root(), "61")), format_identity(new_version));
  }
  auto restarted = make(s);
  EXPECT_TRUE(run(restarted->get(late, old_version, 0, kPage)).empty());
  EXPECT_TRUE(run(restarted->get(racing, old_version, 0, kPage)).empty());
  EXPECT_EQ(run(restarted->get(PageId("61", 1), new_version, 0, kPage)).view(), page_text("61", 1, 2));
  EXPECT_EQ(restarted->recorded_identity("61"), new_version);
}

TEST_F(ManagerTest, AChangedIdentityDropsEveryPageFileOfTheFile) {
  auto m = make(settings());
  logging::ScopedCapture capture("warn");
  run(m->check_identity("5", 100, 1));
  run(m->check_identity("5", 100, 1));
  for (std::uint64_t i : {0, 1})
    ASSERT_TRUE(run(m->put(PageId("5", i), FileIdentity{100, 1}, page_bytes("5", i, 1))));
  EXPECT_FALSE(capture.contains("file overwritten; invalidating cached pages"));
  // A page file the index does not know (a lost eviction notice, an earlier process).
  const fs::path orphan = page_file(*m, PageId("5", 7));
  write_file(orphan, page_text("5", 7, 1));

  run(m->check_identity("5", 200, 1));
  EXPECT_EQ(capture.find("file overwritten; invalidating cached pages").size(), 1u);
  EXPECT_EQ(m->recorded_identity("5"), (FileIdentity{200, 1}));
  for (std::uint64_t i : {0, 1}) {
    EXPECT_TRUE(run(m->get(PageId("5", i), {100, 1}, 0, kPage)).empty());
    EXPECT_FALSE(fs::exists(page_file(*m, PageId("5", i))));
  }
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_FALSE(fs::exists(identity_path(m->store(0)->root(), "5")));
  run(m->check_identity("5", 200, 1));
  EXPECT_EQ(capture.find("file overwritten; invalidating cached pages").size(), 1u);
  run(m->check_identity("5", 200, 2));
  EXPECT_EQ(capture.find("file overwritten; invalidating cached pages").size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Expiry

TEST_F(ManagerTest, PagesExpireAfterTheirTimeToLive) {
  auto s = settings();
  s.ttl_seconds = 1;
  auto m = make(s);
  run(m->check_identity("3", 1, 1));
  ASSERT_TRUE(run(m->put(PageId("3", 0), kV1, page_bytes("3", 0, 1))));
  ASSERT_TRUE(run(m->put(PageId("3", 1), kV1, page_bytes("3", 1, 1))));
  const fs::path identity = identity_path(m->store(0)->root(), "3");

  clock_->advance(std::chrono::seconds(1));
  EXPECT_EQ(run(m->get(PageId("3", 0), kV1, 0, kPage)).view(), page_text("3", 0, 1));
  CounterDeltas deltas({"Client.CachePagesDiscarded", "Client.CacheBytesDiscarded"});
  clock_->advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(run(m->get(PageId("3", 0), kV1, 0, kPage)).empty());
  EXPECT_EQ(deltas["Client.CachePagesDiscarded"], 1);
  EXPECT_EQ(deltas["Client.CacheBytesDiscarded"], static_cast<std::int64_t>(kPage));
  EXPECT_FALSE(m->index(0).contains(PageId("3", 0)));
  EXPECT_FALSE(fs::exists(page_file(*m, PageId("3", 0))));
  EXPECT_TRUE(fs::exists(identity));
  // Now a plain miss.
  EXPECT_TRUE(run(m->get(PageId("3", 0), kV1, 0, kPage)).empty());
  EXPECT_EQ(deltas["Client.CachePagesDiscarded"], 1);
  // The file's last page takes the identity file with it.
  std::string buffer(10, '#');
  EXPECT_EQ(run(m->get_into(PageId("3", 1), kV1, 0, std::span<char>(buffer.data(), buffer.size()))), 0u);
  EXPECT_EQ(buffer, std::string(10, '#'));
  EXPECT_FALSE(fs::exists(identity));
  EXPECT_EQ(deltas["Client.CachePagesDiscarded"], 2);

  // Without a time-to-live nothing expires.
  auto forever = make(settings(1000, 1));
  ASSERT_TRUE(run(forever->put(PageId("4", 0), kV1, page_bytes("4", 0, 1))));
  clock_->advance(std::chrono::hours(24 * 365));
  EXPECT_EQ(run(forever->get(PageId("4", 0), kV1, 0, 4)).size(), 4u);
}

// ---------------------------------------------------------------------------------------------
// Eviction and the reaper

TEST_F(ManagerTest, TheReaperDeletesTheFilesOfEvictedPages) {
  auto m = make(settings(2));
  ASSERT_EQ(m->index(0).shard_count(), 1u);
  run(m->check_identity("1", 1, 1));
  run(m->check_identity("2", 1, 1));
  CounterDeltas deltas(
      {"Client.CachePagesEvicted", "Client.CacheBytesEvicted", "Client.CacheReapSkippedReadmitted"});
  ASSERT_TRUE(run(m->put(PageId("1", 0), kV1, page_bytes("1", 0, 1))));
  ASSERT_TRUE(run(m->put(PageId("2", 0), kV1, page_bytes("2", 0, 1))));
  ASSERT_TRUE(run(m->put(PageId("2", 1), kV1, page_bytes("2", 1, 1))));
  drain(m);
  EXPECT_EQ(deltas["Client.CachePagesEvicted"], 1);
  EXPECT_EQ(deltas["Client.CacheBytesEvicted"], static_cast<std::int64_t>(kPage));
  EXPECT_EQ(deltas["Client.CacheReapSkippedReadmitted"], 0);
  EXPECT_FALSE(fs::exists(page_file(*m, PageId("1", 0))));
  // It was file 1's only page: its identity goes too.
  EXPECT_FALSE(fs::exists(identity_path(m->store(0)->root(), "1")));
  EXPECT_TRUE(m->file_pages("1").empty());
  EXPECT_EQ(gauge("Client.CachePages"), 2);
  EXPECT_EQ(gauge("Client.CacheReapQueueDepth"), 0);

  // Evicting one of file 2's pages keeps its identity.
  ASSERT_TRUE(run(m->put(PageId("3", 0), kV1, page_bytes("3", 0, 1))));
  drain(m);
  EXPECT_EQ(deltas["Client.CachePagesEvicted"], 2);
  EXPECT_FALSE(fs::exists(page_file(*m, PageId("2", 0))));
  EXPECT_TRUE(fs::exists(identity_path(m->store(0)->root(), "2")));
  EXPECT_EQ(m->file_pages("2"), (std::vector<std::uint64_t>{1}));
}

// A page evicted and put again while its notice waits for the reaper stays cached and listed;
// an overwrite of its file afterwards drops it, so its old bytes are never served.
TEST_F(ManagerTest, APageReadmittedBeforeItsReapIsDroppedByAnOverwrite) {
  auto m = make(settings(2));
  ASSERT_EQ(m->index(0).shard_count(), 1u);
  CounterDeltas deltas({"Client.CacheReapSkippedReadmitted", "Client.CachePagesEvicted"});
  const PageId a("9", 0);
  // A page in another stripe than a's, whose notice holds the reaper up.
  std::uint64_t x_index = 100;
  while ((page_hash(PageId("9", x_index)) ^ page_hash(a)) % LocalCacheManager::kStripes == 0) ++x_index;
  const PageId x("9", x_index);
  auto scenario = [](std::shared_ptr<LocalCacheManager> m, PageId a, PageId x) -> rt::Task<void> {
    co_await m->check_identity("9", 1, 1);
    EXPECT_TRUE(co_await m->put(x, kV1, page_bytes("9", x.page_index, 1)));
    EXPECT_TRUE(co_await m->put(a, kV1, page_bytes("9", 0, 1)));
    {
      auto held = co_await m->stripe_of(x).write();
      EXPECT_TRUE(co_await m->put(PageId("9", 1), kV1, page_bytes("9", 1, 1)));  // evicts x
      EXPECT_TRUE(co_await m->put(PageId("9", 2), kV1, page_bytes("9", 2, 1)));  // evicts a
      EXPECT_FALSE(m->index(0).contains(a));
      // a's notice waits behind x's while a is put again, whole.
      EXPECT_TRUE(co_await m->put(a, kV1, page_bytes("9", 0, 1)));
    }
  };
  run(scenario(m, a, x));
  drain(m);
  EXPECT_EQ(deltas["Client.CacheReapSkippedReadmitted"], 1);
  EXPECT_EQ(deltas["Client.CachePagesEvicted"], 3);
  EXPECT_TRUE(m->index(0).contains(a));
  EXPECT_TRUE(fs::exists(page_file(*m, a)));
  auto listed = m->file_pages("9");
  EXPECT_NE(std::find(listed.begin(), listed.end(), 0u), listed.end())
      << "the re-admitted page lost its listing";

  run(m->check_identity("9", 2, 2));
  EXPECT_TRUE(run(m->get(a, kV1, 0, kPage)).empty());
  EXPECT_FALSE(fs::exists(page_file(*m, a)));
  for (std::uint64_t i : {0, 1, 2}) EXPECT_TRUE(run(m->get(PageId("9", i), kV1, 0, kPage)).empty()) << i;
}

TEST_F(ManagerTest, EvictionNoticesBeyondTheQueueAreCountedAndTheirFilesKept) {
  // One-byte pages in a one-byte cache: every put evicts the page before it.
  CacheSettings s = settings();
  s.page_size = 1;
  s.cache_size = 2;
  auto m = make(s);
  ASSERT_EQ(m->dir_capacity(), 1u);
  CounterDeltas deltas({"Client.CacheReapDropped"});
  auto flood = [](std::shared_ptr<LocalCacheManager> m) -> rt::Task<std::size_t> {
    const PageId first("f", 0);
    EXPECT_TRUE(co_await m->put(first, kV1, io::Bytes::copy_of("x")));
    // The reaper takes the first notice and then waits for this stripe while the rest queue up.
    auto held = co_await m->stripe_of(first).write();
    const auto stripe = page_hash(first) & (LocalCacheManager::kStripes - 1);
    std::size_t puts = 0;
    for (std::uint64_t i = 1; puts < LocalCacheManager::kReaperQueueCapacity + 50; ++i) {
      const PageId page("f", i);
      if ((page_hash(page) & (LocalCacheManager::kStripes - 1)) == stripe) continue;
      EXPECT_TRUE(co_await m->put(page, kV1, io::Bytes::copy_of("x")));
      ++puts;
    }
    co_return puts;
  };
  const std::size_t puts = run(flood(m));
  drain(m);
  // `puts` evictions: one in the reaper's hands, a full queue behind it, the rest dropped.
  const auto dropped = static_cast<std::int64_t>(puts - 1 - LocalCacheManager::kReaperQueueCapacity);
  EXPECT_EQ(deltas["Client.CacheReapDropped"], dropped);
  std::int64_t left = 0;
  for (const auto& e : fs::recursive_directory_iterator(m->store(0)->root()))
    if (e.is_regular_file() && e.path().filename() != kIdentityName) ++left;
  // The page still indexed, and one file per dropped notice.
  EXPECT_EQ(left, 1 + dropped);
}

// ---------------------------------------------------------------------------------------------
// File directories

// The file directories left on disk below a store's root.
std::size_t file_dirs_below(const fs::path& root) {
  std::size_t n = 0;
  for (const auto& bucket : fs::directory_iterator(root))
    for (const auto& file : fs::directory_iterator(bucket.path())) n += file.is_directory() ? 1 : 0;
  return n;
}

// However a file's last cached page leaves, its directory goes with it, identity file included;
// the bucket directory stays. A page that is not the last leaves both in place, and a later put
// of the file makes them again, for this process and for the next start.
TEST_F(ManagerTest, AFileDirectoryGoesWithItsLastPage) {
  auto s = settings(100);
  s.ttl_seconds = 10;
  auto m = make(s);
  CacheSettings small_settings = settings(2);
  small_settings.dirs = {(tmp_.path() / "small").string()};
  auto small = make(small_settings);
  ASSERT_EQ(small->index(0).shard_count(), 1u);
  struct Case {
    std::string name;
    std::string id;
    LocalCacheManager* cache;
    std::function<void(const std::string& id)> take_last;  // of the file's two pages
  };
  const Case cases[] = {
      {"delete", "81", m.get(),
       [&](const std::string& id) { EXPECT_TRUE(run(m->delete_page(PageId(id, 1)))); }},
      {"invalidation", "82", m.get(), [&](const std::string& id) { run(m->invalidate_file(id)); }},
      {"overwrite", "83", m.get(), [&](const std::string& id) { run(m->check_identity(id, 9, 9)); }},
      {"expiry", "84", m.get(),
       [&](const std::string& id) {
         clock_->advance(std::chrono::seconds(11));
         EXPECT_TRUE(run(m->get(PageId(id, 1), kV1, 0, kPage)).empty());
       }},
      {"eviction", "85", small.get(),
       [&](const std::string&) {
         ASSERT_TRUE(run(small->put(PageId("other", 1), kV1, page_bytes("other", 1, 1))));
         drain(small);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalCacheManager& cache = *c.cache;
    const fs::path root = cache.store(0)->root();
    const fs::path dir = file_dir_path(root, c.id);
    run(cache.check_identity(c.id, 1, 1));
    for (std::uint64_t i : {0, 1}) ASSERT_TRUE(run(cache.put(PageId(c.id, i), kV1, page_bytes(c.id, i, 1))));
    // Not the last page: everything stays.
    if (c.name == "eviction") {
      ASSERT_TRUE(run(cache.put(PageId("other", 0), kV1, page_bytes("other", 0, 1))));
      drain(small);
      ASSERT_FALSE(cache.index(0).contains(PageId(c.id, 0)));
    } else {
      ASSERT_TRUE(run(cache.delete_page(PageId(c.id, 0))));
    }
    EXPECT_EQ(read_file(identity_path(root, c.id)), "1,1");

    c.take_last(c.id);
    EXPECT_TRUE(cache.file_pages(c.id).empty());
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_TRUE(fs::is_directory(dir.parent_path()));

    // The file cached again, under the identity now recorded for it.
    const FileIdentity now = cache.recorded_identity(c.id).value_or(kV1);
    ASSERT_TRUE(run(cache.put(PageId(c.id, 5), now, page_bytes(c.id, 5, 2))));
    EXPECT_EQ(read_file(identity_path(root, c.id)), format_identity(now));
    EXPECT_EQ(run(cache.get(PageId(c.id, 5), now, 0, kPage)).view(), page_text(c.id, 5, 2));
  }
  small.reset();
  m.reset();
  auto restarted = make(s);
  for (const std::string id : {"81", "82", "83", "84"}) {
    const FileIdentity now = id == "83" ? FileIdentity{9, 9} : kV1;
    EXPECT_EQ(run(restarted->get(PageId(id, 5), now, 0, kPage)).view(), page_text(id, 5, 2)) << id;
  }
}

// One file after another through a cache of a few pages: the directories on disk stay as many
// as the files that still have a page cached, not one for every file ever cached.
TEST_F(ManagerTest, FileDirectoriesStayBoundedByWhatIsCached) {
  auto m = make(settings(16));
  for (int f = 0; f < 400; ++f) {
    const std::string id = std::to_string(1000 + f);
    run(m->check_identity(id, 1000, 1));
    ASSERT_TRUE(run(m->put(PageId(id, 0), FileIdentity{1000, 1}, page_bytes(id, 0, 1, 1000))));
  }
  drain(m);
  std::size_t cached = 0;
  for (std::size_t shard = 0; shard < m->index(0).shard_count(); ++shard)
    cached += m->index(0).shard_entry_count(shard);
  EXPECT_LE(cached * 1000, m->dir_capacity());
  EXPECT_EQ(file_dirs_below(m->store(0)->root()), cached);
}

// A put of a file while the file's last page is being taken out: the removal of the directory
// waits for the put under way (the file lock), then finds the file cached again and leaves the
// directory, the new page and the identity file in place.
TEST_F(ManagerTest, TheRemovalOfAFileDirectoryWaitsForAPutOfTheFile) {
  const auto s = settings();
  const PageId last("50", 0);
  std::uint64_t next_index = 1;
  while ((page_hash(PageId("50", next_index)) ^ page_hash(last)) % LocalCacheManager::kStripes == 0)
    ++next_index;
  const PageId next("50", next_index);
  fs::path root;
  {
    auto m = make(s);
    root = m->store(0)->root();
    run(m->check_identity("50", 7, 7));
    ASSERT_TRUE(run(m->put(last, {7, 7}, page_bytes("50", 0, 1))));
    // The put passes its file lock and waits at its page's stripe (the gate).
    auto gate = m->stripe_of(next).try_write();
    ASSERT_TRUE(gate);
    auto put = rt_.spawn(m->put(next, {7, 7}, page_bytes("50", next_index, 1)));
    ASSERT_TRUE(eventually([&] { return m->stripe_of(next).queued() == 1; }));
    // The file's last page goes; the directory's removal waits for the put.
    auto removal = rt_.spawn(m->delete_page(last));
    ASSERT_TRUE(eventually([&] { return m->file_lock_of("50").queued() == 1; }));
    EXPECT_FALSE(m->index(0).contains(last));
    EXPECT_TRUE(fs::exists(identity_path(root, "50")));
    gate->unlock();
    auto put_result = put.join_blocking();
    ASSERT_TRUE(put_result.has_value());
    EXPECT_TRUE(*put_result);
    auto removal_result = removal.join_blocking();
    ASSERT_TRUE(removal_result.has_value());
    EXPECT_TRUE(*removal_result);

    EXPECT_EQ(m->file_pages("50"), (std::vector<std::uint64_t>{next_index}));
    EXPECT_EQ(read_file(identity_path(root, "50")), "7,7");
    EXPECT_EQ(run(m->get(next, {7, 7}, 0, kPage)).view(), page_text("50", next_index, 1));
  }
  auto restarted = make(s);
  EXPECT_EQ(run(restarted->get(next, {7, 7}, 0, kPage)).view(), page_text("50", next_index, 1));
  ASSERT_TRUE(run(restarted->delete_page(next)));
  EXPECT_FALSE(fs::exists(file_dir_path(root, "50")));
}

// ---------------------------------------------------------------------------------------------
// Versions

// Two processes share a cache directory. The first caches a file's pages; the file is then
// overwritten under its id, and the second process, which opens the new version, drops the old
// pages and caches the new ones in their place. A reader of the first process, still on the old
// version, gets none of the new bytes: a miss, which it reads from the Workers. The same holds
// inside one process for a reader that opened the file before another opener saw the change.
TEST_F(ManagerTest, AReaderGetsOnlyPagesOfTheVersionItOpened) {
  const auto s = settings();
  const FileIdentity old_version{3 * kPage + 5, 1};
  const FileIdentity new_version{5 * kPage + 1, 2};
  auto size_of = [](std::uint64_t i, std::uint64_t last, std::size_t tail) {
    return i == last ? tail : kPage;
  };
  auto first = make(s);
  run(first->check_identity("80", old_version.length, old_version.last_modification_time_ms));
  for (std::uint64_t i = 0; i <= 3; ++i)
    ASSERT_TRUE(run(first->put(PageId("80", i), old_version, page_bytes("80", i, 1, size_of(i, 3, 5)))));

  auto second = make(s);
  run(second->check_identity("80", new_version.length, new_version.last_modification_time_ms));
  for (std::uint64_t i = 0; i <= 5; ++i)
    ASSERT_TRUE(run(second->put(PageId("80", i), new_version, page_bytes("80", i, 2, size_of(i, 5, 1)))));

  // The first process still indexes pages 0 to 3 under the old version.
  std::vector<PageRead> requests;
  for (std::uint64_t i = 0; i <= 3; ++i) {
    ASSERT_TRUE(first->index(0).contains(PageId("80", i)));
    EXPECT_TRUE(run(first->get(PageId("80", i), old_version, 0, kPage)).empty()) << i;
    requests.push_back({PageId("80", i), 0, size_of(i, 3, 5), old_version});
  }
  for (const auto& bytes : run(first->get_pages(requests))) EXPECT_TRUE(bytes.empty());
  std::string untouched(8, '#');
  EXPECT_EQ(run(first->get_into(PageId("80", 3), old_version, 0,
                                std::span<char>(untouched.data(), untouched.size()))),
            0u);
  EXPECT_EQ(untouched, std::string(8, '#'));
  // Readers of the new version get its bytes.
  for (std::uint64_t i = 0; i <= 5; ++i)
    EXPECT_EQ(run(second->get(PageId("80", i), new_version, 0, kPage)).view(),
              page_text("80", i, 2, size_of(i, 5, 1)));

  // In one process: a reader opened under the old version, another opener then sees the new one.
  CacheSettings own = settings();
  own.dirs = {(tmp_.path() / "own").string()};
  auto one = make(own);
  run(one->check_identity("90", old_version.length, old_version.last_modification_time_ms));
  ASSERT_TRUE(run(one->put(PageId("90", 0), old_version, page_bytes("90", 0, 1))));
  run(one->check_identity("90", new_version.length, new_version.last_modification_time_ms));
  ASSERT_TRUE(run(one->put(PageId("90", 0), new_version, page_bytes("90", 0, 2))));
  EXPECT_TRUE(run(one->get(PageId("90", 0), old_version, 0, kPage)).empty());
  EXPECT_EQ(run(one->get(PageId("90", 0), new_version, 0, kPage)).view(), page_text("90", 0, 2));

  // A start restores only pages stamped with the identity on disk; others are removed.
  const fs::path dir = file_dir_path(second->store(0)->root(), "80");
  write_file(dir / "7", page_text("80", 7, 1));
  stamp(dir / "7", format_identity(old_version));
  write_file(dir / "8", page_text("80", 8, 2));
  first.reset();
  second.reset();
  auto restarted = make(s);
  EXPECT_EQ(restarted->file_pages("80"), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_FALSE(fs::exists(dir / "7"));
  EXPECT_FALSE(fs::exists(dir / "8"));
  EXPECT_EQ(run(restarted->get(PageId("80", 3), new_version, 0, kPage)).view(), page_text("80", 3, 2));
}

// ---------------------------------------------------------------------------------------------
// Restore

TEST_F(ManagerTest, ASecondManagerRestoresTheFirstOnesPages) {
  auto s = settings(100);
  const FileIdentity v11{8192, 5};
  fs::path root;
  {
    auto first = make(s);
    root = first->store(0)->root();
    run(first->check_identity("11", 8192, 5));
    run(first->check_identity("12", 4096, 5));
    ASSERT_TRUE(run(first->put(PageId("11", 0), FileIdentity{8192, 5}, page_bytes("11", 0, 1))));
    ASSERT_TRUE(run(first->put(PageId("11", 1), FileIdentity{8192, 5}, page_bytes("11", 1, 1, 100))));
    ASSERT_TRUE(run(first->put(PageId("12", 0), FileIdentity{4096, 5}, page_bytes("12", 0, 1))));
  }
  const fs::path dir11 = file_dir_path(root, "11");
  // What restore cleans, skips or takes.
  write_file(dir11 / "2.tmp-0f3d", "partial");           // leftover of a write: removed
  write_file(dir11 / "3", "");                           // empty: removed
  write_file(dir11 / "4", std::string(kPage + 1, 'x'));  // longer than a page: removed
  write_file(dir11 / "notes", "x");                      // not a page: left alone
  write_file(dir11 / "+7", page_text("11", 7, 1));       // page 7
  stamp(dir11 / "+7", format_identity(v11));
  fs::create_directories(file_dir_path(root, "20"));     // no identity: removed whole
  write_file(file_dir_path(root, "20") / "0", page_text("20", 0, 1));
  fs::create_directories(file_dir_path(root, "21"));  // only an identity and a leftover
  write_file(identity_path(root, "21"), "1,1");
  write_file(file_dir_path(root, "21") / "0.tmp-x", "y");
  fs::create_directories(root / "999" / "30");  // wrong bucket for file 30: left alone
  write_file(root / "999" / "30" / ".identity", "1,1");
  write_file(root / "999" / "30" / "0", "z");

  MetricsRegistry::gauge("Client.CachePages").set(99);
  logging::ScopedCapture capture("debug");
  auto second = make(s);
  // The usage gauges read 0 until their first refresh.
  EXPECT_EQ(gauge("Client.CachePages"), 0);
  EXPECT_EQ(gauge("Client.CacheSpaceUsed"), 0);
  auto restored = capture.find("restored cache pages from disk");
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0].fields,
            (logging::Fields{{"pages", "4"}, {"bytes", std::to_string(3 * kPage + 100)}}));

  EXPECT_EQ(run(second->get(PageId("11", 0), v11, 0, kPage)).view(), page_text("11", 0, 1));
  EXPECT_EQ(run(second->get(PageId("11", 1), v11, 0, kPage)).view(), page_text("11", 1, 1, 100));
  EXPECT_EQ(run(second->get(PageId("11", 7), v11, 0, kPage)).view(), page_text("11", 7, 1));
  EXPECT_EQ(run(second->get(PageId("12", 0), {4096, 5}, 0, kPage)).view(), page_text("12", 0, 1));
  EXPECT_EQ(second->file_pages("11"), (std::vector<std::uint64_t>{0, 1, 7}));
  EXPECT_EQ(second->recorded_identity("11"), (FileIdentity{8192, 5}));
  for (auto gone : {"2.tmp-0f3d", "3", "4", "+7"}) EXPECT_FALSE(fs::exists(dir11 / gone)) << gone;
  EXPECT_TRUE(fs::exists(dir11 / "notes"));
  EXPECT_FALSE(fs::exists(file_dir_path(root, "20")));
  EXPECT_FALSE(fs::exists(file_dir_path(root, "21")));
  EXPECT_TRUE(fs::exists(root / "999" / "30" / "0"));
  EXPECT_TRUE(run(second->get(PageId("30", 0), kV1, 0, 1)).empty());

  ASSERT_TRUE(run(second->delete_page(PageId("12", 0))));
  EXPECT_EQ(gauge("Client.CachePages"), 3);
  // The restored identity is compared: a changed file loses its restored pages.
  run(second->check_identity("11", 8192, 6));
  EXPECT_TRUE(run(second->get(PageId("11", 0), v11, 0, kPage)).empty());
  EXPECT_FALSE(fs::exists(dir11 / "7"));
}

TEST(ListEntriesTest, AFailedListingIsAnErrorAndAnEmptyDirectoryIsNot) {
  TempDir tmp;
  fs::create_directory(tmp.path() / "empty");
  auto empty = list_entries(tmp.path() / "empty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  write_file(tmp.path() / "file", "x");
  const std::pair<std::string, std::errc> failures[] = {{"missing", std::errc::no_such_file_or_directory},
                                                        {"file", std::errc::not_a_directory}};
  for (const auto& [name, err] : failures) {
    auto listed = list_entries(tmp.path() / name);
    ASSERT_FALSE(listed) << name;
    EXPECT_EQ(listed.error(), std::make_error_code(err)) << name;
  }
}

// A listing that fails at start-up for a passing reason (too many open files, no memory, no
// permission for now) says nothing about the directory: it is skipped and logged, its pages stay
// on disk, and the next start restores them.
TEST_F(ManagerTest, ADirectoryWhoseListingFailsIsSkippedAndKept) {
  const auto s = settings(100);
  fs::path root;
  {
    auto first = make(s);
    root = first->store(0)->root();
    for (const std::string id : {"70", "71"}) {
      run(first->check_identity(id, 2 * kPage, 1));
      for (std::uint64_t i : {0, 1})
        ASSERT_TRUE(run(first->put(PageId(id, i), {2 * kPage, 1}, page_bytes(id, i, 1))));
    }
  }
  const fs::path bucket70 = root / std::to_string(bucket_of("70"));
  struct Case {
    std::string name;
    fs::path failing;
    std::errc err;
  };
  const Case cases[] = {
      {"the root", root, std::errc::too_many_files_open},
      {"a bucket", bucket70, std::errc::not_enough_memory},
      {"a file directory", file_dir_path(root, "70"), std::errc::permission_denied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logging::ScopedCapture capture("warn");
    auto lister = [failing = c.failing, err = c.err](const fs::path& path) -> DirListing {
      if (path == failing) return std::unexpected(std::make_error_code(err));
      return list_entries(path);
    };
    auto m = run(LocalCacheManager::create(s, clock_, lister));
    ASSERT_TRUE(m) << m.error();
    for (std::uint64_t i : {0, 1}) {
      EXPECT_TRUE(run((*m)->get(PageId("70", i), {2 * kPage, 1}, 0, kPage)).empty()) << i;
      EXPECT_EQ(read_file(page_path(root, PageId("70", i))), page_text("70", i, 1)) << i;
    }
    EXPECT_EQ(read_file(identity_path(root, "70")), format_identity({2 * kPage, 1}));
    const bool hides71 = c.failing == root || c.failing == root / std::to_string(bucket_of("71"));
    EXPECT_EQ(run((*m)->get(PageId("71", 0), {2 * kPage, 1}, 0, kPage)).empty(), hides71);
    auto warned = capture.find("restore: skipped a directory that could not be listed");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].fields, (logging::Fields{{"path", c.failing.string()},
                                                 {"error", std::make_error_code(c.err).message()}}));
  }
  auto restarted = make(s);
  for (const std::string id : {"70", "71"})
    for (std::uint64_t i : {0, 1})
      EXPECT_EQ(run(restarted->get(PageId(id, i), {2 * kPage, 1}, 0, kPage)).view(), page_text(id, i, 1))
          << id << "/" << i;
}

TEST_F(ManagerTest, RestoreNeitherFollowsNorRemovesThroughPlantedLinks) {
  auto s = settings(100);
  const fs::path root = fs::path(s.dirs[0]) / std::to_string(kPage);
  const fs::path outside = tmp_.path() / "outside";
  fs::create_directories(outside / "inner");
  write_file(outside / ".identity", "1,1");
  write_file(outside / "0", page_text("40", 0, 1));
  write_file(outside / "1.tmp-x", "keep me");
  write_file(outside / "inner" / "0", "keep me too");
  fs::create_directories(root / std::to_string(bucket_of("40")));
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace);
  // A link as a file directory, one as a bucket, one as a page file.
  fs::create_directory_symlink(outside, file_dir_path(root, "40"));
  fs::create_directory_symlink(outside, root / std::to_string(bucket_of("41")));
  fs::create_directories(file_dir_path(root, "42"));
  write_file(identity_path(root, "42"), "1,1");
  fs::create_symlink(outside / "0", file_dir_path(root, "42") / "0");

  auto m = make(s);
  for (const auto& page : {PageId("40", 0), PageId("41", 0), PageId("42", 0)}) {
    EXPECT_FALSE(m->index(0).contains(page)) << page.file();
    EXPECT_TRUE(run(m->get(page, kV1, 0, kPage)).empty()) << page.file();
  }
  EXPECT_EQ(read_file(outside / "0"), page_text("40", 0, 1));
  EXPECT_EQ(read_file(outside / "1.tmp-x"), "keep me");
  EXPECT_EQ(read_file(outside / "inner" / "0"), "keep me too");
  EXPECT_EQ(read_file(outside / ".identity"), "1,1");
  EXPECT_TRUE(fs::is_symlink(file_dir_path(root, "40")));

  // Puts of a file whose directory is a planted link fail instead of writing through it.
  EXPECT_FALSE(run(m->put(PageId("40", 1), kV1, page_bytes("40", 1, 1))));
  EXPECT_FALSE(fs::exists(outside / "1"));
}

TEST_F(ManagerTest, CacheDirectoriesAndFilesArePrivate) {
  auto s = settings(100, 3);
  auto m = make(s);
  ASSERT_EQ(m->num_dirs(), 3u);
  for (std::uint64_t f = 0; f < 6; ++f) {
    const std::string id = std::to_string(f);
    run(m->check_identity(id, 1, 1));
    ASSERT_TRUE(run(m->put(PageId(id, 0), kV1, page_bytes(id, 0, 1))));
    const auto& root = m->store(m->dir_of(id))->root();
    for (const auto& d : {fs::path(s.dirs[m->dir_of(id)]), root, root / std::to_string(bucket_of(id)),
                          file_dir_path(root, id)})
      EXPECT_EQ(mode_of(d), 0700u) << d;
    EXPECT_EQ(mode_of(page_path(root, PageId(id, 0))), 0600u);
    EXPECT_EQ(mode_of(identity_path(root, id)), 0600u);
    // Every page of a file is in the directory the file id picks.
    for (std::size_t d = 0; d < 3; ++d) EXPECT_EQ(m->index(d).contains(PageId(id, 0)), d == m->dir_of(id));
  }
}

// A process killed in the middle of its puts leaves nothing that a restore serves wrongly: every
// page served afterwards is whole and has the bytes that were put.
TEST(ManagerRestartTest, AProcessKilledMidPutLeavesOnlyWholePages) {
  // Forks first: the child must be the copy of a process without other threads.
  TempDir tmp;
  CacheSettings s;
  s.dirs = {(tmp.path() / "dir").string()};
  s.page_size = kPage;
  s.cache_size = 1ull << 30;
  int progress[2];
  ASSERT_EQ(::pipe(progress), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(progress[0]);
    rt::Runtime runtime({.worker_threads = 2, .max_blocking_threads = 8});
    runtime.block_on([](CacheSettings s, int out) -> rt::Task<void> {
      auto m = co_await LocalCacheManager::create(std::move(s));
      if (!m) ::_exit(3);
      for (std::uint64_t round = 0;; ++round) {
        for (int f = 0; f < 4; ++f) {
          const std::string id = std::to_string(f);
          co_await (*m)->check_identity(id, 1, 1);
          // Uneven lengths, several puts in flight at once.
          auto size = static_cast<std::size_t>(1 + (round * 7919 + f * 131) % kPage);
          (*m)->put_async(PageId(id, round), kV1, page_bytes(id, round, 1, size));
          (void)co_await (*m)->put(PageId(id, round + 100000), kV1, page_bytes(id, round + 100000, 1, size));
        }
        if (round == 20) (void)!::write(out, "x", 1);
      }
    }(s, progress[1]));
    ::_exit(0);
  }
  ::close(progress[1]);
  char byte;
  ASSERT_EQ(::read(progress[0], &byte, 1), 1);
  ::close(progress[0]);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  rt::Runtime runtime({.worker_threads = 2, .max_blocking_threads = 4});
  auto run = [&runtime]<typename T>(rt::Task<T> t) { return runtime.block_on(std::move(t)); };
  auto m = *run(LocalCacheManager::create(s));
  std::size_t served = 0;
  for (int f = 0; f < 4; ++f) {
    const std::string id = std::to_string(f);
    for (std::uint64_t index : m->file_pages(id)) {
      auto bytes = run(m->get(PageId(id, index), kV1, 0, kPage));
      ASSERT_FALSE(bytes.empty()) << id << "/" << index;
      EXPECT_EQ(bytes.view(), page_text(id, index, 1, bytes.size())) << id << "/" << index;
      const auto round = index >= 100000 ? index - 100000 : index;
      EXPECT_EQ(bytes.size(), 1 + (round * 7919 + f * 131) % kPage)
          << "a partial page: " << id << "/" << index;
      ++served;
    }
  }
  EXPECT_GE(served, 20u);
  for (const auto& e : fs::recursive_directory_iterator(m->store(0)->root()))
    EXPECT_EQ(e.path().filename().string().find(kTempMarker), std::string::npos) << e.path();
}

// ---------------------------------------------------------------------------------------------
// Concurrency

// Many tasks put, read, delete, invalidate and change identities of a few files at once over a
// cache that holds only part of them. Every byte served belongs to the page and version asked
// for, and once everything is quiet the indexes, the file lists and the disk agree.
TEST_F(ManagerTest, StressServesOnlyTheRightBytesAndEndsConsistent) {
  auto s = settings(24);
  s.async_write_threads = 4;
  auto m = make(s);
  constexpr int kFiles = 4;
  constexpr std::uint64_t kPages = 12;
  // The current version of each file; pages are put with the version they were read for.
  auto versions = std::make_shared<std::array<std::atomic<int>, kFiles>>();
  auto worker = [](std::shared_ptr<LocalCacheManager> m,
                   std::shared_ptr<std::array<std::atomic<int>, kFiles>> versions,
                   unsigned seed) -> rt::Task<void> {
    std::mt19937 rng(seed);
    for (int step = 0; step < 300; ++step) {
      const int f = static_cast<int>(rng() % kFiles);
      const std::string id = std::to_string(f);
      const std::uint64_t index = rng() % kPages;
      const PageId page(id, index);
      const int version = (*versions)[f].load();
      const std::size_t size = 1 + (index * 97) % kPage;
      switch (rng() % 10) {
        case 0:
        case 1:
          (void)co_await m->put(page, FileIdentity{version, version}, page_bytes(id, index, version, size));
          break;
        case 2:
          m->put_async(page, FileIdentity{version, version}, page_bytes(id, index, version, size));
          break;
        case 3:
          (void)co_await m->delete_page(page);
          break;
        case 4:
          if (rng() % 2 == 0) {
            const int next = ++(*versions)[f];
            co_await m->check_identity(id, next, next);
          } else {
            co_await m->invalidate_file(id);
          }
          break;
        default: {
          auto bytes = co_await m->get(page, kV1, 0, kPage);
          if (!bytes.empty()) {
            // Any version up to the current one may still be cached while identities change
            // concurrently, but never a byte of another page or a torn page.
            bool matches = false;
            for (int v = 0; v <= (*versions)[f].load() && !matches; ++v)
              matches = bytes.view() == page_text(id, index, v, size);
            EXPECT_TRUE(matches) << id << "/" << index;
          }
        }
      }
    }
  };
  auto all = [&](std::shared_ptr<LocalCacheManager> m) -> rt::Task<void> {
    rt::JoinSet<void> tasks;
    for (unsigned t = 0; t < 16; ++t) tasks.spawn(worker(m, versions, t));
    while (co_await tasks.join_next()) {
    }
  };
  run(all(m));
  // Let the background puts finish, then the reaper.
  ASSERT_TRUE(eventually([&] { return m->async_puts_in_flight() == 0; }));
  drain(m);

  // Quiet: every indexed page has its file and is listed; every listed page is indexed.
  const auto& root = m->store(0)->root();
  std::size_t indexed = 0;
  for (int f = 0; f < kFiles; ++f) {
    const std::string id = std::to_string(f);
    for (std::uint64_t i = 0; i < kPages; ++i) {
      const PageId page(id, i);
      if (!m->index(0).contains(page)) continue;
      ++indexed;
      EXPECT_TRUE(fs::exists(page_path(root, page))) << id << "/" << i;
      auto listed = m->file_pages(id);
      EXPECT_NE(std::find(listed.begin(), listed.end(), i), listed.end()) << id << "/" << i;
    }
    for (auto i : m->file_pages(id)) EXPECT_TRUE(m->index(0).contains(PageId(id, i))) << id << "/" << i;
  }
  EXPECT_EQ(m->index(0).entry_count(), indexed);
  EXPECT_LE(m->index(0).usage(), m->dir_capacity());
}

}  // namespace
}  // namespace zembrix_sdk::pagecache
