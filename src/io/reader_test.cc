// GrpcBlockReader against the test Worker: the requests it sends (first request of each read
// mode, one acknowledgement per chunk, the half-close after the final chunk), what it returns,
// and how it fails.

#include "io/reader.h"

#include <gtest/gtest.h>

#include "cluster/fake_worker.h"
#include "logging/logging.h"
#include "metrics_registry.h"

namespace zembrix_sdk::io {
namespace {

using client::worker::WorkerClient;
using testing::FakeWorker;
using testing::FakeWorkerOptions;
using testing::ReadFault;

// One MiB, the default chunk size. The acknowledgement tests count chunk boundaries in it: a read
// of 3 MiB + 100 bytes arrives as three full chunks and one chunk of 100 bytes.
constexpr int64_t kMiB = 1 << 20;

class ReaderTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so the runtime and the fake Worker exist before the
  // body connects. `value()` on a failed connect throws, which fails every test before it starts.
  ReaderTest() : worker_(FakeWorkerOptions{}) {
    config_ = ZembrixConfig::defaults();
    config_.auth_username = "alice";
    client_ = run(WorkerClient::connect(worker_.address(), config_)).value();
  }

  // Drives one task to completion on the fixture's runtime, so each asynchronous reader call in
  // these tests finishes before the next line runs.
  template <typename T>
  T run(rt::Task<T> task) {
    return runtime_.block_on(std::move(task));
  }

  // Opens a direct reader with no UFS options and, unless a test says otherwise, 1 MiB chunks.
  Result<GrpcBlockReader> open(int64_t block_id, int64_t offset, int64_t length, int64_t chunk = kMiB) {
    return run(GrpcBlockReader::open(*client_, block_id, offset, length, chunk));
  }
  Result<GrpcBlockReader> open_buffered(int64_t block_id, int64_t offset, int64_t length,
                                        int64_t chunk = kMiB, std::size_t buffer = 16, int32_t window = 8) {
    // Passes no UFS options, a byte threshold of 0 and a chunk threshold of 1. An acknowledgement
    // is then due after every chunk, so the buffered reader is held to the same per-chunk
    // acknowledgement list as the direct one.
    return run(GrpcBlockReader::open_buffered(*client_, block_id, offset, length, chunk, std::nullopt, buffer,
                                              0, window, 1));
  }
  // Reads a reader chunk by chunk to its end.
  Result<std::string> drain(GrpcBlockReader& reader) {
    // Stops at the first error, or at the empty optional that marks every requested byte as
    // delivered. Each chunk's bytes are copied into `out` in arrival order.
    std::string out;
    while (true) {
      auto chunk = run(reader.next_chunk());
      if (!chunk) return std::unexpected(chunk.error());
      if (!*chunk) return out;
      out.append((*chunk)->view());
    }
  }
  // The Worker's record of the most recent ReadBlock call: its raw first request, its
  // acknowledgements and its event log.
  testing::ReadCallRecord last_read() { return worker_.last_read_call(); }

