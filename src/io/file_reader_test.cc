#include "io/file_reader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "io/file_read_testing.h"
#include "logging/logging.h"

namespace zembrix_sdk::io {
namespace {

using namespace testing;

class FileReaderTest : public FileReadFixture {
 protected:
  Result<Bytes> read_file(std::string path) {
    return runtime.block_on(ZembrixFileReader::read_file_with_context(context, std::move(path)));
  }
  Result<Bytes> read_range(std::string path, std::uint64_t offset, std::uint64_t length) {
    return runtime.block_on(
        ZembrixFileReader::read_range_with_context(context, std::move(path), offset, length));
  }
};

// Memory of its own, freed with the destination, which says when it is gone; records what it was
// asked for.
class OwnDestination final : public ReadDestination {
 public:
  explicit OwnDestination(std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>())
      : gone_(std::move(gone)) {}
  ~OwnDestination() override { gone_->store(true); }
  rt::Task<Result<char*>> reserve(std::size_t size) override {
    sizes.push_back(size);
    memory_ = std::make_unique<char[]>(size);
    co_return memory_.get();
  }
  std::string_view view(std::size_t n) const { return {memory_.get(), n}; }

  std::vector<std::size_t> sizes;

 private:
  std::unique_ptr<char[]> memory_;
  std::shared_ptr<std::atomic<bool>> gone_;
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

  // Every block read names the block's place in the UFS file, so a Worker without it can load it.
  std::vector<zembrix_sdk::testing::ReadCallRecord> last_block;
  for (std::size_t w = 0; w < cluster.worker_count(); ++w) {
    for (auto& call : cluster.block_worker(w).read_calls()) {
      if (call.first.block_id() == cluster.ns().find("/f")->block_ids(3)) last_block.push_back(call);
    }
  }
  ASSERT_FALSE(last_block.empty());
  const auto& ufs = last_block[0].first.open_ufs_block_options();
  EXPECT_EQ(ufs.ufs_path(), "/ufs/f");
  EXPECT_EQ(ufs.offset_in_file(), 3 * kBlock);
  EXPECT_EQ(ufs.block_length(), kLength - 3 * kBlock);
  EXPECT_EQ(ufs.file_length(), kLength);
  EXPECT_EQ(ufs.max_ufs_read_concurrency(), 8);
}

TEST_F(FileReaderTest, ACallersDestinationIsReservedOnceAtTheExactSizeOfWhatExists) {
  const std::string all = add_file();
  connect();
  struct Case {
    std::uint64_t offset, length;
  };
  for (const Case c : {Case{0, kLength}, Case{kBlock - 4, 10}, Case{kLength - 5, 100},
                       Case{kBlock, 10 * kBlock}, Case{kLength, 10}, Case{5, 0}}) {
    auto destination = std::make_shared<OwnDestination>();
    auto got =
        runtime.block_on(ZembrixFileReader::read_range_into(context, "/f", c.offset, c.length, destination));
    ASSERT_TRUE(got) << got.error();
    const std::string want = c.offset >= all.size() ? "" : all.substr(c.offset, c.length);
    EXPECT_EQ(*got, want.size()) << c.offset << "+" << c.length;
    // An empty result reserves nothing; anything else exactly its size, before it is read.
    EXPECT_EQ(destination->sizes, want.empty() ? std::vector<std::size_t>{} : std::vector{want.size()});
    EXPECT_TRUE(destination->view(*got) == want) << c.offset << "+" << c.length;
    EXPECT_EQ(destination.use_count(), 1) << "the read let go of its destination";
  }
  auto whole = std::make_shared<OwnDestination>();
  auto got = runtime.block_on(ZembrixFileReader::read_file_into(context, "/f", whole));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, all.size());
  EXPECT_TRUE(whole->view(*got) == all);

  // A read that fails after its reservation returns only the error and lets go of the memory.
  cluster.serve_workers({0});
  cluster.block_worker(0).script_read(ReadFault::fail(2, grpc::StatusCode::INTERNAL, "disk"));
  auto failing = std::make_shared<OwnDestination>();
  auto failed = runtime.block_on(ZembrixFileReader::read_file_into(context, "/f", failing));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), SdkError::Kind::Grpc);
  EXPECT_EQ(failing->sizes, std::vector<std::size_t>{all.size()});
  EXPECT_EQ(failing.use_count(), 1);
}

