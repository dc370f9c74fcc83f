#include "io/file_writer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "client/master_testing.h"
#include "cluster/test_cluster.h"
#include "config_test_env.h"
#include "rt/runtime.h"
#include "rt/time.h"

namespace zembrix_sdk::io {
namespace {

using zembrix_sdk::testing::master_path;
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
        if (first) EXPECT_EQ(*first, *b) << "replicas of block " << id << " differ";
        if (!first) first = b;
      }
      if (holders) holders->push_back(count);
      if (first) out += *first;
    }
    return out;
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

// Every write type writes a file of two full blocks and a short one; what reaches the Workers,
// the UFS and the Master depends on the type.
TEST_F(FileWriterTest, EveryWriteTypeWritesItsBytesWhereItBelongs) {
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
    // Uneven calls, so pieces straddle chunks and blocks.
    std::size_t at = 0;
    for (std::size_t len : {std::size_t{1000}, std::size_t(kBlock), std::size_t(kChunk + 3)}) {
      ASSERT_TRUE(runtime.block_on(w->write(Bytes::copy_of(std::string_view(data).substr(at, len)))));
      at += len;
    }
    ASSERT_TRUE(runtime.block_on(w->write(Bytes::copy_of(std::string_view(data).substr(at)))));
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
      EXPECT_EQ(cached_bytes(*w, &holders), data);
      EXPECT_EQ(holders, std::vector<std::size_t>(3, c.replicas));
    } else {
      EXPECT_TRUE(w->committed_blocks().empty());
    }
    EXPECT_EQ(ufs_file(path), c.ufs ? data : std::string());
    EXPECT_EQ(master_calls("CommitLocation") - commits_before, c.commit_locations);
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
}

// Cancel removes the committed blocks through RemoveBlocks and leaves the incomplete file; when
// RemoveBlocks fails it removes the whole file instead. Either way cancel succeeds, once.
TEST_F(FileWriterTest, CancelRemovesCommittedBlocksOrTheFile) {
  auto ctx = connect();
  for (bool remove_blocks_fails : {false, true}) {
    SCOPED_TRACE(remove_blocks_fails);
    std::string path = remove_blocks_fails ? "/fallback" : "/plain";
    auto w = create(ctx, path, 1);
    ASSERT_TRUE(runtime.block_on(w->write(Bytes::copy_of(pattern(kBlock + 10)))));
    ASSERT_EQ(w->committed_blocks().size(), 1u);
    if (remove_blocks_fails)
      cluster.master().fail_next(master_path("RemoveBlocks"), 10, grpc::StatusCode::PERMISSION_DENIED, "no");
    std::size_t removes = master_calls("Remove");
    runtime.block_on(w->cancel());
    runtime.block_on(w->cancel());
    EXPECT_FALSE(runtime.block_on(w->write(Bytes::copy_of("x"))));
    auto info = cluster.ns().find(path);
    if (remove_blocks_fails) {
      EXPECT_FALSE(info);
      EXPECT_EQ(master_calls("Remove") - removes, 1u);
    } else {
      ASSERT_TRUE(info);
      EXPECT_FALSE(info->completed());
      EXPECT_EQ(master_calls("Remove") - removes, 0u);
    }
    EXPECT_TRUE(runtime.block_on(w->close()));  // a cancelled writer closes without a Master call
    EXPECT_FALSE(cluster.ns().find(path) && cluster.ns().find(path)->completed());
  }
}

// AsyncThrough needs its durable minimum of replicas: a minimum above the durable count fails
// the first write before any Worker is asked, and a replica lost below the minimum fails the
// file. Both leave the writer cancelled and the file incomplete.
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
  cluster.block_worker(0).script_write(WriteFault::fail_at_open(grpc::StatusCode::UNAVAILABLE, "down"));
  // The loss shows at the latest when the first block is flushed on the switch to the second.
  auto written = runtime.block_on(w->write(Bytes::copy_of(pattern(kBlock + 10))));
  ASSERT_FALSE(written);
  EXPECT_TRUE(w->cancelled());
  EXPECT_FALSE(runtime.block_on(w->close()));
  EXPECT_FALSE(cluster.ns().find("/lost-replica")->completed());
}