  // Declared first, so it is built before and destroyed after the Worker and the client.
  rt::Runtime runtime_;
  FakeWorker worker_;
  ZembrixConfig config_;
  std::optional<WorkerClient> client_;
};

// Counts the record's events that start with "data", the data messages the Worker sent on that
// call.
long data_events(const testing::ReadCallRecord& rec) {
  return std::count_if(rec.events.begin(), rec.events.end(),
                       [](const std::string& e) { return e.starts_with("data"); });
}

std::string encoded_first(int64_t block_id, int64_t offset, int64_t length, int64_t chunk,
                          std::optional<int32_t> window, bool position_short,
                          std::optional<block_pb::OpenUfsBlockOptions> ufs = {}) {
  // Builds the first request each mode should send, then serialises it so the test compares raw
  // bytes. The UFS options, `position_short` and `prefetch_window` are set only when given, so a
  // mode that must leave them out fails the comparison if it sends them.
  block_pb::ReadRequest r;
  r.set_block_id(block_id);
  r.set_offset(offset);
  r.set_length(length);
  r.set_chunk_size(chunk);
  if (ufs) *r.mutable_open_ufs_block_options() = *ufs;
  if (position_short) r.set_position_short(true);
  if (window) r.set_prefetch_window(*window);
  return r.SerializeAsString();
}

TEST_F(ReaderTest, FirstRequestOfEachReadModeIsExact) {
  worker_.put_block(7, FakeWorker::pattern(4 * kMiB));
  block_pb::OpenUfsBlockOptions ufs;
  ufs.set_ufs_path("/ufs/a");
  ufs.set_mount_id(3);
  ufs.set_no_cache(false);

  {
    // Direct mode with 512-byte chunks and UFS options. The expected request carries no prefetch
    // window, because only the buffered reader sends one.
    auto reader = run(GrpcBlockReader::open(*client_, 7, 1024, 3000, 512, ufs));
    ASSERT_TRUE(reader) << reader.error();
    ASSERT_TRUE(drain(*reader));
    EXPECT_EQ(last_read().first_raw, encoded_first(7, 1024, 3000, 512, std::nullopt, false, ufs)) << "direct";
  }
  {
    // Buffered mode with a window of 8, which the first request must carry as `prefetch_window`.
    auto reader = open_buffered(7, 0, 2 * kMiB, kMiB, 16, 8);
    ASSERT_TRUE(reader) << reader.error();
    ASSERT_TRUE(drain(*reader));
    EXPECT_EQ(last_read().first_raw, encoded_first(7, 0, 2 * kMiB, kMiB, 8, false)) << "buffered";
  }
  {
    // Positioned mode must set `position_short`. It is checked after the bytes return, when the
    // call is already complete.
    auto bytes = run(GrpcBlockReader::positioned_read(*client_, 7, 10, 100, kMiB));
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(last_read().first_raw, encoded_first(7, 10, 100, kMiB, std::nullopt, true)) << "positioned";
  }
  // The first request goes on the channel with its id.
  EXPECT_EQ(last_read().channel_id, client_->channel_id());
}

// Every data chunk is acknowledged with offset + bytes received, and the request side is closed
// right after the final chunk, while the reader is still held.
TEST_F(ReaderTest, AcknowledgesEachChunkAndHalfClosesAfterTheLast) {
  const std::string block = FakeWorker::pattern(8 * kMiB, 1);
  worker_.put_block(3, block);
  // Both sequential modes must send the same acknowledgements and half-close on the same block.
  for (bool buffered : {false, true}) {
    SCOPED_TRACE(buffered ? "buffered" : "direct");
    // The offset is not chunk-aligned, so the acknowledgements are offset + 1, 2 and 3 MiB and
    // then offset + length. The last one covers the final 100-byte chunk.
    const int64_t offset = 2 * kMiB + 5, length = 3 * kMiB + 100;
    auto reader = buffered ? open_buffered(3, offset, length) : open(3, offset, length);
    ASSERT_TRUE(reader) << reader.error();
    auto got = drain(*reader);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, block.substr(offset, length));
    // The half-close may reach the Worker after `drain` has returned, so the test waits for it
    // before reading the record.
    ASSERT_TRUE(
        worker_.wait_for([](const FakeWorker& w) { return w.last_read_call().request_stream_ended; }));
    auto rec = last_read();
    EXPECT_EQ(rec.acks,
              (std::vector<int64_t>{offset + kMiB, offset + 2 * kMiB, offset + 3 * kMiB, offset + length}));
    // The half-close follows the last acknowledgement, and comes from the reader, not its drop.
    ASSERT_FALSE(rec.events.empty());
    auto half = std::find(rec.events.begin(), rec.events.end(), "half-close");
    ASSERT_NE(half, rec.events.end());
    // The event just before the half-close must be the final acknowledgement; the request side
    // closes only after every byte has been acknowledged.
    EXPECT_EQ(*(half - 1), "ack " + std::to_string(offset + length));
    // No cancellation happened: a reader that received its whole range ends the call without
    // cancelling it.
    EXPECT_EQ(std::count(rec.events.begin(), rec.events.end(), "cancelled"), 0);
  }
}

TEST_F(ReaderTest, ZeroLengthReadEndsWithoutData) {
  worker_.put_block(1, "abc");
  // With a length of 0, the first `next_chunk` returns the empty optional at once, and a
  // positioned read returns an empty buffer.
  auto reader = open(1, 1, 0);
  ASSERT_TRUE(reader) << reader.error();
  auto chunk = run(reader->next_chunk());
  ASSERT_TRUE(chunk);
  EXPECT_FALSE(*chunk);
  auto all = run(GrpcBlockReader::positioned_read(*client_, 1, 0, 0, kMiB));
  ASSERT_TRUE(all) << all.error();
  EXPECT_TRUE(all->empty());
}

TEST_F(ReaderTest, EmptyFramesAreSkippedAndNotAcknowledged) {
  worker_.put_block(2, "hello world");
  worker_.script_read(ReadFault::empty_frames());
  // Four-byte chunks over 11 bytes give acknowledgements at 4, 8 and 11. Frames without data add
  // none.
  auto reader = open(2, 0, 11, 4);
  ASSERT_TRUE(reader);
  auto got = drain(*reader);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "hello world");
  ASSERT_TRUE(worker_.wait_for([](const FakeWorker& w) { return w.last_read_call().request_stream_ended; }));
  EXPECT_EQ(last_read().acks, (std::vector<int64_t>{4, 8, 11}));
}

