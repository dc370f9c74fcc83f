#include "io/file_writer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "client/master_testing.h"
#include "cluster/gate.h"
#include "cluster/test_cluster.h"
#include "config_test_env.h"
#include "fs/base_filesystem.h"
#include "io/file_reader.h"
#include "metrics_registry.h"
#include "rt/runtime.h"
#include "rt/time.h"

namespace zembrix_sdk::io {
namespace {

namespace file_pb = ::com::vantel::lum::zembrix::grpc::file;
using zembrix_sdk::testing::Gate;
using zembrix_sdk::testing::master_path;
using zembrix_sdk::testing::refused_address;
using zembrix_sdk::testing::ScriptedReply;
using zembrix_sdk::testing::TestCluster;
using zembrix_sdk::testing::WriteFault;

constexpr int64_t kBlock = 256 << 10;
constexpr int64_t kChunk = 64 << 10;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return s;
}

CreateFilePOptions options_for(std::optional<int32_t> write_type) {
  CreateFilePOptions o;
  o.set_block_size_bytes(kBlock);
  if (write_type) o.set_write_type(*write_type);
  return o;
}

class FileWriterTest : public ::testing::Test {
 protected:
  explicit FileWriterTest(std::size_t workers = 2)
      : cluster({.workers = workers, .distinct_worker_hosts = true}) {}

  std::shared_ptr<context::FileSystemContext> connect(std::function<void(ZembrixConfig&)> adjust = {}) {
    ZembrixConfig config = client::testing::client_config({cluster.master().address()});
    config.chunk_size = kChunk;
    if (adjust) adjust(config);
    auto context = runtime.block_on(context::FileSystemContext::connect(config, clock));
    EXPECT_TRUE(context) << context.error();
    contexts.push_back(*context);
    return *context;
  }
  std::unique_ptr<ZembrixFileWriter> create(const std::shared_ptr<context::FileSystemContext>& ctx,
                                            const std::string& path, std::optional<int32_t> write_type) {
    auto w = runtime.block_on(ZembrixFileWriter::create(ctx, path, options_for(write_type)));
    EXPECT_TRUE(w) << w.error();
    return w ? std::move(*w) : nullptr;
  }
  std::size_t master_calls(const std::string& method) {
    return cluster.master().calls(master_path(method)).size();
  }
  std::string ufs_file(const std::string& path) {
    std::ifstream in(cluster.ufs_root() / ("ufs" + path), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // The bytes of the file's cache blocks as the Workers hold them, block by block; a block held
  // by several Workers must be the same on each.
  std::string cached_bytes(const ZembrixFileWriter& w, std::vector<std::size_t>* holders = nullptr) {
    std::string out;
    for (int64_t id : w.committed_blocks()) {
      std::shared_ptr<const std::string> first;
      std::size_t count = 0;
      for (std::size_t i = 0; i < cluster.worker_count(); ++i) {
        auto b = cluster.block_worker(i).block(id);
        if (!b) continue;
        ++count;
        if (first) {
          EXPECT_TRUE(*first == *b) << "replicas of block " << id << " differ";
        } else {
          first = b;
        }
      }
      if (holders) holders->push_back(count);
      if (first) out += *first;
    }
    return out;
  }

  // The Workers that hold block `id`, by index.
  std::vector<std::size_t> holders_of(int64_t id) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < cluster.worker_count(); ++i)
      if (cluster.block_worker(i).block(id)) out.push_back(i);
    return out;
  }
  std::size_t stored_blocks() {
    std::size_t n = 0;
    for (std::size_t i = 0; i < cluster.worker_count(); ++i) n += cluster.block_worker(i).block_ids().size();
    return n;
  }
  Result<std::string> read_back(const std::shared_ptr<context::FileSystemContext>& ctx,
                                const std::string& path,
                                std::optional<std::pair<uint64_t, uint64_t>> range = std::nullopt) {
    auto bytes = range ? runtime.block_on(ZembrixFileReader::read_range_with_context(ctx, path, range->first,
                                                                                     range->second))
                       : runtime.block_on(ZembrixFileReader::read_file_with_context(ctx, path));
    if (!bytes) return std::unexpected(bytes.error());
    return std::string(bytes->view());
  }
  // Writes `data` in uneven calls, so pieces straddle chunks and blocks.
  void write_uneven(ZembrixFileWriter& w, std::string_view data) {
    std::size_t at = 0;
    for (std::size_t len : {std::size_t{1000}, std::size_t(kBlock), std::size_t(kChunk + 3)}) {
      len = std::min(len, data.size() - at);
      ASSERT_TRUE(runtime.block_on(w.write(Bytes::copy_of(data.substr(at, len)))));
      at += len;
    }
    if (at < data.size()) {
      ASSERT_TRUE(runtime.block_on(w.write(Bytes::copy_of(data.substr(at)))));
    }
  }
  std::vector<int64_t> remove_blocks_ids(std::size_t call) {
    file_pb::RemoveBlocksPRequest req;
    req.ParseFromString(cluster.master().calls(master_path("RemoveBlocks")).at(call).requests.at(0));
    return {req.block_ids().begin(), req.block_ids().end()};
  }

  ~FileWriterTest() override {
    for (auto& c : contexts) runtime.block_on(c->close());
  }