// The caller holds no share of the destination: only the read does, until it has ended. A read that
// let go of it early would free the memory the Worker's next chunk is copied into.
TEST_F(FileReaderTest, AnAbortedReadHoldsItsDestinationUntilItHasEnded) {
  const std::string all = add_file();
  cluster.serve_workers({0});
  connect();
  auto& worker = cluster.block_worker(0);
  worker.script_read(ReadFault::stall_after(kBlock / 2));
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto task =
      runtime.spawn(ZembrixFileReader::read_file_into(context, "/f", std::make_shared<OwnDestination>(gone)));
  // Half the first block has arrived (and been acknowledged); the read waits for the rest.
  ASSERT_TRUE(worker.wait_for([](const FakeWorker& w) {
    auto call = w.last_read_call();
    return !call.acks.empty() && call.acks.back() >= kBlock / 2;
  }));
  EXPECT_FALSE(gone->load());
  task.abort();
  EXPECT_FALSE(task.join_blocking().has_value());
  EXPECT_TRUE(gone->load());

  // Nothing of the aborted read is left in the way of the next one.
  auto again = std::make_shared<OwnDestination>();
  auto got = runtime.block_on(ZembrixFileReader::read_file_into(context, "/f", again));
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(again->view(*got) == all);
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
  const auto info = cluster.ns().find("/f");
  const std::size_t down = first_choice(info->block_ids(0));
  const std::size_t up = 1 - down;
  cluster.stop_worker(down);
  logging::ScopedCapture capture("debug");
  auto got = read_file("/f");
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->view() == all);
  // Later blocks of the same read pass the failed Worker over without trying it again.
  auto warned = capture.find("worker connection failed, trying another worker");
  ASSERT_EQ(warned.size(), 1u);
  // The line carries what the error's text leaves out: the address and gRPC's own account.
  const std::string address = cluster.worker_addresses()[down];
  const std::string detail = warned[0].field("detail").value_or("");
  EXPECT_TRUE(detail.starts_with(address + ": code: 'The service is currently unavailable'")) << detail;
  EXPECT_NE(detail.find("Connection refused"), std::string::npos) << detail;
  EXPECT_EQ(cluster.block_worker(up).read_calls().size(), 4u);
}

// A long-lived reader's pool keeps a client of every Worker it used. Once a Worker stops, its
// pooled client cannot reach it: the call fails over as after a failed connect, once, and no
// read fails for as long as another Worker can serve the blocks.
TEST_F(FileReaderTest, AStoppedWorkerBehindAPooledClientIsReplacedOnEveryRead) {
  const std::string all = add_file();
  connect();
  const auto info = cluster.ns().find("/f");
  const std::size_t down = first_choice(info->block_ids(0));
  auto warm = read_file("/f");
  ASSERT_TRUE(warm) << warm.error();
  const std::string address = cluster.worker_addresses()[down];
  bool pooled = false;
  for (const auto& [key, client] : context->worker_pool->clients()) {
    pooled = pooled || key == address || key.starts_with(address + "#");
  }
  ASSERT_TRUE(pooled);
  cluster.stop_worker(down);
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    auto got = i % 2 == 0 ? read_file("/f") : read_range("/f", kBlock - 4, 10);
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(got->view() == (i % 2 == 0 ? all : all.substr(kBlock - 4, 10)));
  }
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

TEST_F(FileReaderTest, AnAuthenticationFailureWhileConnectingCostsOneForcedReconnect) {
  const std::string all = add_file("/f", 100);
  cluster.serve_workers({0});
  connect();
  // Connects refused as unauthenticated while `refusals` lasts, real ones afterwards.
  auto connects = std::make_shared<std::atomic<int>>(0);
  auto refusals = std::make_shared<std::atomic<int>>(1);
  context->worker_pool->set_connector(
      [connects, refusals](std::string addr,
                           ZembrixConfig config) -> rt::Task<Result<client::worker::WorkerClient>> {
        connects->fetch_add(1);
        if (refusals->fetch_sub(1) > 0) co_return std::unexpected(SdkError::authentication_failed("stale"));
        co_return co_await client::worker::WorkerClient::connect(std::move(addr), std::move(config));
      });
  auto got = read_file("/f");
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->view() == all);
  EXPECT_EQ(connects->load(), 2);

  // Refused again on the forced reconnect: the call fails without reading.
  context->worker_pool->invalidate(cluster.worker_addresses()[0]);
  connects->store(0);
  refusals->store(2);
  cluster.block_worker(0).clear_records();
  got = read_file("/f");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), SdkError::Kind::AuthenticationFailed);
  EXPECT_EQ(connects->load(), 2);
  EXPECT_EQ(read_calls(), 0u);
}