TEST_F(ReaderTest, OverLongChunkFailsTheReadWithoutHandingOutExtraBytes) {
  worker_.put_block(4, "0123456789");
  worker_.script_read(ReadFault::over_long(5));
  // Chunk size 4 over a 6-byte range: the first chunk, "0123", is handed out whole. The over-long
  // second frame fails with BlockIo, and `bytes_received` stays at 4, so none of that frame is
  // counted or delivered.
  auto reader = open(4, 0, 6, 4);
  ASSERT_TRUE(reader);
  auto first = run(reader->next_chunk());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->view(), "0123");
  auto second = run(reader->next_chunk());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), SdkError::Kind::BlockIo);
  EXPECT_EQ(reader->bytes_received(), 4);

  worker_.script_read(ReadFault::over_long(1));
  // The positioned read meets the same scripted over-long frame and fails the same way.
  auto all = run(GrpcBlockReader::positioned_read(*client_, 4, 0, 6, 4));
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().kind(), SdkError::Kind::BlockIo);
}

TEST_F(ReaderTest, StreamEndingEarlyIsAnErrorInEveryMode) {
  worker_.put_block(7, "abcdefgh");
  struct Case {
    const char* name;
    std::function<Result<std::string>()> read;
    SdkError::Kind kind;
    std::string message;
  };
  // The two sequential modes share one error text. The positioned read has its own text, which
  // names the server's early half-close.
  std::vector<Case> cases = {
      {"direct",
       [&] {
         auto r = open(7, 0, 5, 2);
         return r ? drain(*r) : std::unexpected(r.error());
       },
       SdkError::Kind::Internal, "read stream ended early on block 7: received 3 of 5 bytes"},
      {"buffered",
       [&] {
         auto r = open_buffered(7, 0, 5, 2);
         return r ? drain(*r) : std::unexpected(r.error());
       },
       SdkError::Kind::Internal, "read stream ended early on block 7: received 3 of 5 bytes"},
      {"positioned",
       [&]() -> Result<std::string> {
         auto b = run(GrpcBlockReader::positioned_read(*client_, 7, 0, 5, 2));
         if (!b) return std::unexpected(b.error());
         return b->to_string();
       },
       SdkError::Kind::Internal,
       "short positioned read on block 7: received 3 of 5 bytes (server half-closed early)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The early end is scripted again before each case, so every mode's read meets it and stops
    // after 3 of the 5 bytes.
    worker_.script_read(ReadFault::end_early(3));
    auto got = c.read();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), c.kind);
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST_F(ReaderTest, PositionedReadShortByTheWorkerGivesTheShortReadText) {
  worker_.put_block(7, "abcdefgh");
  worker_.script_read(ReadFault::end_early(3));
  auto got = run(GrpcBlockReader::positioned_read(*client_, 7, 0, 5, kMiB));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), SdkError::Kind::Internal);
  // `to_string` puts the kind's "internal error: " prefix in front of the message.
  EXPECT_EQ(
      got.error().to_string(),
      "internal error: short positioned read on block 7: received 3 of 5 bytes (server half-closed early)");
}

TEST_F(ReaderTest, BufferedReaderAfterTheEndReportsTheDrainTask) {
  worker_.put_block(7, "abcdefgh");
  worker_.script_read(ReadFault::end_early(3));
  // One 8-byte chunk is asked for, but the stream ends after 3 bytes. The first call returns data
  // and the second fails on the early end. A third call reports that the drain task has ended,
  // with the count reached.
  auto reader = open_buffered(7, 0, 8, 8);
  ASSERT_TRUE(reader);
  auto first = run(reader->next_chunk());
  ASSERT_TRUE(first && *first);
  EXPECT_FALSE(run(reader->next_chunk()));
  auto again = run(reader->next_chunk());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "read stream drain task ended unexpectedly on block 7 (3 of 8 bytes received)");
}

TEST_F(ReaderTest, WorkerStatusesBecomeTheirErrorKinds) {
  worker_.put_block(9, FakeWorker::pattern(4 * kMiB));
  // An UNAVAILABLE status after the first MiB surfaces as a Grpc error while the reader drains.
  worker_.script_read(ReadFault::fail(kMiB, grpc::StatusCode::UNAVAILABLE, "worker going away"));
  auto reader = open_buffered(9, 0, 4 * kMiB);
  ASSERT_TRUE(reader);
  auto got = drain(*reader);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), SdkError::Kind::Grpc);

  // A Worker that no longer knows the channel (as after its restart) answers UNAUTHENTICATED.
  worker_.forget_channel_ids();
  // With its channel forgotten, the Worker refuses the call, so `open` itself fails with
  // AuthenticationFailed and returns no reader. The positioned read fails the same way.
  auto refused = open(9, 0, 10);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), SdkError::Kind::AuthenticationFailed);
  auto refused_positioned = run(GrpcBlockReader::positioned_read(*client_, 9, 0, 10, kMiB));
  ASSERT_FALSE(refused_positioned);
  EXPECT_EQ(refused_positioned.error().kind(), SdkError::Kind::AuthenticationFailed);
}