  ScopedConfigEnv env;
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  TestCluster cluster;
  rt::Runtime runtime;
  std::vector<std::shared_ptr<context::FileSystemContext>> contexts;
};

class OneWorkerFileWriterTest : public FileWriterTest {
 protected:
  OneWorkerFileWriterTest() : FileWriterTest(1) {}
};

TEST(FileWriterBlocks, BlockIdsKeepTheFileIdsHighPartAndCountBlocks) {
  EXPECT_EQ(block_id_for(5ll << 24, 2), (5ll << 24) + 2);
  EXPECT_EQ(block_id_for((5ll << 24) + 7, 2), (5ll << 24) + 2);
  EXPECT_EQ(block_id_for(std::nullopt, 3), 3);
}

TEST(FileWriterBlocks, FreeSpaceFilter) {
  auto worker = [](int64_t id, std::optional<int64_t> capacity, int64_t persist_used) {
    block_pb::WorkerInfo w;
    w.set_id(id);
    if (capacity) w.set_capacity_bytes(*capacity);
    w.set_persist_used_bytes(persist_used);
    return w;
  };
  constexpr int64_t GiB = 1ll << 30, MiB = 1ll << 20;
  block::WorkerList list{worker(1, 100 * GiB, 80 * GiB), worker(2, 100 * GiB, 90 * GiB - 50 * MiB),
                         worker(3, std::nullopt, 0), worker(4, 0, 0), worker(5, 1 * GiB, 0)};
  auto kept = eligible_write_workers(list, 128 * MiB, 0.015f, 0.1);
  std::vector<int64_t> ids;
  for (const auto& w : kept) ids.push_back(w.id());
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 5}));
}

// Every write type, and the absent one, writes two full blocks and a short one; what reaches the
// Workers, the UFS and the Master depends on the type, and the file reads back byte for byte,
// whole and across a block boundary (a Through file from the UFS, through its Worker).
TEST_F(FileWriterTest, EveryWriteTypeWritesAFileThatReadsBack) {
  struct Case {
    std::optional<int32_t> write_type;
    bool cached;
    bool ufs;
    std::size_t replicas;
    std::size_t commit_locations;
  };
  const Case cases[] = {
      {std::nullopt, true, false, 1, 0},
      {1, true, false, 1, 0},
      {2, true, false, 1, 0},
      {3, true, true, 1, 0},
      {4, false, true, 0, 0},
      {5, true, false, 2, 2},
  };
  auto ctx = connect();
  const std::string data = pattern(2 * kBlock + 1000);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.write_type.value_or(0));
    std::string path = "/f" + std::to_string(n++);
    std::size_t commits_before = master_calls("CommitLocation");
    auto w = create(ctx, path, c.write_type);
    ASSERT_TRUE(w);
    write_uneven(*w, data);
    ASSERT_TRUE(runtime.block_on(w->close()));
    EXPECT_EQ(w->bytes_written(), data.size());

    auto info = cluster.ns().find(path);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->completed());
    EXPECT_EQ(info->length(), static_cast<int64_t>(data.size()));
    std::vector<std::size_t> holders;
    if (c.cached) {
      ASSERT_EQ(w->committed_blocks().size(), 3u);
      EXPECT_EQ(w->committed_blocks()[1], block_id_for(w->file_info().file_id(), 1));
      EXPECT_TRUE(cached_bytes(*w, &holders) == data);
      EXPECT_EQ(holders, std::vector<std::size_t>(3, c.replicas));
    } else {
      EXPECT_TRUE(w->committed_blocks().empty());
      EXPECT_TRUE(holders_of(block_id_for(w->file_info().file_id(), 0)).empty());
    }
    EXPECT_TRUE(ufs_file(path) == (c.ufs ? data : std::string()));
    EXPECT_EQ(master_calls("CommitLocation") - commits_before, c.commit_locations);

    auto whole = read_back(ctx, path);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_TRUE(*whole == data);
    auto across = read_back(ctx, path, std::make_pair(uint64_t(kBlock - 7), uint64_t(kBlock + 100)));
    ASSERT_TRUE(across) << across.error();
    EXPECT_TRUE(*across == data.substr(kBlock - 7, kBlock + 100));
  }
}

// Replicas of a block land on Workers of distinct hosts: two sequential replicas of a cache
// block, and the two durable replicas of an AsyncThrough block written in parallel.
TEST_F(FileWriterTest, ReplicasLandOnDistinctHosts) {
  auto ctx = connect([](ZembrixConfig& c) { c.file_replication_number = 2; });
  const std::string data = pattern(kBlock + 5);
  for (int32_t type : {1, 5}) {
    SCOPED_TRACE(type);
    std::string path = "/replicated" + std::to_string(type);
    auto w = create(ctx, path, type);
    write_uneven(*w, data);
    ASSERT_TRUE(runtime.block_on(w->close()));
    ASSERT_EQ(w->committed_blocks().size(), 2u);
    for (int64_t id : w->committed_blocks()) {
      auto on = holders_of(id);
      ASSERT_EQ(on.size(), 2u);
      EXPECT_NE(cluster.worker_info(on[0]).address().host(), cluster.worker_info(on[1]).address().host());
    }
    EXPECT_TRUE(cached_bytes(*w) == data);
    auto back = read_back(ctx, path);
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(*back == data);
  }
}

TEST_F(FileWriterTest, WriteFileOfEmptyDataCompletesAnEmptyFile) {
  auto ctx = connect();
  auto n = runtime.block_on(ZembrixFileWriter::write_file(ctx, "/empty", Bytes(), options_for(3)));
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 0u);
  auto info = cluster.ns().find("/empty");
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->completed());
  EXPECT_EQ(info->length(), 0);
  auto back = read_back(ctx, "/empty");
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(back->empty());
}

