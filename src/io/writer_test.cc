// GrpcBlockWriter against the test Worker: the first command, chunks, the flush forms, close
// (clean and after a server error), cancel and drop; and the test Worker served through a
// test-cluster server.

#include "io/writer.h"

#include <gtest/gtest.h>

#include <fstream>

#include "cluster/fake_worker.h"
#include "cluster/test_cluster.h"
#include "io/reader.h"
#include "logging/logging.h"
#include "metrics_registry.h"

namespace zembrix_sdk::io {
namespace {

using client::worker::WorkerClient;
using testing::FakeWorker;
using testing::FakeWorkerOptions;
using testing::WriteFault;

// 1048576 bytes; sizes and reservations in these tests are multiples of it, sometimes plus a few
// bytes.
constexpr int64_t kMiB = 1 << 20;

// Each test gets its own runtime, a SASL test Worker writing UFS streams under a per-process temp
// directory, and a client connected as alice.
class WriterTest : public ::testing::Test {
 protected:
  // `ufs_` is declared before `worker_`, so it is built first and is ready as the Worker's UFS
  // root.
  WriterTest()
      : ufs_(std::filesystem::temp_directory_path() / ("zembrix-writer-test-" + std::to_string(::getpid()))),
        worker_(FakeWorkerOptions{.sasl = true, .ufs_root = ufs_}) {
    config_ = ZembrixConfig::defaults();
    config_.auth_username = "alice";
    client_ = run(WorkerClient::connect(worker_.address(), config_)).value();
  }
  // Removes whatever the UFS streams wrote.
  ~WriterTest() override { std::filesystem::remove_all(ufs_); }

  template <typename T>
  T run(rt::Task<T> task) {
    // Drives one task to completion on the test thread.
    return runtime_.block_on(std::move(task));
  }
  // A cache-block write: request type 0, no UFS options, 64 MiB reserved.
  GrpcBlockWriter open_block(int64_t block_id, bool async_through = false) {
    return run(GrpcBlockWriter::open(*client_, std::nullopt, 0, async_through, block_id, 64 * kMiB)).value();
  }
  testing::WriteCallRecord last_write() { return worker_.last_write_call(); }
  // Tests assert on this, so a call the Worker has not finished yet fails the test instead of
  // racing the checks after it.
  bool wait_done() {
    return worker_.wait_for([](const FakeWorker& w) { return w.last_write_call().done; });
  }

