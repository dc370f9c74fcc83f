// Block streams against a Worker that stops answering: every wait in which the Worker owes an
// answer fails within the channel's request time limit and cancels the call at the Worker,
// while a caller that merely takes its time is never failed.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "cluster/fake_worker.h"
#include "io/reader.h"
#include "io/writer.h"
#include "metrics_registry.h"
#include "rt/time.h"

namespace zembrix_sdk::io {
namespace {

using client::worker::WorkerClient;
using testing::FakeWorker;
using testing::FakeWorkerOptions;
using testing::ReadFault;
using testing::WriteFault;
using Clock = std::chrono::steady_clock;

constexpr int64_t kMiB = 1 << 20;
// Small chunks keep every message of a flowing stream far inside the limit, sanitizers included.
constexpr int64_t kChunk = 64 << 10;
#if defined(__SANITIZE_THREAD__)
// Under the thread sanitizer a healthy stream can take longer than 200 ms to answer.
constexpr auto kLimit = std::chrono::milliseconds(1500);
#else
constexpr auto kLimit = std::chrono::milliseconds(200);
#endif
// How late a failure may come after the limit on a loaded machine (sanitizers included).
constexpr auto kSlack = std::chrono::seconds(3);

class StreamLimitTest : public ::testing::Test {
 protected:
  StreamLimitTest() {
    config_ = ZembrixConfig::defaults();
    config_.auth_username = "alice";
    config_.request_timeout = kLimit;
    client_ = run(WorkerClient::connect(worker_.address(), config_)).value();
    worker_.put_block(7, FakeWorker::pattern(8 * kChunk));
  }

  template <typename T>
  T run(rt::Task<T> task) {
    return runtime_.block_on(std::move(task));
  }

  // Runs `op`, which must fail with the stall error within the limit (and not before it).
  template <typename T>
  void expect_stalls(const std::function<Result<T>()>& op) {
    const auto start = Clock::now();
    Result<T> got = op();
    const auto took = Clock::now() - start;
    ASSERT_FALSE(got) << "no failure";
    EXPECT_EQ(got.error().kind(), SdkError::Kind::Grpc) << got.error();
    EXPECT_EQ(got.error().grpc_code(), StatusCode::DeadlineExceeded) << got.error();
    EXPECT_NE(got.error().message().find("stalled on block"), std::string::npos) << got.error();
    EXPECT_GE(took, kLimit);
    EXPECT_LT(took, kLimit + kSlack);
  }

  template <typename Record>
  static bool saw(const Record& rec, const std::string& event) {
    return std::find(rec.events.begin(), rec.events.end(), event) != rec.events.end();
  }
  bool read_cancelled_at_worker() {
    return worker_.wait_for([](const FakeWorker& w) { return saw(w.last_read_call(), "cancelled"); });
  }
  bool write_cancelled_at_worker() {
    return worker_.wait_for([](const FakeWorker& w) { return saw(w.last_write_call(), "cancelled"); });
  }

