#include "io/file_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/master_testing.h"
#include "cluster/test_cluster.h"
#include "config_test_env.h"
#include "context.h"
#include "logging/logging.h"
#include "rt/runtime.h"
#include "rt/time.h"

namespace zembrix_sdk::io {
namespace {

using zembrix_sdk::testing::FakeWorker;
using zembrix_sdk::testing::ReadFault;
using zembrix_sdk::testing::TestCluster;

constexpr std::int64_t kBlock = 1 << 20;
// Three full blocks and a short fourth.
constexpr std::int64_t kLength = 3 * kBlock + 12345;

class FileReaderTest : public ::testing::Test {
 protected:
  FileReaderTest() : cluster({.workers = 2}) {}
  ~FileReaderTest() override {
    if (context) runtime.block_on(context->close());
  }

  // "/f" of kLength bytes, every block stored on every Worker.
  std::string add_file(const std::string& path = "/f", std::int64_t length = kLength) {
    auto info = cluster.ns().add_file(path, length, kBlock);
    std::string all = FakeWorker::pattern(length, 7);
    for (int i = 0; i < info.block_ids_size(); ++i) {
      std::string bytes = all.substr(static_cast<std::size_t>(i) * kBlock, kBlock);
      for (std::size_t w = 0; w < cluster.worker_count(); ++w) {
        cluster.block_worker(w).put_block(info.block_ids(i), bytes);
      }
    }
    return all;
  }

  void connect() {
    auto config = client::testing::client_config({cluster.master().address()});
    auto c = runtime.block_on(context::FileSystemContext::connect(config, clock));
    ASSERT_TRUE(c) << c.error();
    context = *c;
  }

  Result<Bytes> read_file(std::string path) {
    return runtime.block_on(ZembrixFileReader::read_file_with_context(context, std::move(path)));
  }
  Result<Bytes> read_range(std::string path, std::uint64_t offset, std::uint64_t length) {
    return runtime.block_on(
        ZembrixFileReader::read_range_with_context(context, std::move(path), offset, length));
  }
  std::size_t read_calls() {
    std::size_t n = 0;
    for (std::size_t w = 0; w < cluster.worker_count(); ++w) n += cluster.block_worker(w).read_calls().size();
    return n;
  }

  ScopedConfigEnv env;
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  TestCluster cluster;
  rt::Runtime runtime;
  std::shared_ptr<context::FileSystemContext> context;
};

TEST(SplitRange, SegmentsNeverCrossBlocksAndStopAtTheEnd) {
  FileInfo f;
  f.set_length(3 * 100 + 10);
  f.set_block_size_bytes(100);
  for (int id : {11, 12, 13}) f.add_block_ids(id);  // the fourth block has no listed id
  struct Case {
    std::uint64_t offset, length;
    std::vector<BlockSegment> want;
  };
  const std::vector<Case> cases = {
      {0, 310, {{11, 0, 0, 100}, {12, 1, 0, 100}, {13, 2, 0, 100}, {-1, 3, 0, 10}}},
      {96, 10, {{11, 0, 96, 4}, {12, 1, 0, 6}}},
      {305, 1000, {{-1, 3, 5, 5}}},
      {310, 5, {}},
      {7, 0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_range_into_block_segments(f, c.offset, c.length), c.want) << c.offset << "+" << c.length;
  }
  f.set_block_size_bytes(0);
  EXPECT_TRUE(split_range_into_block_segments(f, 0, 10).empty());
  // Without a block size the default one applies.
  FileInfo big;
  big.set_length(static_cast<std::int64_t>(kDefaultBlockSize) + 10);
  big.add_block_ids(1);
  big.add_block_ids(2);
  EXPECT_EQ(split_range_into_block_segments(big, 0, kDefaultBlockSize + 10),
            (std::vector<BlockSegment>{{1, 0, 0, kDefaultBlockSize}, {2, 1, 0, 10}}));
}

TEST_F(FileReaderTest, WholeFilesAndRangesReadBackByteForByte) {
  const std::string all = add_file();
  cluster.ns().add_file("/empty", 0, kBlock);
  connect();

  auto whole = read_file("/f");
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_TRUE(whole->view() == all);

  struct Case {
    std::uint64_t offset, length;
  };
  for (const Case c : {Case{kBlock - 4, 10}, Case{0, 1}, Case{kLength - 5, 100}, Case{kBlock, 2 * kBlock},
                       Case{kLength, 10}, Case{kLength + 1, 10}, Case{5, 0}}) {
    auto got = read_range("/f", c.offset, c.length);
    ASSERT_TRUE(got) << got.error();
    const std::string want = c.offset >= all.size() ? "" : all.substr(c.offset, c.length);
    EXPECT_TRUE(got->view() == want) << c.offset << "+" << c.length << " got " << got->size();
  }

  auto empty = read_file("/empty");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
}

TEST_F(FileReaderTest, StatusErrorsAndMissingWorkersEndTheCallBeforeAnyBlockRead) {
  add_file();
  cluster.ns().add_directory("/dir");
  cluster.serve_workers({});
  connect();
  auto dir = read_file("/dir");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().kind(), SdkError::Kind::IsADirectory);
  auto missing = read_file("/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), SdkError::Kind::NotFound);
  auto none = read_file("/f");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), SdkError::Kind::NoWorkerAvailable);
  EXPECT_EQ(none.error().message(), "no workers available for reading");
  EXPECT_EQ(read_calls(), 0u);
}