  std::filesystem::path ufs_;
  rt::Runtime runtime_;
  FakeWorker worker_;
  ZembrixConfig config_;
  std::optional<WorkerClient> client_;
};

// The first command of each stream kind, byte for byte; the asynchronous flag is written even
// when false.
TEST_F(WriterTest, FirstCommandIsExactForBlocksAndTheUfsStream) {
  struct Case {
    const char* name;
    std::optional<block_pb::WriteCommandOptions> options;
    int32_t type;
    bool async_through;
    int64_t block_id;
    int64_t space;
  };
  block_pb::WriteCommandOptions ufs;
  ufs.set_ufs_path("/data/f");
  ufs.set_owner("alice");
  ufs.set_mode(0644);
  ufs.set_mount_id(1);
  // The UFS stream uses block id -1, request type 1 and the largest int64 as its reservation.
  std::vector<Case> cases = {
      {"cache block", std::nullopt, 0, false, 42, 64 * kMiB},
      {"cache block of an async-through file", std::nullopt, 0, true, 43, 64 * kMiB},
      {"UFS stream", ufs, 1, false, -1, std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto writer =
        run(GrpcBlockWriter::open(*client_, c.options, c.type, c.async_through, c.block_id, c.space));
    ASSERT_TRUE(writer);
    ASSERT_TRUE(run(writer->write(Bytes::copy_of("abc"))));
    // Closed before the check so the Worker has recorded the whole call.
    ASSERT_TRUE(run(writer->close()));
    block_pb::WriteRequestCommand expected;
    expected.set_request_type(c.type);
    expected.set_block_id(c.block_id);
    expected.set_offset(0);
    if (c.options) *expected.mutable_ufs_stream_options() = *c.options;
    expected.set_space_to_reserve(c.space);
    expected.set_async_persist(c.async_through);
    EXPECT_EQ(last_write().commands_raw.at(0), expected.SerializeAsString());
    // The call ran on the client's own channel.
    EXPECT_EQ(last_write().channel_id, client_->channel_id());
  }
  // The UFS stream reached the UFS directory.
  std::ifstream in(ufs_ / "data/f");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "abc");
}

TEST_F(WriterTest, ChunksReachTheWorkerAndCloseCountsTheBlock) {
  auto total = MetricsRegistry::counter("Client.BlocksWrittenTotal");
  auto gauge = MetricsRegistry::gauge("Client.BlocksWrittenInProgress");
  const int64_t total_before = total.get(), gauge_before = gauge.get();
  // 5 MiB + 17 bytes makes the loop write six chunks: five of 1 MiB and a last one of 17 bytes.
  std::string data = FakeWorker::pattern(5 * kMiB + 17, 3);
  auto writer = open_block(11);
  EXPECT_EQ(gauge.get(), gauge_before + 1);
  for (std::size_t off = 0; off < data.size(); off += kMiB) {
    ASSERT_TRUE(run(writer.write(Bytes::copy_of(std::string_view(data).substr(off, kMiB)))));
  }
  // The sum of accepted chunks, 5242897 bytes.
  EXPECT_EQ(writer.total_written(), data.size());
  auto closed = run(writer.close());
  ASSERT_TRUE(closed) << closed.error();
  ASSERT_NE(worker_.block(11), nullptr);
  EXPECT_TRUE(*worker_.block(11) == data);
  EXPECT_EQ(total.get(), total_before + 1);
  // `close` lowered the gauge raised by `open`.
  EXPECT_EQ(gauge.get(), gauge_before);
  // After close the writer is spent.
  auto late = run(writer.write(Bytes::copy_of("x")));
  ASSERT_FALSE(late);
  // `close` cleared the sender, so `write` takes the "already closed" path.
  EXPECT_EQ(late.error().message(), "write channel already closed for block_id=11");
  // A second close neither succeeds nor counts the block again.
  auto again = run(writer.close());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "write channel already closed for block_id=11");
  EXPECT_EQ(total.get(), total_before + 1);
  EXPECT_EQ(gauge.get(), gauge_before);
}

TEST_F(WriterTest, FlushReturnsTheAcknowledgedOffsetOrTheBytesWritten) {
  {
    auto writer = open_block(1);
    // Three 1 MiB writes: the Worker's offset is 3145728.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(writer.write(Bytes::from_string(std::string(kMiB, 'a')))));
    auto ack = run(writer.flush());
    ASSERT_TRUE(ack) << ack.error();
    EXPECT_EQ(*ack, 3 * kMiB) << "offset sent by the Worker";
    ASSERT_TRUE(run(writer.close()));
  }
  {
    // Without an offset in the acknowledgement, `flush` returns the writer's own byte count.
    worker_.script_write(WriteFault::no_offset());
    auto writer = open_block(2);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(writer.write(Bytes::from_string(std::string(kMiB, 'b')))));
    auto ack = run(writer.flush());
    ASSERT_TRUE(ack) << ack.error();
    EXPECT_EQ(*ack, 3 * kMiB) << "no offset: the bytes written";
    ASSERT_TRUE(run(writer.close()));
  }
  auto rec = last_write();
  // Only the second writer's call is recorded here, and it carried one flush.
  EXPECT_EQ(std::count(rec.events.begin(), rec.events.end(), "flush"), 1);
}

// Responses nobody reads wait in a queue of 8; a flush takes the oldest, not its own.
TEST_F(WriterTest, UnreadResponsesQueueUpAndFlushTakesTheOldest) {
  // The Worker answers each 100-byte chunk, and these answers pile up unread.
  worker_.script_write(WriteFault::ack_every_chunk());
  auto writer = open_block(5);
  for (int i = 1; i <= 12; ++i) ASSERT_TRUE(run(writer.write(Bytes::from_string(std::string(100, 'c')))));
  // Waits until all 12 chunks (1200 bytes) arrived, so their acknowledgements are queued before
  // the flush.
  ASSERT_TRUE(worker_.wait_for([](const FakeWorker& w) { return w.last_write_call().bytes == 1200; }));
  auto ack = run(writer.flush());
  ASSERT_TRUE(ack);
  // The oldest queued acknowledgement, for the first 100-byte chunk.
  EXPECT_EQ(*ack, 100);
  ASSERT_TRUE(run(writer.close()));
}