// Cancel removes the committed blocks through RemoveBlocks (the Workers free them) and leaves the
// incomplete file; when RemoveBlocks fails it removes the whole file instead. The block being
// written is cancelled, never committed. Cancel succeeds either way, once.
TEST_F(FileWriterTest, CancelRemovesCommittedBlocksOrTheFile) {
  auto ctx = connect();
  for (bool remove_blocks_fails : {false, true}) {
    SCOPED_TRACE(remove_blocks_fails);
    std::string path = remove_blocks_fails ? "/fallback" : "/plain";
    auto w = create(ctx, path, 1);
    ASSERT_TRUE(runtime.block_on(w->write(Bytes::copy_of(pattern(kBlock + 10)))));
    ASSERT_EQ(w->committed_blocks().size(), 1u);
    const int64_t committed = w->committed_blocks()[0];
    ASSERT_EQ(holders_of(committed).size(), 1u);
    if (remove_blocks_fails)
      cluster.master().fail_next(master_path("RemoveBlocks"), 10, grpc::StatusCode::PERMISSION_DENIED, "no");
    std::size_t removes = master_calls("Remove"), remove_blocks = master_calls("RemoveBlocks");
    runtime.block_on(w->cancel());
    runtime.block_on(w->cancel());
    EXPECT_FALSE(runtime.block_on(w->write(Bytes::copy_of("x"))));
    EXPECT_EQ(master_calls("RemoveBlocks") - remove_blocks, 1u);
    EXPECT_EQ(remove_blocks_ids(remove_blocks), std::vector<int64_t>{committed});
    EXPECT_TRUE(holders_of(committed).empty());
    EXPECT_TRUE(holders_of(block_id_for(w->file_info().file_id(), 1)).empty());
    auto info = cluster.ns().find(path);
    if (remove_blocks_fails) {
      EXPECT_FALSE(info);
      EXPECT_EQ(master_calls("Remove") - removes, 1u);
      file_pb::RemovePRequest req;
      req.ParseFromString(cluster.master().calls(master_path("Remove")).back().requests.at(0));
      EXPECT_TRUE(req.options().unchecked());
      EXPECT_FALSE(req.options().recursive());
      EXPECT_FALSE(req.options().zembrix_only());
    } else {
      ASSERT_TRUE(info);
      EXPECT_FALSE(info->completed());
      EXPECT_EQ(master_calls("Remove") - removes, 0u);
    }
    EXPECT_TRUE(runtime.block_on(w->close()));  // a cancelled writer closes without a Master call
    EXPECT_FALSE(cluster.ns().find(path) && cluster.ns().find(path)->completed());
  }
  // Nothing committed: no Master call, the incomplete file stays.
  auto w = create(ctx, "/nothing", 1);
  ASSERT_TRUE(runtime.block_on(w->write(Bytes::copy_of(pattern(100)))));
  std::size_t remove_blocks = master_calls("RemoveBlocks");
  runtime.block_on(w->cancel());
  EXPECT_EQ(master_calls("RemoveBlocks"), remove_blocks);
  ASSERT_TRUE(cluster.ns().find("/nothing"));
  EXPECT_EQ(stored_blocks(), 0u);
}

// AsyncThrough needs its durable minimum of replicas: a minimum above the durable count fails
// the first write before any Worker is asked, and a replica lost below the minimum fails the
// file; the failed writer's close reports the failure and removes what was committed.
TEST_F(FileWriterTest, AsyncThroughFailsBelowTheDurableMinimum) {
  {
    auto ctx = connect([](ZembrixConfig& c) { c.file_replication_durable_min = 3; });
    auto w = create(ctx, "/unsatisfiable", 5);
    auto written = runtime.block_on(w->write(Bytes::copy_of("data")));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), SdkError::Kind::InvalidArgument);
    EXPECT_EQ(written.error().message(),
              "min durable replicas can not be satisfied in ASYNC_THROUGH scenario");
    EXPECT_TRUE(w->cancelled());
    EXPECT_EQ(cluster.worker(0).calls(std::string(client::worker::kWriteBlockPath)).size(), 0u);
    EXPECT_EQ(cluster.worker(1).calls(std::string(client::worker::kWriteBlockPath)).size(), 0u);
  }
  auto ctx = connect();
  auto w = create(ctx, "/lost-replica", 5);
  ASSERT_TRUE(runtime.block_on(w->write(Bytes::copy_of(pattern(kBlock)))));
  ASSERT_TRUE(cluster.block_worker(0).wait_for(
      [](const testing::FakeWorker& fw) { return fw.write_calls().size() == 1; }));
  cluster.block_worker(0).script_write(WriteFault::fail_after(1, grpc::StatusCode::UNAVAILABLE, "down"));
  // The second block is opened on both Workers; the one on Worker 0 fails at its first chunk and
  // the loss shows at the latest when the second block is flushed on the switch to the third.
  auto written = runtime.block_on(w->write(Bytes::copy_of(pattern(kBlock + 10))));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), SdkError::Kind::ResourceExhausted);
  EXPECT_TRUE(w->cancelled());
  EXPECT_FALSE(runtime.block_on(w->write(Bytes::copy_of("x"))));
  std::size_t remove_blocks = master_calls("RemoveBlocks");
  auto closed = runtime.block_on(w->close());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), SdkError::Kind::ResourceExhausted);
  EXPECT_EQ(master_calls("RemoveBlocks") - remove_blocks, 1u);
  EXPECT_EQ(stored_blocks(), 0u);
  EXPECT_FALSE(cluster.ns().find("/lost-replica")->completed());
}

// An AsyncThrough replica whose Worker stops in the middle of a block is dropped while the
// durable minimum still holds: the block goes on with the other replica and the file completes.
TEST_F(FileWriterTest, AsyncThroughGoesOnWhileTheDurableMinimumHolds) {
  auto ctx = connect([](ZembrixConfig& c) { c.file_replication_durable_min = 1; });
  auto w = create(ctx, "/durable", 5);
  const std::string data = pattern(2 * kBlock + 77);
  ASSERT_TRUE(runtime.block_on(w->write(Bytes::copy_of(std::string_view(data).substr(0, kChunk)))));
  cluster.stop_worker(1);
  ASSERT_TRUE(runtime.block_on(w->write(Bytes::copy_of(std::string_view(data).substr(kChunk)))));
  ASSERT_TRUE(runtime.block_on(w->close()));
  cluster.restart_worker(1);
  for (int64_t id : w->committed_blocks()) EXPECT_EQ(holders_of(id), std::vector<std::size_t>{0});
  EXPECT_TRUE(cached_bytes(*w) == data);
  auto back = read_back(ctx, "/durable");
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(*back == data);
}