// Dropping a reader in the middle of a block ends its call without draining it: the buffered
// reader's prefetch task stops, and the direct reader's stream is let go. The Worker sees its
// request stream end and the call finish long before the block's 64 chunks went out.
TEST_F(ReaderTest, DroppingAReaderMidBlockEndsItsCall) {
  // A 64 MiB block, which is 64 chunks at 1 MiB.
  worker_.put_block(5, FakeWorker::pattern(64 * kMiB));
  for (bool buffered : {true, false}) {
    SCOPED_TRACE(buffered ? "buffered" : "direct");
    {
      // The buffered reader gets 4 messages of buffer and a window of 8; the direct one gets the
      // defaults.
      auto reader = buffered ? open_buffered(5, 0, 64 * kMiB, kMiB, 4, 8) : open(5, 0, 64 * kMiB);
      ASSERT_TRUE(reader);
      // One chunk is taken, so the call is running mid-block when the scope below drops the
      // reader.
      ASSERT_TRUE(run(reader->next_chunk()));
      // The Worker has sent what the window or the transport lets through.
      ASSERT_TRUE(worker_.wait_for([](const FakeWorker& w) { return data_events(w.last_read_call()) >= 8; }));
    }
    // The drop must end the call on the Worker: the test waits for the call to finish, then checks
    // that the request stream ended too.
    ASSERT_TRUE(worker_.wait_for([](const FakeWorker& w) { return w.last_read_call().done; }));
    auto rec = last_read();
    EXPECT_TRUE(rec.request_stream_ended);
    // The buffered reader's window holds the Worker back; the direct one only the transport does.
    EXPECT_LT(data_events(rec), buffered ? 20 : 40);
  }
}

// The in-progress gauge goes up once per reader and down once, however the read ends.
TEST_F(ReaderTest, InProgressGaugeReturnsToItsValueOnEveryPath) {
  worker_.put_block(6, FakeWorker::pattern(3 * kMiB));
  auto gauge = MetricsRegistry::gauge("Client.BlocksReadInProgress");
  const int64_t before = gauge.get();
  auto total = MetricsRegistry::counter("Client.BlocksReadTotal");
  const int64_t total_before = total.get();
  {
    // Each open raises the gauge by one. The first case shows it returning to `before` once
    // `read_all` completes, while the reader is still held.
    auto r = open(6, 0, 3 * kMiB);
    ASSERT_TRUE(r);
    EXPECT_EQ(gauge.get(), before + 1);
    ASSERT_TRUE(run(r->read_all()));
    EXPECT_EQ(gauge.get(), before);
  }
  EXPECT_EQ(gauge.get(), before) << "success";
  {
    auto r = open_buffered(6, 0, 3 * kMiB);
    ASSERT_TRUE(r);
    ASSERT_TRUE(drain(*r));
  }
  EXPECT_EQ(gauge.get(), before) << "buffered read to its end, then dropped";
  {
    auto r = open_buffered(6, 0, 3 * kMiB);
    ASSERT_TRUE(r);
    ASSERT_TRUE(run(r->next_chunk()));
  }
  // A reader dropped after one chunk, with the rest outstanding, still lowers the gauge exactly
  // once.
  EXPECT_EQ(gauge.get(), before) << "dropped mid-block";
  worker_.script_read(ReadFault::fail(kMiB, grpc::StatusCode::INTERNAL, "boom"));
  {
    auto r = open(6, 0, 3 * kMiB);
    ASSERT_TRUE(r);
    ASSERT_FALSE(run(r->read_all()));
  }
  EXPECT_EQ(gauge.get(), before) << "failed";
  worker_.script_read(ReadFault::end_early(10));
  ASSERT_FALSE(run(GrpcBlockReader::positioned_read(*client_, 6, 0, 100, kMiB)));
  EXPECT_EQ(gauge.get(), before) << "short positioned read";
  // Of the five reads, only these two add to the total: the complete `read_all` and the short
  // positioned read.
  EXPECT_EQ(total.get(), total_before + 2);  // the complete read_all and the short positioned read
}

}  // namespace
}  // namespace zembrix_sdk::io