TEST_F(WriterTest, CloseAfterAServerErrorFailsWithTheServerError) {
  auto gauge = MetricsRegistry::gauge("Client.BlocksWrittenInProgress");
  auto total = MetricsRegistry::counter("Client.BlocksWrittenTotal");
  const int64_t gauge_before = gauge.get(), total_before = total.get();
  // The Worker fails the call once it has 2 MiB, exactly the two writes below.
  worker_.script_write(WriteFault::fail_after(2 * kMiB, grpc::StatusCode::RESOURCE_EXHAUSTED, "no space"));
  auto writer = open_block(8);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(run(writer.write(Bytes::from_string(std::string(kMiB, 'd')))));
  // Lets the failing status reach the client before `close` drains it.
  ASSERT_TRUE(wait_done());
  auto closed = run(writer.close());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), SdkError::Kind::Grpc);
  EXPECT_TRUE(closed.error().message().starts_with("WriteBlock server error for block_id=8: "))
      << closed.error();
  EXPECT_NE(closed.error().message().find("no space"), std::string::npos);
  ASSERT_NE(closed.error().status(), nullptr);
  EXPECT_EQ(closed.error().status()->code, StatusCode::ResourceExhausted);
  // A server error is never counted as a written block.
  EXPECT_EQ(total.get(), total_before);
  EXPECT_EQ(gauge.get(), gauge_before) << "a failed close ends the writer too";
}

TEST_F(WriterTest, RefusedCallFailsWritesAndFlush) {
  // The Worker refuses the call as soon as it opens.
  worker_.script_write(WriteFault::fail_at_open(grpc::StatusCode::PERMISSION_DENIED, "read-only worker"));
  auto writer = open_block(9);
  ASSERT_TRUE(wait_done());
  // Once the client has seen the call end the queue is closed. Until then writes go on being
  // accepted (into the queue and the transport's write buffer), for however long that takes.
  Result<void> wrote;
  // Caps the loop at 30 s in case the queue never closes.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (wrote && std::chrono::steady_clock::now() < give_up) wrote = run(writer.write(Bytes::copy_of("x")));
  ASSERT_FALSE(wrote);
  // The `send` found the request queue closed.
  EXPECT_EQ(wrote.error().message(), "write channel closed for block_id=9");
  auto closed = run(writer.close());
  ASSERT_FALSE(closed);
  // `close` reads the refusal from the response queue.
  EXPECT_TRUE(closed.error().message().starts_with("WriteBlock server error for block_id=9: "));
}

TEST_F(WriterTest, CancelDoesNotWaitAndEndsTheCall) {
  auto gauge = MetricsRegistry::gauge("Client.BlocksWrittenInProgress");
  const int64_t before = gauge.get();
  // A Worker that never finishes the call: close would wait for it, cancel must not.
  worker_.script_write(WriteFault::hang_after_end());
  auto writer = open_block(12);
  ASSERT_TRUE(run(writer.write(Bytes::copy_of("abc"))));
  // Waits until the call is live at the Worker, so the cancellation has a call to reach.
  ASSERT_TRUE(worker_.wait_for([](const FakeWorker& w) { return w.last_write_call().bytes == 3; }));
  writer.cancel();
  // `cancel` lowered the gauge before returning.
  EXPECT_EQ(gauge.get(), before);
  ASSERT_TRUE(wait_done()) << ::testing::PrintToString(last_write().events);
  auto rec = last_write();
  EXPECT_NE(std::find(rec.events.begin(), rec.events.end(), "cancelled"), rec.events.end());
  EXPECT_EQ(worker_.block(12), nullptr) << "a cancelled block is not stored";
  auto total = MetricsRegistry::counter("Client.BlocksWrittenTotal");
  const int64_t total_before = total.get();
  auto closed = run(writer.close());
  ASSERT_FALSE(closed) << "a cancelled writer cannot be closed";
  // The handle parts are all empty after `cancel`, so `close` takes the "already closed" BlockIo
  // path.
  EXPECT_EQ(closed.error().kind(), SdkError::Kind::BlockIo);
  EXPECT_EQ(total.get(), total_before);
}

TEST_F(WriterTest, DroppingAnOpenWriterAbortsItsTaskAndSaysSoOnce) {
  // Captures log lines from debug up, which includes the handle's abort warning.
  logging::ScopedCapture capture("debug");
  auto gauge = MetricsRegistry::gauge("Client.BlocksWrittenInProgress");
  const int64_t before = gauge.get();
  {
    auto writer = open_block(13);
    ASSERT_TRUE(run(writer.write(Bytes::copy_of("abc"))));
    // The write is only queued: dropped before its call reached the Worker, the call would end
    // without the Worker ever seeing it, and there would be no call of its to see end.
    ASSERT_TRUE(worker_.wait_for([](const FakeWorker& w) { return w.last_write_call().bytes == 3; }));
  }
  EXPECT_EQ(gauge.get(), before);
  // Dropping the open writer logged the abort exactly once.
  EXPECT_EQ(
      capture.find("WriteBlockHandle dropped without close()/cancel(); aborting background task").size(), 1u);
  ASSERT_TRUE(wait_done());
  {
    auto closed = open_block(14);
    ASSERT_TRUE(run(closed.close()));
    auto cancelled = open_block(15);
    // These two writers end through `close` and `cancel`, so dropping them must not add a second
    // message.
    cancelled.cancel();
  }
  EXPECT_EQ(
      capture.find("WriteBlockHandle dropped without close()/cancel(); aborting background task").size(), 1u);
}

}  // namespace
}  // namespace zembrix_sdk::io