// A failed CompleteFile runs no cleanup. After a closed UFS stream the writer recovers the file
// from the UFS (Remove of the entry only, then a load with `Always`): the file is then complete
// with the written bytes. A recovery step that fails returns the CompleteFile error.
TEST_F(FileWriterTest, FailedCompleteFileRecoversOnlyAfterAUfsStream) {
  struct Case {
    int32_t type;
    std::string failing_step;  // recovery call made to fail, if any
    bool recovered;
  };
  const Case cases[] = {
      {1, "", false}, {3, "", true}, {4, "", true}, {3, "Remove", false}, {3, "GetStatus", false}};
  auto ctx = connect();
  const std::string data = pattern(kBlock + 10);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    SCOPED_TRACE(c.failing_step);
    std::string path = "/complete" + std::to_string(n++);
    auto w = create(ctx, path, c.type);
    ASSERT_TRUE(runtime.block_on(w->write(Bytes::copy_of(data))));
    cluster.master().fail_next(master_path("CompleteFile"), 1, grpc::StatusCode::FAILED_PRECONDITION,
                               "refused");
    if (!c.failing_step.empty())
      cluster.master().fail_next(master_path(c.failing_step), 1, grpc::StatusCode::PERMISSION_DENIED,
                                 "step down");
    std::size_t removes = master_calls("Remove"), remove_blocks = master_calls("RemoveBlocks");
    std::size_t statuses = master_calls("GetStatus");
    auto closed = runtime.block_on(w->close());
    const bool ufs = c.type != 1;
    EXPECT_EQ(master_calls("RemoveBlocks") - remove_blocks, 0u);
    EXPECT_EQ(master_calls("Remove") - removes, ufs ? 1u : 0u);
    EXPECT_EQ(master_calls("GetStatus") - statuses, ufs && c.failing_step != "Remove" ? 1u : 0u);
    if (ufs) {
      file_pb::RemovePRequest req;
      req.ParseFromString(cluster.master().calls(master_path("Remove")).back().requests.at(0));
      EXPECT_TRUE(req.options().zembrix_only());
      EXPECT_TRUE(req.options().unchecked());
      EXPECT_FALSE(req.options().recursive());
    }
    auto info = cluster.ns().find(path);
    if (c.recovered) {
      ASSERT_TRUE(closed) << closed.error();
      ASSERT_TRUE(info);
      EXPECT_TRUE(info->completed());
      EXPECT_EQ(info->length(), static_cast<int64_t>(data.size()));
      auto back = read_back(ctx, path);
      ASSERT_TRUE(back) << back.error();
      EXPECT_TRUE(*back == data);
    } else {
      ASSERT_FALSE(closed);
      EXPECT_NE(closed.error().message().find("refused"), std::string::npos) << closed.error();
      EXPECT_FALSE(info && info->completed());
    }
    EXPECT_EQ(runtime.block_on(w->close()).has_value(), c.recovered);  // already closed: the same outcome
    runtime.block_on(w->cancel());                                     // does nothing after close
    EXPECT_EQ(master_calls("RemoveBlocks") - remove_blocks, 0u);
  }
}

rt::Task<void> release(std::unique_ptr<ZembrixFileWriter> writer) {
  writer.reset();
  co_return;
}

// Releasing an open writer inside the runtime removes its committed blocks on a task of its own;
// outside the runtime nothing calls the Master. A closed writer is released without cleanup.
TEST_F(FileWriterTest, ReleasedOpenWriterCleansUpOnlyInsideTheRuntime) {
  auto ctx = connect();
  auto inside = create(ctx, "/inside", 1);
  auto outside = create(ctx, "/outside", 1);
  auto done = create(ctx, "/done", 1);
  for (auto* w : {&inside, &outside, &done})
    ASSERT_TRUE(runtime.block_on((*w)->write(Bytes::copy_of(pattern(kBlock + 10)))));
  ASSERT_TRUE(runtime.block_on(done->close()));
  const std::string remove_blocks = master_path("RemoveBlocks");
  const int64_t inside_block = inside->committed_blocks().at(0);
  done.reset();
  outside.reset();
  EXPECT_EQ(master_calls("RemoveBlocks"), 0u);
  runtime.block_on(release(std::move(inside)));
  ASSERT_TRUE(cluster.master().wait_for_finished_calls(1, std::chrono::seconds(30), remove_blocks));
  EXPECT_EQ(master_calls("RemoveBlocks"), 1u);
  EXPECT_TRUE(cluster.master().calls(remove_blocks).at(0).status.ok());
  EXPECT_EQ(remove_blocks_ids(0), std::vector<int64_t>{inside_block});
}

// `write_file` whose write fails with a fail decision releases a writer that still owes its
// cleanup: the blocks it committed are removed, not left behind.
TEST_F(OneWorkerFileWriterTest, FailedWriteFileRemovesWhatItCommitted) {
  auto ctx = connect();
  // Block 0 is written and committed; block 1 fails at its flush on the switch to block 2.
  cluster.block_worker(0).script_write(WriteFault::none());
  cluster.block_worker(0).script_write(
      WriteFault::fail_at_flush(grpc::StatusCode::UNAVAILABLE, "flush lost"));
  auto n = runtime.block_on(
      ZembrixFileWriter::write_file(ctx, "/wf", Bytes::copy_of(pattern(3 * kBlock)), options_for(1)));
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().message().find("flush lost"), std::string::npos) << n.error();
  ASSERT_TRUE(
      cluster.master().wait_for_finished_calls(1, std::chrono::seconds(30), master_path("RemoveBlocks")));
  EXPECT_EQ(stored_blocks(), 0u);
  EXPECT_FALSE(cluster.ns().find("/wf")->completed());
}