  rt::Runtime runtime_;
  FakeWorker worker_;
  ZembrixConfig config_;
  std::optional<WorkerClient> client_;
};

TEST_F(StreamLimitTest, SilentWorkerFailsEveryReadWithinTheLimit) {
  // Opens a reader of 4 MiB, takes `before` chunks, then waits for one more in vain.
  auto take_then_wait = [this](bool buffered, int before) {
    return [=, this] {
      auto reader = buffered ? run(GrpcBlockReader::open_buffered(*client_, 7, 0, 4 * kChunk, kChunk,
                                                                  std::nullopt, 16, 0, 8, 1))
                             : run(GrpcBlockReader::open(*client_, 7, 0, 4 * kChunk, kChunk));
      ASSERT_TRUE(reader) << reader.error();
      for (int i = 0; i < before; ++i) ASSERT_TRUE(run(reader->next_chunk()));
      expect_stalls<std::optional<Bytes>>([&] { return run(reader->next_chunk()); });
    };
  };
  auto open_direct = [this] {
    expect_stalls<GrpcBlockReader>(
        [&] { return run(GrpcBlockReader::open(*client_, 7, 0, kChunk, kChunk)); });
  };
  auto positioned = [this] {
    expect_stalls<Bytes>(
        [&] { return run(GrpcBlockReader::positioned_read(*client_, 7, 0, 2 * kChunk, kChunk)); });
  };
  struct Case {
    const char* name;
    ReadFault fault;
    std::function<void()> read;
  };
  std::vector<Case> cases = {
      {"headers never sent (open)", ReadFault::no_headers(), open_direct},
      {"headers never sent (positioned)", ReadFault::no_headers(), positioned},
      {"first chunk never sent (direct)", ReadFault::stall_after(0), take_then_wait(false, 0)},
      {"first chunk never sent (buffered)", ReadFault::stall_after(0), take_then_wait(true, 0)},
      {"first chunk never sent (positioned)", ReadFault::stall_after(0), positioned},
      {"a chunk then silence (direct)", ReadFault::stall_after(kChunk), take_then_wait(false, 1)},
      {"a chunk then silence (buffered)", ReadFault::stall_after(kChunk), take_then_wait(true, 1)},
      {"a chunk then silence (positioned)", ReadFault::stall_after(kChunk), positioned},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    worker_.script_read(c.fault);
    c.read();
    EXPECT_TRUE(read_cancelled_at_worker()) << ::testing::PrintToString(worker_.last_read_call().events);
  }
}

TEST_F(StreamLimitTest, SilentWorkerFailsEveryWriteWithinTheLimit) {
  const Bytes chunk = Bytes::from_string(std::string(256 << 10, 'w'));
  {
    SCOPED_TRACE("the Worker stops taking messages");
    worker_.script_write(WriteFault::stop_reading());
    auto writer = run(GrpcBlockWriter::open(*client_, std::nullopt, 0, false, 20, 64 * kMiB)).value();
    // Writes go through while the queue, the write buffer and the transport take them; the one
    // that finds them all full waits for the Worker and fails.
    Result<void> wrote;
    int writes = 0;
    for (; writes < 2000; ++writes) {
      const auto start = Clock::now();
      wrote = run(writer.write(chunk));
      if (!wrote) {
        EXPECT_GE(Clock::now() - start, kLimit);
        EXPECT_LT(Clock::now() - start, kLimit + kSlack);
        break;
      }
    }
    ASSERT_FALSE(wrote) << "every write went through";
    EXPECT_EQ(wrote.error().grpc_code(), StatusCode::DeadlineExceeded) << wrote.error();
    EXPECT_TRUE(write_cancelled_at_worker());
    // The writer is spent with that error.
    auto again = run(writer.write(chunk));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), wrote.error());
    auto closed = run(writer.close());
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), wrote.error());
  }
  {
    SCOPED_TRACE("a flush never acknowledged");
    worker_.script_write(WriteFault::no_flush_ack());
    auto writer = run(GrpcBlockWriter::open(*client_, std::nullopt, 0, false, 21, 64 * kMiB)).value();
    ASSERT_TRUE(run(writer.write(chunk)));
    expect_stalls<int64_t>([&] { return run(writer.flush()); });
    EXPECT_TRUE(write_cancelled_at_worker());
    auto closed = run(writer.close());
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().grpc_code(), StatusCode::DeadlineExceeded);
  }
  {
    SCOPED_TRACE("a close never answered");
    worker_.script_write(WriteFault::hang_after_end());
    auto writer = run(GrpcBlockWriter::open(*client_, std::nullopt, 0, false, 22, 64 * kMiB)).value();
    ASSERT_TRUE(run(writer.write(chunk)));
    auto total = MetricsRegistry::counter("Client.BlocksWrittenTotal");
    const int64_t before = total.get();
    expect_stalls<void>([&] { return run(writer.close()); });
    EXPECT_TRUE(write_cancelled_at_worker());
    EXPECT_EQ(total.get(), before) << "a stalled close does not count the block";
  }
}

// The limit bounds waits for the Worker, not the call: a consumer that holds its data for
// several limits, and a writer that has nothing to send for as long, both finish normally.
TEST_F(StreamLimitTest, ACallerThatTakesItsTimeIsNeverFailed) {
  const std::string block = *worker_.block(7);
  for (bool buffered : {false, true}) {
    SCOPED_TRACE(buffered ? "buffered reader" : "direct reader");
    auto reader = buffered ? run(GrpcBlockReader::open_buffered(*client_, 7, 0, 8 * kChunk, kChunk,
                                                                std::nullopt, 2, 0, 2, 1))
                           : run(GrpcBlockReader::open(*client_, 7, 0, 8 * kChunk, kChunk));
    ASSERT_TRUE(reader);
    auto first = run(reader->next_chunk());
    ASSERT_TRUE(first && *first);
    // The Worker has sent what its window allows and waits for acknowledgements.
    std::this_thread::sleep_for(3 * kLimit);
    std::string got((*first)->view());
    while (true) {
      auto chunk = run(reader->next_chunk());
      ASSERT_TRUE(chunk) << chunk.error();
      if (!*chunk) break;
      got.append((*chunk)->view());
    }
    EXPECT_TRUE(got == block);
    EXPECT_FALSE(saw(worker_.last_read_call(), "cancelled"));
  }
  {
    SCOPED_TRACE("writer");
    auto writer = run(GrpcBlockWriter::open(*client_, std::nullopt, 0, false, 30, 64 * kMiB)).value();
    std::this_thread::sleep_for(3 * kLimit);
    ASSERT_TRUE(run(writer.write(Bytes::copy_of("abc"))));
    std::this_thread::sleep_for(3 * kLimit);
    auto flushed = run(writer.flush());
    ASSERT_TRUE(flushed) << flushed.error();
    auto closed = run(writer.close());
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_EQ(worker_.block(30)->size(), 3u);
  }
}