namespace zembrix_sdk::io {
namespace {

// The same Worker served through a test-cluster server's handlers: reads, writes and CheckBlocks
// behave as on the Worker's own server, and the cluster server records the calls.
TEST(AttachedWorkerTest, ServesBlocksThroughAClusterServer) {
  rt::Runtime runtime;
  testing::ClusterServer server;
  // Not listening on its own: the Worker is reached only through the cluster server it is attached
  // to.
  testing::FakeWorker worker(testing::FakeWorkerOptions{.listen = false});
  worker.attach(server);
  worker.put_block(4, testing::FakeWorker::pattern(3 * kMiB + 5));
  ZembrixConfig config = ZembrixConfig::defaults();
  config.auth_username = "alice";
  auto client = runtime.block_on(WorkerClient::connect(server.address(), config));
  ASSERT_TRUE(client) << client.error();

  auto positioned = runtime.block_on(GrpcBlockReader::positioned_read(*client, 4, 10, 2 * kMiB, kMiB));
  ASSERT_TRUE(positioned) << positioned.error();
  // A positioned read of 2 MiB from offset 10 returns the same bytes as the stored block at that
  // range.
  EXPECT_EQ(positioned->view(), worker.block(4)->substr(10, 2 * kMiB));

  auto reader = runtime.block_on(GrpcBlockReader::open(*client, 4, 0, 3 * kMiB + 5, kMiB));
  ASSERT_TRUE(reader) << reader.error();
  auto all = runtime.block_on(reader->read_all());
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->size(), 3 * kMiB + 5);
  ASSERT_TRUE(worker.wait_for([](const FakeWorker& w) { return w.last_read_call().done; }));
  // One cumulative acknowledgement per 1 MiB chunk, the last at the block's length of 3145733.
  EXPECT_EQ(worker.last_read_call().acks, (std::vector<int64_t>{kMiB, 2 * kMiB, 3 * kMiB, 3 * kMiB + 5}));

  auto writer = runtime.block_on(GrpcBlockWriter::open(*client, std::nullopt, 0, false, 9, 64 * kMiB));
  ASSERT_TRUE(writer);
  ASSERT_TRUE(runtime.block_on(writer->write(Bytes::copy_of("hello"))));
  auto ack = runtime.block_on(writer->flush());
  ASSERT_TRUE(ack) << ack.error();
  // The five bytes of "hello".
  EXPECT_EQ(*ack, 5);
  ASSERT_TRUE(runtime.block_on(writer->close()));
  ASSERT_NE(worker.block(9), nullptr);
  EXPECT_EQ(*worker.block(9), "hello");

  auto cached = runtime.block_on(client->check_blocks({4, 9, 5}));
  ASSERT_TRUE(cached) << cached.error();
  // Block 5 was never written, so only blocks 4 and 9 appear, with their lengths.
  EXPECT_EQ(*cached, (std::unordered_map<int64_t, int64_t>{{4, 3 * kMiB + 5}, {9, 5}}));
  // Two ReadBlock calls so far: the positioned read and the streaming read.
  EXPECT_EQ(server.calls(std::string(client::worker::kReadBlockPath)).size(), 2u);