TEST_F(FileReaderTest, AStreamEndingEarlyIsReopenedOnceAtTheFirstMissingByte) {
  const std::string all = add_file();
  cluster.serve_workers({0});
  connect();
  auto& worker = cluster.block_worker(0);
  worker.script_read(ReadFault::end_early(100));
  auto got = read_range("/f", kBlock - 4, 10);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->view() == all.substr(kBlock - 4, 10));
  worker.clear_records();

  worker.script_read(ReadFault::end_early(1000));
  got = read_file("/f");
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->view() == all);
  auto calls = worker.read_calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].first.offset(), 0);
  EXPECT_EQ(calls[1].first.block_id(), calls[0].first.block_id());
  EXPECT_EQ(calls[1].first.offset(), 1000);
  EXPECT_EQ(calls[1].first.length(), kBlock - 1000);

  // A second early end of the same block fails the call: never a short result.
  worker.clear_records();
  worker.script_read(ReadFault::end_early(100));
  worker.script_read(ReadFault::end_early(100));
  got = read_file("/f");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), SdkError::Kind::Internal) << got.error();
  EXPECT_EQ(worker.read_calls().size(), 2u);
}

// A Worker that ends its stream with OK before every byte was sent has sent a short stream, also
// when it sent nothing at all (the call then ends before any response): the block is read again
// once from the first missing byte, and a second short stream fails the call with an error that
// names the block and what is missing, never one that claims success.
TEST_F(FileReaderTest, AStreamEndedWithOkBeforeItsBytesIsAShortRead) {
  const std::string all = add_file();
  cluster.serve_workers({0});
  connect();
  const std::int64_t block = cluster.ns().find("/f")->block_ids(0);
  struct Case {
    const char* name;
    std::vector<std::int64_t> ends;  // one early end per stream, after these many bytes
    std::string error;               // empty: the read succeeds
  } cases[] = {
      {"nothing sent, then all", {0}, ""},
      {"nothing sent twice", {0, 0}, fmt::format("read_file_range: 0 bytes for block {}", block)},
      {"some sent, then nothing",
       {100, 0},
       fmt::format("read stream ended early on block {}: received 100 of 1000 bytes", block)},
      {"some sent twice",
       {100, 100},
       fmt::format("read stream ended early on block {}: received 200 of 1000 bytes", block)},
  };
  auto& worker = cluster.block_worker(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    worker.clear_records();
    for (auto after : c.ends) worker.script_read(ReadFault::end_early(after));
    auto got = read_range("/f", 0, 1000);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_TRUE(got->view() == all.substr(0, 1000));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), SdkError::Kind::Internal) << got.error();
      EXPECT_EQ(got.error().message(), c.error);
    }
    EXPECT_EQ(worker.read_calls().size(), 2u);
  }
}

TEST_F(FileReaderTest, AnyOtherBlockStreamFailureEndsTheCallAtOnce) {
  add_file();
  cluster.serve_workers({0});
  connect();
  cluster.block_worker(0).script_read(ReadFault::fail(2, grpc::StatusCode::INTERNAL, "disk"));
  auto got = read_range("/f", kBlock - 4, 10);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), SdkError::Kind::Grpc);
  EXPECT_EQ(read_calls(), 1u);
}

TEST_F(FileReaderTest, MetadataThatCannotBeReadFailsInsteadOfReturningWrongBytes) {
  add_file("/f", 100);
  connect();
  FileInfo info = *cluster.ns().find("/f");

  // A block without any usable id.
  FileInfo no_ids = info;
  no_ids.set_path("/no-ids");
  no_ids.clear_block_ids();
  no_ids.clear_file_block_infos();
  script_status(no_ids);
  auto got = read_file("/no-ids");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), SdkError::Kind::Internal);
  EXPECT_EQ(got.error().message(), "no valid block_id at index 0");

  // Bytes without a block size to place them.
  FileInfo no_geometry = info;
  no_geometry.set_path("/zero-block");
  no_geometry.set_block_size_bytes(0);
  script_status(no_geometry);
  got = read_file("/zero-block");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), SdkError::Kind::Internal);
  EXPECT_EQ(read_calls(), 0u);

  // An empty file with no block size at all still reads as empty.
  FileInfo empty = info;
  empty.set_path("/empty");
  empty.set_length(0);
  empty.clear_block_size_bytes();
  empty.clear_block_ids();
  empty.clear_file_block_infos();
  script_status(empty);
  got = read_file("/empty");
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->empty());
}

}  // namespace
}  // namespace zembrix_sdk::io