// A UFS stream that failed after taking bytes fails the writer: later writes fail and close
// returns the failure and cleans up; the file is never completed without those bytes.
TEST_F(FileWriterTest, LostUfsStreamFailsTheFile) {
  auto ctx = connect();
  auto w = create(ctx, "/through", 4);
  ASSERT_TRUE(runtime.block_on(w->write(Bytes::copy_of(pattern(kChunk)))));
  for (std::size_t i = 0; i < cluster.worker_count(); ++i) cluster.stop_worker(i);
  Result<void> failed;
  for (int i = 0; i < 64 && failed; ++i) failed = runtime.block_on(w->write(Bytes::copy_of(pattern(kChunk))));
  EXPECT_FALSE(failed);
  for (std::size_t i = 0; i < cluster.worker_count(); ++i) cluster.restart_worker(i);
  EXPECT_FALSE(runtime.block_on(w->write(Bytes::copy_of("x"))));
  EXPECT_FALSE(runtime.block_on(w->close()));
  auto info = cluster.ns().find("/through");
  EXPECT_FALSE(info && info->completed());
  EXPECT_EQ(ufs_file("/through"), "");
}

// A cache block that cannot be opened anywhere fails with the Worker's own error, not with a
// count of replicas that were never open.
TEST_F(FileWriterTest, UnreachableWorkersFailWithTheirOwnError) {
  auto infos = cluster.ns().workers();
  for (auto& info : infos) {
    std::string refused = refused_address();
    info.mutable_address()->set_rpc_port(std::stoi(refused.substr(refused.rfind(':') + 1)));
  }
  cluster.ns().set_workers(infos);
  auto ctx = connect();
  auto w = create(ctx, "/unreachable", 1);
  auto written = runtime.block_on(w->write(Bytes::copy_of("data")));
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().kind(), SdkError::Kind::ResourceExhausted) << written.error();
  EXPECT_EQ(written.error().message().find("Not enough workers"), std::string::npos) << written.error();
}