// A failed CompleteFile runs no cleanup. When the UFS stream was closed the writer tries to
// recover the file from the UFS (Remove of the entry only, then a load from the UFS); a failing
// recovery returns the CompleteFile error.
TEST_F(FileWriterTest, FailedCompleteFileRecoversOnlyAfterAUfsStream) {
  auto ctx = connect();
  for (int32_t type : {1, 3}) {
    SCOPED_TRACE(type);
    std::string path = "/complete" + std::to_string(type);
    auto w = create(ctx, path, type);
    ASSERT_TRUE(runtime.block_on(w->write(Bytes::copy_of(pattern(kBlock + 10)))));
    cluster.master().fail_next(master_path("CompleteFile"), 1, grpc::StatusCode::FAILED_PRECONDITION,
                               "refused");
    std::size_t removes = master_calls("Remove"), remove_blocks = master_calls("RemoveBlocks");
    std::size_t statuses = master_calls("GetStatus");
    auto closed = runtime.block_on(w->close());
    ASSERT_FALSE(closed);
    EXPECT_NE(closed.error().message().find("refused"), std::string::npos) << closed.error();
    EXPECT_EQ(master_calls("RemoveBlocks") - remove_blocks, 0u);
    EXPECT_EQ(master_calls("Remove") - removes, type == 3 ? 1u : 0u);
    EXPECT_EQ(master_calls("GetStatus") - statuses, type == 3 ? 1u : 0u);
    EXPECT_TRUE(runtime.block_on(w->close()));  // already closed
    runtime.block_on(w->cancel());              // does nothing after close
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
  done.reset();
  outside.reset();
  EXPECT_EQ(master_calls("RemoveBlocks"), 0u);
  runtime.block_on(release(std::move(inside)));
  ASSERT_TRUE(cluster.master().wait_for_finished_calls(1, std::chrono::seconds(5), remove_blocks));
  EXPECT_EQ(master_calls("RemoveBlocks"), 1u);
  EXPECT_TRUE(cluster.master().calls(remove_blocks).at(0).status.ok());
}

class OneWorkerFileWriterTest : public FileWriterTest {
 protected:
  OneWorkerFileWriterTest() : FileWriterTest(1) {}
};

// A cache failure after a block was opened (the Worker refuses the second block, seen when the
// block is flushed on the switch to the third): CacheThrough degrades to its UFS stream and still
// completes the whole file; MustCache fails the write, and its close reports the failure.
TEST_F(OneWorkerFileWriterTest, CacheFailureDegradesOrFails) {
  auto ctx = connect();
  for (int32_t type : {3, 1}) {
    SCOPED_TRACE(type);
    std::string path = "/degrade" + std::to_string(type);
    cluster.worker(0).clear_calls();
    auto w = create(ctx, path, type);
    const std::string data = pattern(2 * kBlock + kChunk);
    ASSERT_TRUE(runtime.block_on(w->write(Bytes::copy_of(std::string_view(data).substr(0, kBlock)))));
    // The fault goes to the next WriteBlock call the Worker takes: let it take the ones already
    // started (the first block and, for CacheThrough, the UFS stream) first.
    const std::size_t started = type == 3 ? 2 : 1;
    ASSERT_TRUE(cluster.worker(0).wait_for_calls(started, std::chrono::seconds(5),
                                                 std::string(client::worker::kWriteBlockPath)));
    cluster.block_worker(0).script_write(WriteFault::fail_at_open(grpc::StatusCode::UNAVAILABLE, "down"));
    auto second = runtime.block_on(w->write(Bytes::copy_of(std::string_view(data).substr(kBlock))));
    if (type == 3) {
      ASSERT_TRUE(second) << second.error();
      ASSERT_TRUE(runtime.block_on(w->write(Bytes::copy_of("tail"))));
      ASSERT_TRUE(runtime.block_on(w->close()));
      EXPECT_EQ(ufs_file(path), data + "tail");
      EXPECT_TRUE(cluster.ns().find(path)->completed());
      EXPECT_EQ(cluster.ns().find(path)->length(), static_cast<int64_t>(data.size() + 4));
    } else {
      ASSERT_FALSE(second);
      EXPECT_FALSE(runtime.block_on(w->write(Bytes::copy_of("x"))));
      EXPECT_FALSE(runtime.block_on(w->close()));
      EXPECT_FALSE(cluster.ns().find(path) && cluster.ns().find(path)->completed());
    }
  }
}

// A UFS stream that lost bytes fails the writer: the file is never completed without them.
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
}

}  // namespace
}  // namespace zembrix_sdk::io