TEST_F(FileReaderTest, AWorkerRefusingConnectionsIsReplacedOnceWithOneWarning) {
  const std::string all = add_file();
  connect();
  cluster.stop_worker(0);
  logging::ScopedCapture capture("debug");
  auto got = read_file("/f");
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->view() == all);
  // Later blocks of the same read avoid the failed Worker: one warning at most.
  EXPECT_LE(capture.find("worker connection failed, trying another worker").size(), 1u);
  EXPECT_EQ(cluster.block_worker(1).read_calls().size(), 4u);
}

TEST_F(FileReaderTest, WithTheOnlyWorkerDownTheSecondConnectErrorIsReturned) {
  add_file();
  cluster.serve_workers({0});
  connect();
  cluster.stop_worker(0);
  auto got = read_file("/f");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().kind(), SdkError::Kind::Internal);
}

TEST_F(FileReaderTest, AnUnauthenticatedBlockReadReconnectsOnceAndRetries) {
  const std::string all = add_file("/f", 100);
  cluster.serve_workers({0});
  connect();
  cluster.block_worker(0).script_read(ReadFault::fail(0, grpc::StatusCode::UNAUTHENTICATED, "who?"));
  auto got = read_file("/f");
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->view() == all);
  EXPECT_EQ(cluster.block_worker(0).read_calls().size(), 2u);

  // A second refusal ends the call.
  cluster.block_worker(0).script_read(ReadFault::fail(0, grpc::StatusCode::UNAUTHENTICATED, "who?"));
  cluster.block_worker(0).script_read(ReadFault::fail(0, grpc::StatusCode::UNAUTHENTICATED, "who?"));
  auto refused = read_file("/f");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), SdkError::Kind::AuthenticationFailed);
  EXPECT_EQ(cluster.block_worker(0).read_calls().size(), 4u);
}

TEST_F(FileReaderTest, ABlockStreamFailureEndsTheCallWithoutPartialData) {
  add_file();
  cluster.serve_workers({0});
  connect();
  cluster.block_worker(0).script_read(ReadFault::end_early(100));
  EXPECT_FALSE(read_file("/f"));
  cluster.block_worker(0).script_read(ReadFault::fail(2, grpc::StatusCode::INTERNAL, "disk"));
  EXPECT_FALSE(read_range("/f", kBlock - 4, 10));
}

}  // namespace
}  // namespace zembrix_sdk::io