// The degrade decision after a cache failure, row by row: by the error's kind, the write type
// and whether a block was opened before.
TEST(FileWriterDegrade, DecisionTable) {
  using K = SdkError::Kind;
  const SdkError unavailable = SdkError::no_worker_available("x");
  const SdkError invalid = SdkError::invalid_argument("x");
  const SdkError exhausted = SdkError::resource_exhausted("x");
  const SdkError denied = SdkError::permission_denied("x");
  const SdkError unauthenticated = SdkError::authentication_failed("x");
  ASSERT_EQ(denied.kind(), K::PermissionDenied);
  struct Row {
    const char* what;
    const SdkError& error;
    bool ufs_write, async_through, block_opened, ignore_unknown;
    bool degrade;
  };
  const Row rows[] = {
      {"invalid argument fails CacheThrough", invalid, true, false, true, true, false},
      {"resource exhausted fails AsyncThrough", exhausted, false, true, false, true, false},
      {"MustCache/TryCache/none fail", unavailable, false, false, false, true, false},
      {"CacheThrough permission denied fails", denied, true, false, true, true, false},
      {"CacheThrough authentication failure fails", unauthenticated, true, false, false, true, false},
      {"CacheThrough after a block degrades", unavailable, true, false, true, false, true},
      {"CacheThrough before a block degrades", unavailable, true, false, false, true, true},
      {"CacheThrough before a block, strict", unavailable, true, false, false, false, false},
      {"AsyncThrough after a block fails", unavailable, false, true, true, true, false},
      {"AsyncThrough permission denied fails", denied, false, true, false, true, false},
      {"AsyncThrough before a block degrades", unavailable, false, true, false, true, true},
      {"AsyncThrough before a block, strict", unavailable, false, true, false, false, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(
        degrade_after_cache_failure(r.error, r.ufs_write, r.async_through, r.block_opened, r.ignore_unknown),
        r.degrade)
        << r.what;
  }
}

// The degrade table end to end, one fresh one-Worker cluster per row. The Worker fails the first
// cache block at its second chunk (a UFS stream on the same Worker was opened before and keeps
// going): CacheThrough goes on as a UFS-only write and completes the whole file; MustCache and an
// AsyncThrough block fail, and their close reports the failure and removes the committed blocks.
// AsyncThrough whose first block finds no Worker that may take it degrades, or fails when the
// unknown status is not ignored.
struct DegradeRow {
  const char* name;
  int32_t type;
  bool forbid_write;  // no Worker may take an AsyncThrough block (else the Worker fails the block)
  bool ignore_unknown;
  bool degrade;
};

class DegradeTest : public FileWriterTest, public ::testing::WithParamInterface<DegradeRow> {
 protected:
  DegradeTest() : FileWriterTest(1) {}
};

TEST_P(DegradeTest, CacheFailureDegradesOrFails) {
  const DegradeRow& c = GetParam();
  auto infos = cluster.ns().workers();
  for (auto& info : infos) info.set_forbid_write(c.forbid_write);
  cluster.ns().set_workers(infos);
  auto ctx = connect([&](ZembrixConfig& config) {
    config.file_replication_durable = 1;
    config.file_replication_durable_min = 1;
    config.ignore_block_stream_unknown_status = c.ignore_unknown;
  });
  const std::string path = "/degrade";
  const std::string data = pattern(2 * kBlock + kChunk);
  auto w = create(ctx, path, c.type);
  // The fault goes to the next WriteBlock call the Worker takes: let it take the UFS stream
  // opened at creation first, so the fault meets the first cache block.
  ASSERT_TRUE(cluster.block_worker(0).wait_for(
      [&](const testing::FakeWorker& fw) { return fw.write_calls().size() == (c.type == 3 ? 1u : 0u); }));
  if (!c.forbid_write) {
    cluster.block_worker(0).script_write(
        WriteFault::fail_after(kChunk + 1, grpc::StatusCode::UNAVAILABLE, "down"));
  }
  const int64_t degraded_before = MetricsRegistry::counter("Client.WriteDegradedToUfs").get();
  auto first = runtime.block_on(w->write(Bytes::copy_of(std::string_view(data).substr(0, kBlock + 1))));
  Result<void> rest =
      first ? runtime.block_on(w->write(Bytes::copy_of(std::string_view(data).substr(kBlock + 1)))) : first;
  if (c.degrade) {
    ASSERT_TRUE(rest) << rest.error();
    EXPECT_EQ(MetricsRegistry::counter("Client.WriteDegradedToUfs").get() - degraded_before, 1);
    ASSERT_TRUE(runtime.block_on(w->close()));
    EXPECT_TRUE(ufs_file(path) == data);
    EXPECT_TRUE(cluster.ns().find(path)->completed());
    auto back = read_back(ctx, path);
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(*back == data);
  } else {
    ASSERT_FALSE(rest);
    EXPECT_TRUE(w->cancelled());
    EXPECT_FALSE(runtime.block_on(w->write(Bytes::copy_of("x"))));
    EXPECT_FALSE(runtime.block_on(w->close()));
    EXPECT_FALSE(cluster.ns().find(path) && cluster.ns().find(path)->completed());
    EXPECT_EQ(stored_blocks(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, DegradeTest,
                         ::testing::Values(DegradeRow{"MustCache", 1, false, true, false},
                                           DegradeRow{"CacheThrough", 3, false, true, true},
                                           DegradeRow{"AsyncThroughWithABlock", 5, false, true, false},
                                           DegradeRow{"AsyncThroughWithoutABlock", 5, true, true, true},
                                           DegradeRow{"AsyncThroughWithoutABlockStrict", 5, true, false,
                                                      false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Scripted faults of the Worker, one fresh one-Worker cluster per fault, end the write as the
// stage they hit decides; whatever the writer committed is removed again and the file is never
// completed.
struct FaultRow {
  const char* name;
  int32_t type;
  WriteFault fault;
  bool fault_at_create;  // the fault meets the UFS stream opened by create
  bool write_fails;      // else `close` fails
};

class WorkerFaultTest : public FileWriterTest, public ::testing::WithParamInterface<FaultRow> {
 protected:
  WorkerFaultTest() : FileWriterTest(1) {}
};

TEST_P(WorkerFaultTest, FailsTheWriteAndCleansUp) {
  const FaultRow& c = GetParam();
  auto ctx = connect();
  const std::string path = "/fault";
  const std::string data = pattern(kBlock + kChunk + 9);
  if (c.fault_at_create) cluster.block_worker(0).script_write(c.fault);
  auto w = create(ctx, path, c.type);
  // The UFS stream's call takes its fault before any cache block opens.
  ASSERT_TRUE(cluster.block_worker(0).wait_for(
      [&](const testing::FakeWorker& fw) { return fw.write_calls().size() == (c.type == 1 ? 0u : 1u); }));
  if (!c.fault_at_create) cluster.block_worker(0).script_write(c.fault);
  auto first = runtime.block_on(w->write(Bytes::copy_of(std::string_view(data).substr(0, kBlock))));
  Result<void> written =
      first ? runtime.block_on(w->write(Bytes::copy_of(std::string_view(data).substr(kBlock)))) : first;
  Result<void> closed = written ? runtime.block_on(w->close()) : written;
  EXPECT_EQ(!written, c.write_fails) << (written ? "" : written.error().message());
  if (!written) {
    EXPECT_FALSE(runtime.block_on(w->close()));
  }
  ASSERT_FALSE(closed);
  // A call the Worker ended at its opening or between two chunks shows to the next send as a
  // closed channel; the answers to a flush and to the end carry the Worker's own text.
  if (c.fault.kind != WriteFault::Kind::kFailAfterBytes && c.fault.kind != WriteFault::Kind::kFailAtOpen) {
    EXPECT_NE(closed.error().message().find(c.fault.message), std::string::npos) << closed.error();
  }
  EXPECT_FALSE(cluster.ns().find(path) && cluster.ns().find(path)->completed());
  EXPECT_EQ(stored_blocks(), 0u);
  EXPECT_EQ(ufs_file(path), "");
}

INSTANTIATE_TEST_SUITE_P(
    Stages, WorkerFaultTest,
    ::testing::Values(
        FaultRow{"CacheBlockAtOpen", 1, WriteFault::fail_at_open(grpc::StatusCode::INTERNAL, "open"), false,
                 true},
        FaultRow{"CacheBlockAtChunk2", 1,
                 WriteFault::fail_after(2 * kChunk, grpc::StatusCode::INTERNAL, "chunk"), false, true},
        FaultRow{"CacheBlockAtFlush", 1, WriteFault::fail_at_flush(grpc::StatusCode::INTERNAL, "flush"),
                 false, true},
        FaultRow{"CacheBlockAtClose", 1, WriteFault::fail_at_close(grpc::StatusCode::INTERNAL, "close"),
                 false, true},
        FaultRow{"UfsStreamAtFlush", 3, WriteFault::fail_at_flush(grpc::StatusCode::INTERNAL, "ufs flush"),
                 true, false},
        FaultRow{"UfsStreamAtClose", 4, WriteFault::fail_at_close(grpc::StatusCode::INTERNAL, "ufs close"),
                 true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The last block's replica fails at its close: close fails and its cleanup removes that block
// too, whose id was recorded for it.
TEST_F(OneWorkerFileWriterTest, FailedLastBlockCloseIsRemovedByTheCleanup) {
  auto ctx = connect();
  auto w = create(ctx, "/last", 1);
  ASSERT_TRUE(runtime.block_on(w->write(Bytes::copy_of(pattern(kBlock)))));  // block 0 stays current
  ASSERT_TRUE(cluster.block_worker(0).wait_for(
      [](const testing::FakeWorker& fw) { return fw.write_calls().size() == 1; }));
  cluster.block_worker(0).script_write(WriteFault::fail_at_close(grpc::StatusCode::INTERNAL, "last close"));
  ASSERT_TRUE(runtime.block_on(w->write(Bytes::copy_of(pattern(10)))));  // block 0 closed, block 1 opened
  std::size_t remove_blocks = master_calls("RemoveBlocks");
  auto closed = runtime.block_on(w->close());
  ASSERT_FALSE(closed);
  EXPECT_NE(closed.error().message().find("last close"), std::string::npos) << closed.error();
  ASSERT_EQ(master_calls("RemoveBlocks") - remove_blocks, 1u);
  EXPECT_EQ(remove_blocks_ids(remove_blocks), w->committed_blocks());
  EXPECT_EQ(w->committed_blocks().size(), 2u);
  EXPECT_FALSE(cluster.ns().find("/last")->completed());
}

// A Worker stopped in the middle of a block fails a MustCache write; the failure is reported by
// the write and again by close, which removes the block committed before.
TEST_F(OneWorkerFileWriterTest, WorkerStoppedMidBlockFailsTheWrite) {
  auto ctx = connect();
  auto w = create(ctx, "/stopped", 1);
  ASSERT_TRUE(runtime.block_on(w->write(Bytes::copy_of(pattern(kBlock + kChunk)))));
  ASSERT_EQ(w->committed_blocks().size(), 1u);
  cluster.stop_worker(0);
  Result<void> written;
  for (int i = 0; i < 64 && written; ++i)
    written = runtime.block_on(w->write(Bytes::copy_of(pattern(kChunk))));
  ASSERT_FALSE(written);
  cluster.restart_worker(0);
  EXPECT_TRUE(w->cancelled());
  EXPECT_FALSE(runtime.block_on(w->close()));
  EXPECT_EQ(stored_blocks(), 0u);
  EXPECT_FALSE(cluster.ns().find("/stopped")->completed());
}

// A failed CommitLocation of a full AsyncThrough block fails the write; the block's id was
// recorded, so the close's cleanup removes it.
TEST_F(OneWorkerFileWriterTest, FailedCommitLocationFailsAsyncThrough) {
  auto ctx = connect([](ZembrixConfig& c) {
    c.file_replication_durable = 1;
    c.file_replication_durable_min = 1;
  });
  auto w = create(ctx, "/commit", 5);
  cluster.master().fail_next(master_path("CommitLocation"), 100, grpc::StatusCode::UNAVAILABLE, "no commit");
  auto written = runtime.block_on(w->write(Bytes::copy_of(pattern(kBlock + 1))));
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message().find("no commit"), std::string::npos) << written.error();
  std::size_t remove_blocks = master_calls("RemoveBlocks");
  EXPECT_FALSE(runtime.block_on(w->close()));
  ASSERT_EQ(master_calls("RemoveBlocks") - remove_blocks, 1u);
  EXPECT_EQ(remove_blocks_ids(remove_blocks),
            std::vector<int64_t>{block_id_for(w->file_info().file_id(), 0)});
  EXPECT_EQ(stored_blocks(), 0u);
}

// A write abandoned midway (its task cancelled while CommitLocation of its first block hangs)
// leaves the file with a gap: later writes fail, and close fails and removes the block written.
TEST_F(OneWorkerFileWriterTest, InterruptedWriteFailsTheFile) {
  auto ctx = connect([](ZembrixConfig& c) {
    c.file_replication_durable = 1;
    c.file_replication_durable_min = 1;
  });
  auto w = create(ctx, "/interrupted", 5);
  const std::string commit = master_path("CommitLocation");
  cluster.master().hang_next(commit, 1);
  auto write = runtime.spawn(w->write(Bytes::copy_of(pattern(kBlock + 10))));
  ASSERT_TRUE(cluster.master().wait_for_calls(1, std::chrono::seconds(30), commit));
  write.abort();
  EXPECT_FALSE(write.join_blocking().has_value());
  // The abandoned write either stopped where it stood or saw its CommitLocation end as
  // cancelled, a failure that ends the file: either way nothing more is written.
  EXPECT_FALSE(runtime.block_on(w->write(Bytes::copy_of("x"))));
  const int64_t first = block_id_for(w->file_info().file_id(), 0);
  EXPECT_EQ(holders_of(first), std::vector<std::size_t>{0});
  std::size_t remove_blocks = master_calls("RemoveBlocks");
  auto closed = runtime.block_on(w->close());
  ASSERT_FALSE(closed);
  ASSERT_EQ(master_calls("RemoveBlocks") - remove_blocks, 1u);
  EXPECT_EQ(remove_blocks_ids(remove_blocks), std::vector<int64_t>{first});
  EXPECT_EQ(stored_blocks(), 0u);
  EXPECT_FALSE(cluster.ns().find("/interrupted")->completed());
}

// A close abandoned while CompleteFile hangs has not completed the file, and a failed close did
// not either: a second close says so instead of succeeding. After a successful close it succeeds.
TEST_F(OneWorkerFileWriterTest, RepeatedCloseAnswersWithTheFirstOutcome) {
  auto ctx = connect();
  auto w = create(ctx, "/close", 1);
  ASSERT_TRUE(runtime.block_on(w->write(Bytes::copy_of(pattern(100)))));
  const std::string complete = master_path("CompleteFile");
  cluster.master().hang_next(complete, 1);
  auto close = runtime.spawn(w->close());
  ASSERT_TRUE(cluster.master().wait_for_calls(1, std::chrono::seconds(30), complete));
  close.abort();
  EXPECT_FALSE(close.join_blocking().has_value());
  // The abandoned close stopped where it stood, or saw CompleteFile end as cancelled and failed.
  EXPECT_FALSE(runtime.block_on(w->close()));
  EXPECT_FALSE(runtime.block_on(w->close()));
  EXPECT_FALSE(cluster.ns().find("/close")->completed());

  auto failed = create(ctx, "/failed", 1);
  cluster.master().fail_next(complete, 1, grpc::StatusCode::FAILED_PRECONDITION, "refused");
  EXPECT_FALSE(runtime.block_on(failed->close()));
  auto again = runtime.block_on(failed->close());
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("refused"), std::string::npos) << again.error();

  auto done = create(ctx, "/done", 1);
  EXPECT_TRUE(runtime.block_on(done->close()));
  EXPECT_TRUE(runtime.block_on(done->close()));
}

// Neither a creation nor a completion that the Master applied is hidden by what the client
// cached before it, however the call ended for the writer: dropped while the Master held it
// (applied after the client let go), or failed after the Master applied it (its answer lost, and
// for a completion after a UFS stream also a recovery that is refused). Beforehand the client
// caches what the change makes stale: the file's absence and the parent's empty listing, or the
// parent's listing with the file incomplete.
TEST_F(FileWriterTest, AnAppliedCreationOrCompletionIsNotHiddenByTheCache) {
  enum class Ending { DroppedWhileHeld, AnswerLost };
  struct Case {
    const char* name;
    const char* method;  // CreateFile or CompleteFile
    Ending ending;
    int32_t write_type;
    const char* refused_recovery_step;  // made to fail after a lost CompleteFile answer, if any
  };
  const Case cases[] = {
      {"creation dropped", "CreateFile", Ending::DroppedWhileHeld, 1, nullptr},
      {"creation answer lost", "CreateFile", Ending::AnswerLost, 1, nullptr},
      {"completion dropped", "CompleteFile", Ending::DroppedWhileHeld, 1, nullptr},
      {"completion answer lost", "CompleteFile", Ending::AnswerLost, 1, nullptr},
      {"completion answer lost, recovery refused", "CompleteFile", Ending::AnswerLost, 3, "Remove"},
  };
  auto ctx = connect();
  auto fs = fs::BaseFileSystem::create(ctx);
  // One case; a failed assertion ends only its own case.
  auto run_case = [&](const Case& c, const std::string& dir) {
    const std::string path = dir + "/f";
    const std::string method = master_path(c.method);
    const bool creation = std::string_view(c.method) == "CreateFile";
    cluster.ns().add_directory(dir);
    std::unique_ptr<ZembrixFileWriter> writer;
    if (creation) {
      auto exists = runtime.block_on(fs->exists(path));
      ASSERT_TRUE(exists) << exists.error();
      ASSERT_FALSE(*exists);
    } else {
      writer = create(ctx, path, c.write_type);
      ASSERT_TRUE(writer);
      ASSERT_TRUE(runtime.block_on(writer->write(Bytes::copy_of(pattern(100)))));
    }
    auto listed = runtime.block_on(fs->list_status(dir, false));
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), creation ? 0u : 1u);

    // The change as a task of its own, so that it can be dropped; true when it succeeded.
    auto start = [&] {
      if (creation) {
        return runtime.spawn([](std::shared_ptr<context::FileSystemContext> ctx, std::string path,
                                CreateFilePOptions options) -> rt::Task<bool> {
          co_return (co_await ZembrixFileWriter::create(ctx, path, options)).has_value();
        }(ctx, path, options_for(c.write_type)));
      }
      return runtime.spawn([](ZembrixFileWriter* w) -> rt::Task<bool> {
        co_return (co_await w->close()).has_value();
      }(writer.get()));
    };
    const std::size_t calls_before = master_calls(c.method);
    Gate gate;  // outlives the call it holds, which has finished before the case ends
    if (c.ending == Ending::DroppedWhileHeld) {
      ScriptedReply held;
      held.respond = false;
      held.gate = gate.hook();
      cluster.master().script(method, held);
      auto pending = start();
      ASSERT_TRUE(gate.wait_entered());
      pending.abort();
      EXPECT_FALSE(pending.join_blocking().has_value()) << "the change was dropped";
      gate.release();
    } else {
      cluster.master().lose_answer_next(method, 1, grpc::StatusCode::INTERNAL, "answer lost");
      if (c.refused_recovery_step)
        cluster.master().fail_next(master_path(c.refused_recovery_step), 1,
                                   grpc::StatusCode::PERMISSION_DENIED, "refused");
      auto ended = start().join_blocking();
      ASSERT_TRUE(ended);
      EXPECT_FALSE(*ended) << "the caller sees the failure";
    }
    ASSERT_TRUE(cluster.master().wait_for_finished_calls(calls_before + 1, std::chrono::seconds(60), method));
    auto held = cluster.ns().find(path);
    ASSERT_TRUE(held) << "the Master applied the creation";
    ASSERT_EQ(held->completed(), !creation) << "the Master applied the completion";

    auto exists = runtime.block_on(fs->exists(path));
    ASSERT_TRUE(exists) << exists.error();
    EXPECT_EQ(*exists, held->completed()) << "an incomplete file does not count as existing";
    auto status = runtime.block_on(fs->get_status(path));
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->completed, held->completed());
    EXPECT_EQ(status->length, held->length());
    auto relisted = runtime.block_on(fs->list_status(dir, false));
    ASSERT_TRUE(relisted) << relisted.error();
    ASSERT_EQ(relisted->size(), 1u) << "the parent's listing has the file";
    EXPECT_EQ((*relisted)[0].path, path);
    EXPECT_EQ((*relisted)[0].completed, held->completed());
    EXPECT_EQ((*relisted)[0].length, held->length());
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_case(c, "/applied" + std::to_string(n++));
  }
}

// A client that knows no Worker: a Through file is created on the Master but its creation fails
// (the incomplete file stays for a retry to reuse); a MustCache write fails and leaves the writer
// open, with nothing written.
TEST_F(FileWriterTest, NoKnownWorkerFailsWithNoWorkerAvailable) {
  cluster.serve_workers({});
  auto ctx = connect();
  auto through = runtime.block_on(ZembrixFileWriter::create(ctx, "/through", options_for(4)));
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().kind(), SdkError::Kind::NoWorkerAvailable);
  EXPECT_EQ(through.error().message(), "no workers available for writing");
  ASSERT_TRUE(cluster.ns().find("/through"));
  EXPECT_FALSE(cluster.ns().find("/through")->completed());

  auto w = create(ctx, "/cached", 1);
  auto written = runtime.block_on(w->write(Bytes::copy_of("data")));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), SdkError::Kind::NoWorkerAvailable);
  EXPECT_FALSE(w->cancelled());
  EXPECT_EQ(w->bytes_written(), 0u);
  runtime.block_on(w->cancel());
}

}  // namespace
}  // namespace zembrix_sdk::io