  // Scripts of the cluster server come first.
  server.fail_next(std::string(client::worker::kReadBlockPath), 1, grpc::StatusCode::UNAVAILABLE, "scripted");
  auto scripted = runtime.block_on(GrpcBlockReader::positioned_read(*client, 4, 0, 10, kMiB));
  ASSERT_FALSE(scripted);
  EXPECT_EQ(scripted.error().kind(), SdkError::Kind::Grpc);
}

// A discarding test Worker answers a block write exactly as a storing one (flush and final
// offsets, a clean end) but keeps no block; a UFS stream is still written.
TEST(DiscardingWorkerTest, AcknowledgesWritesAndKeepsNoBlock) {
  rt::Runtime runtime;
  const auto ufs =
      std::filesystem::temp_directory_path() / ("zembrix-discard-test-" + std::to_string(::getpid()));
  FakeWorker worker(FakeWorkerOptions{.sasl = false, .ufs_root = ufs, .discard_writes = true});
  ZembrixConfig config = ZembrixConfig::defaults();
  // Matches the Worker, which runs without SASL.
  config.auth_type = AuthType::NoSasl;
  auto client = runtime.block_on(WorkerClient::connect(worker.address(), config));
  ASSERT_TRUE(client) << client.error();

  auto writer = runtime.block_on(GrpcBlockWriter::open(*client, std::nullopt, 0, false, 9, 64 * kMiB));
  ASSERT_TRUE(writer) << writer.error();
  const std::string payload = FakeWorker::pattern(3 * kMiB + 7);
  ASSERT_TRUE(runtime.block_on(writer->write(Bytes::copy_of(std::string_view(payload).substr(0, 2 * kMiB)))));
  auto ack = runtime.block_on(writer->flush());
  ASSERT_TRUE(ack) << ack.error();
  // The first write was 2 MiB, 2097152 bytes, and the discarding Worker still acknowledges that
  // offset.
  EXPECT_EQ(*ack, 2 * kMiB);
  ASSERT_TRUE(runtime.block_on(writer->write(Bytes::copy_of(std::string_view(payload).substr(2 * kMiB)))));
  auto closed = runtime.block_on(writer->close());
  ASSERT_TRUE(closed) << closed.error();
  ASSERT_TRUE(worker.wait_for([](const FakeWorker& w) { return w.last_write_call().done; }));
  // All 3145735 bytes reached the Worker, yet it stored no block.
  EXPECT_EQ(worker.last_write_call().bytes, 3 * kMiB + 7);
  EXPECT_EQ(worker.block(9), nullptr);

  block_pb::WriteCommandOptions options;
  options.set_ufs_path("/d/f");
  // A UFS stream with block id 0 and no reservation is still written to the UFS directory.
  auto stream = runtime.block_on(GrpcBlockWriter::open(*client, options, 1, false, 0, 0));
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE(runtime.block_on(stream->write(Bytes::copy_of("kept"))));
  ASSERT_TRUE(runtime.block_on(stream->close()));
  ASSERT_TRUE(worker.wait_for([](const FakeWorker& w) { return w.last_write_call().done; }));
  std::ifstream in(ufs / "d/f", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");
  std::filesystem::remove_all(ufs);
}

// The test cluster's Worker servers are test Workers: a block written to one is read back from
// it, and a UFS stream lands in the cluster's UFS directory.
TEST(ClusterWorkerTest, WorkersOfTheTestClusterStoreAndServeBlocks) {
  rt::Runtime runtime;
  testing::TestCluster cluster(testing::TestClusterOptions{.workers = 2});
  ZembrixConfig config = ZembrixConfig::defaults();
  config.auth_type = AuthType::NoSasl;
  // Connects to the second of the two Workers.
  auto client = runtime.block_on(WorkerClient::connect(cluster.worker_addresses().at(1), config));
  ASSERT_TRUE(client) << client.error();

  auto writer = runtime.block_on(GrpcBlockWriter::open(*client, std::nullopt, 0, false, 21, 64 * kMiB));
  ASSERT_TRUE(writer);
  ASSERT_TRUE(runtime.block_on(writer->write(Bytes::copy_of("block bytes"))));
  ASSERT_TRUE(runtime.block_on(writer->close()));
  block_pb::WriteCommandOptions ufs;
  ufs.set_ufs_path("/dir/file");
  auto stream = runtime.block_on(
      GrpcBlockWriter::open(*client, ufs, 1, false, -1, std::numeric_limits<int64_t>::max()));
  ASSERT_TRUE(stream);
  ASSERT_TRUE(runtime.block_on(stream->write(Bytes::copy_of("ufs bytes"))));
  ASSERT_TRUE(runtime.block_on(stream->close()));

  // "block " is six bytes long, so five bytes from offset 6 read "bytes".
  auto read = runtime.block_on(GrpcBlockReader::positioned_read(*client, 21, 6, 5, kMiB));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->view(), "bytes");
  // Only the Worker that was written to holds the block.
  EXPECT_EQ(cluster.block_worker(0).block(21), nullptr);
  ASSERT_NE(cluster.block_worker(1).block(21), nullptr);
  std::ifstream in(cluster.ufs_root() / "dir/file");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "ufs bytes");
  // Two WriteBlock calls reached that Worker: the block and the UFS stream.
  EXPECT_EQ(cluster.worker(1).calls(std::string(client::worker::kWriteBlockPath)).size(), 2u);
}

}  // namespace
}  // namespace zembrix_sdk::io