// A wait for the next chunk that is given up (a losing select branch, an outer time limit)
// leaves the call open: the reader goes on waiting later, and only its own limit ends the call.
TEST_F(StreamLimitTest, AnAbandonedWaitForTheNextChunkKeepsTheCall) {
  for (bool buffered : {false, true}) {
    SCOPED_TRACE(buffered ? "buffered" : "direct");
    worker_.script_read(ReadFault::stall_after(kChunk));
    auto reader = buffered ? run(GrpcBlockReader::open_buffered(*client_, 7, 0, 4 * kChunk, kChunk,
                                                                std::nullopt, 16, 0, 8, 1))
                           : run(GrpcBlockReader::open(*client_, 7, 0, 4 * kChunk, kChunk));
    ASSERT_TRUE(reader);
    ASSERT_TRUE(run(reader->next_chunk()));
    auto given_up = run(rt::timeout(kLimit / 4, reader->next_chunk()));
    EXPECT_FALSE(given_up) << "the outer limit passes first";
    // Had the abandoned wait ended the call, this would fail at once with CANCELLED.
    expect_stalls<std::optional<Bytes>>([&] { return run(reader->next_chunk()); });
    EXPECT_TRUE(read_cancelled_at_worker());
  }
}

// A write given up while it waits for room loses its chunk: the writer refuses to go on with a
// gap in the block.
TEST_F(StreamLimitTest, AnInterruptedWriteSpendsTheWriter) {
  worker_.script_write(WriteFault::stop_reading());
  // A channel whose own limit cannot pass during the test: only the caller interrupts the write.
  auto patient_config = config_;
  patient_config.request_timeout = std::chrono::minutes(5);
  auto patient = run(WorkerClient::connect(worker_.address(), patient_config)).value();
  auto writer = run(GrpcBlockWriter::open(patient, std::nullopt, 0, false, 40, 64 * kMiB)).value();
  const Bytes chunk = Bytes::from_string(std::string(256 << 10, 'i'));
  bool interrupted = false;
  for (int i = 0; i < 2000 && !interrupted; ++i) {
    auto wrote = run(rt::timeout(kLimit / 4, writer.write(chunk)));
    interrupted = !wrote;
    if (wrote) {
      ASSERT_TRUE(*wrote) << wrote->error();
    }
  }
  ASSERT_TRUE(interrupted);
  auto next = run(writer.write(chunk));
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().kind(), SdkError::Kind::BlockIo);
  EXPECT_EQ(next.error().message(), "a write was interrupted for block_id=40; the block is incomplete");
  auto closed = run(writer.close());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), next.error());
  EXPECT_TRUE(write_cancelled_at_worker());
}

// Channels of `connect_simple` have no request time limit, so their streams wait as long as
// the caller does.
TEST_F(StreamLimitTest, ConnectSimpleChannelsKeepNoLimit) {
  worker_.require_authenticated_channel(false);
  auto simple = run(WorkerClient::connect_simple(worker_.address(), std::chrono::seconds(5)));
  ASSERT_TRUE(simple) << simple.error();
  worker_.script_read(ReadFault::no_headers());
  auto open = [](WorkerClient c) -> rt::Task<bool> {
    co_return co_await GrpcBlockReader::open(std::move(c), 7, 0, kChunk, kChunk) ? true : false;
  };
  auto opened = run(rt::timeout(3 * kLimit, open(*simple)));
  EXPECT_FALSE(opened) << "still waiting after three times the limit of the other channels";
  EXPECT_TRUE(read_cancelled_at_worker()) << "giving up the open cancels the call";
}

}  // namespace
}  // namespace zembrix_sdk::io
