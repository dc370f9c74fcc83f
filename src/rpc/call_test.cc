#include "rpc/call.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "rpc/channel.h"
#include "rpc/testdata/loopback_server.h"
#include "rt/runtime.h"

namespace zembrix_sdk::rpc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::buffer_to_bytes;
using testing::bytes_to_buffer;
using testing::LoopbackServer;

const std::string kPrefix = "/zembrix.test.Echo/";

class CallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto connected = rt_.block_on(connect_channel(server_.address(), channel_options()));
    ASSERT_TRUE(connected.has_value()) << connected.error().error_message();
    channel_.emplace(std::move(*connected));
  }

  virtual ChannelOptions channel_options() { return {}; }

  const Channel& channel() { return *channel_; }

  UnaryResult unary(const std::string& method, const std::string& request, CallOptions options = {}) {
    return rt_.block_on(
        unary_call(channel(), kPrefix + method, bytes_to_buffer(request), std::move(options)));
  }

  // Runs `task` on the runtime; the test may cancel it through `signal`. The task runs on a strand,
  // which the cancellation is delivered through, so it never races with the running task.
  template <typename T>
  std::future<T> spawn(asio::cancellation_signal& signal, rt::Task<T> task) {
    return asio::co_spawn(asio::make_strand(rt_.executor()), std::move(task),
                          asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  }

  LoopbackServer server_;
  rt::Runtime rt_{{.worker_threads = 4, .max_blocking_threads = 1}};
  std::optional<Channel> channel_;
};

// ---- unary ----

TEST_F(CallTest, UnaryReturnsTheResponseAndBothMetadataSets) {
  CallOptions options;
  options.metadata = {{"x-echo-a", "1"}, {"channel-id", "abc"}, {"x-echo-b", "two words"}};
  UnaryResult result = unary("Unary", "hello", options);
  ASSERT_TRUE(result.status.ok()) << result.status.error_message();
  ASSERT_TRUE(result.response.has_value());
  EXPECT_EQ(buffer_to_bytes(*result.response), "hello");
  EXPECT_NE(server_.last_request_metadata().find("channel-id=abc;"), std::string::npos);
  EXPECT_EQ(result.initial_metadata.count("x-echo-a"), 1u);
  EXPECT_EQ(result.initial_metadata.find("x-echo-b")->second, "two words");
  EXPECT_EQ(result.trailing_metadata.find("x-trailer")->second, "done");
}

TEST_F(CallTest, UnaryFailuresArriveAsStatusValues) {
  struct Case {
    grpc::StatusCode code;
    std::string message;
  };
  for (const Case& c :
       {Case{grpc::StatusCode::NOT_FOUND, "/a/b not found"},
        Case{grpc::StatusCode::FAILED_PRECONDITION, "/x is a directory"},
        Case{grpc::StatusCode::UNAVAILABLE, ""}, Case{grpc::StatusCode::INTERNAL, "line\nbreak"}}) {
    UnaryResult result = unary("Status", std::to_string(c.code) + ":" + c.message);
    EXPECT_EQ(result.status.error_code(), c.code);
    EXPECT_EQ(result.status.error_message(), c.message);
    EXPECT_FALSE(result.response.has_value());
  }
  EXPECT_EQ(unary("NoSuchMethod", "").status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

TEST_F(CallTest, UnaryOkWithoutAMessageDiffersFromAnEmptyMessage) {
  UnaryResult missing = unary("NoMessage", "");
  EXPECT_TRUE(missing.status.ok());
  EXPECT_FALSE(missing.response.has_value());

  UnaryResult empty = unary("Unary", "");
  EXPECT_TRUE(empty.status.ok());
  ASSERT_TRUE(empty.response.has_value());
  EXPECT_EQ(empty.response->Length(), 0u);
}

TEST_F(CallTest, UnaryDeadlineEndsTheCallWithDeadlineExceeded) {
  CallOptions options;
  options.deadline = std::chrono::system_clock::now() + 100ms;
  EXPECT_EQ(unary("Hang", "", options).status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
}

TEST_F(CallTest, ChannelRequestTimeoutBoundsUnaryCalls) {
  ChannelOptions options;
  options.request_timeout = 100ms;
  auto channel = rt_.block_on(connect_channel(server_.address(), options));
  ASSERT_TRUE(channel.has_value());
  auto result = rt_.block_on(unary_call(*channel, kPrefix + "Hang", bytes_to_buffer("")));
  EXPECT_EQ(result.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // The call's own deadline wins over the channel's.
  CallOptions call_options;
  call_options.deadline = std::chrono::system_clock::now() + 10s;
  result = rt_.block_on(unary_call(*channel, kPrefix + "Unary", bytes_to_buffer("ok"), call_options));
  EXPECT_TRUE(result.status.ok());
}

TEST_F(CallTest, MetadataThatCannotBeSentFailsTheCallWithoutSendingIt) {
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"Upper", "v"},         {"", "v"}, {"sp ace", "v"}, {"x-id", "a\nb"}, {"x-id", std::string("a\x7f", 2)},
      {"x-id", "caf\xc3\xa9"}};
  for (const auto& entry : bad) {
    CallOptions options;
    options.metadata = {entry};
    UnaryResult result = unary("Unary", "x", options);
    EXPECT_EQ(result.status.error_code(), grpc::StatusCode::INTERNAL) << entry.first;

    options.metadata = {entry};
    Stream stream = open_bidi_stream(channel(), kPrefix + "Echo", options);
    EXPECT_FALSE(rt_.block_on(stream.write(bytes_to_buffer("x"))));
    EXPECT_EQ(rt_.block_on(stream.finish()).error_code(), grpc::StatusCode::INTERNAL);
  }
  // Binary values may hold any byte.
  CallOptions options;
  options.metadata = {{"x-id-bin", std::string("\0\n\xff", 3)}};
  EXPECT_TRUE(unary("Unary", "x", options).status.ok());
}

// ---- the received-size limit ----

TEST_F(CallTest, ResponsesUpToTheLimitPassAndOneByteMoreFailsWithResourceExhausted) {
#if defined(__SANITIZE_THREAD__)
  // Moving 4 MiB messages through the uninstrumented gRPC takes minutes under this sanitizer, and the
  // limit involves no concurrency; the other builds run it.
  GTEST_SKIP() << "slow under the thread sanitizer";
#endif
  const std::size_t limit = kDefaultMaxReceiveMessageSize;
  ASSERT_EQ(limit, 4'194'304u);
  UnaryResult at_limit = unary("Bytes", std::to_string(limit));
  ASSERT_TRUE(at_limit.status.ok()) << at_limit.status.error_message();
  EXPECT_EQ(at_limit.response->Length(), limit);
  EXPECT_EQ(unary("Bytes", std::to_string(limit + 1)).status.error_code(),
            grpc::StatusCode::RESOURCE_EXHAUSTED);

  for (const auto& [size, code] :
       {std::pair{limit, grpc::StatusCode::OK}, std::pair{limit + 1, grpc::StatusCode::RESOURCE_EXHAUSTED}}) {
    Stream stream =
        open_server_stream(channel(), kPrefix + "Source", bytes_to_buffer("2 " + std::to_string(size)));
    int messages = 0;
    while (auto m = rt_.block_on(stream.read())) {
      EXPECT_EQ(m->Length(), size);
      ++messages;
    }
    EXPECT_EQ(rt_.block_on(stream.finish()).error_code(), code);
    EXPECT_EQ(messages, code == grpc::StatusCode::OK ? 2 : 0);
  }
}

TEST_F(CallTest, ReceiveLimitIsAChannelSetting) {
  ChannelOptions options;
  options.max_receive_message_size = 1000;
  auto channel = rt_.block_on(connect_channel(server_.address(), options));
  ASSERT_TRUE(channel.has_value());
  auto call = [&](int size) {
    return rt_.block_on(unary_call(*channel, kPrefix + "Bytes", bytes_to_buffer(std::to_string(size))))
        .status.error_code();
  };
  EXPECT_EQ(call(1000), grpc::StatusCode::OK);
  EXPECT_EQ(call(1001), grpc::StatusCode::RESOURCE_EXHAUSTED);
}

// ---- server streams ----

TEST_F(CallTest, ServerStreamDeliversEveryMessageThenTheStatus) {
  Stream stream = open_server_stream(channel(), kPrefix + "Source", bytes_to_buffer("25 100"));
  EXPECT_TRUE(rt_.block_on(stream.headers()));
  int messages = 0;
  while (auto m = rt_.block_on(stream.read())) {
    EXPECT_EQ(buffer_to_bytes(*m), std::string(100, 's'));
    ++messages;
  }
  EXPECT_EQ(messages, 25);
  EXPECT_TRUE(rt_.block_on(stream.finish()).ok());
  // The request side was closed by the call itself.
  EXPECT_FALSE(rt_.block_on(stream.write(bytes_to_buffer("late"))));
}

TEST_F(CallTest, ServerStreamThatFailsAtOnceEndsWithItsStatus) {
  Stream stream = open_server_stream(channel(), kPrefix + "Status", bytes_to_buffer("5:gone"));
  EXPECT_FALSE(rt_.block_on(stream.read()).has_value());
  grpc::Status status = rt_.block_on(stream.finish());
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "gone");
  // Asking again gives the same outcome.
  EXPECT_EQ(rt_.block_on(stream.finish()).error_code(), grpc::StatusCode::NOT_FOUND);
}

// ---- bidirectional streams ----

TEST_F(CallTest, BidiPingPong) {
  Stream stream = open_bidi_stream(channel(), kPrefix + "Echo");
  for (int i = 0; i < 50; ++i) {
    const std::string ping = "ping " + std::to_string(i);
    ASSERT_TRUE(rt_.block_on(stream.write(bytes_to_buffer(ping))));
    auto pong = rt_.block_on(stream.read());
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(buffer_to_bytes(*pong), ping);
  }
  EXPECT_TRUE(rt_.block_on(stream.writes_done()));
  EXPECT_FALSE(rt_.block_on(stream.read()).has_value());
  EXPECT_TRUE(rt_.block_on(stream.finish()).ok());
}

TEST_F(CallTest, BidiSendsBeforeTheResponseHeadersArrive) {
  // The server sends nothing, not even headers, until the request side is closed.
  Stream stream = open_bidi_stream(channel(), kPrefix + "Count");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rt_.block_on(stream.write(bytes_to_buffer("abcd"))));
  ASSERT_TRUE(rt_.block_on(stream.writes_done()));
  EXPECT_TRUE(rt_.block_on(stream.headers()));
  auto reply = rt_.block_on(stream.read());
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(buffer_to_bytes(*reply), "3 12");
  EXPECT_TRUE(rt_.block_on(stream.finish()).ok());
}

TEST_F(CallTest, ConcurrentWritesAreQueuedAndSentInOrder) {
  Stream stream = open_bidi_stream(channel(), kPrefix + "Echo");
  constexpr int kWriters = 20;
  std::vector<std::future<bool>> writes;
  // Started in order on one strand, each awaited by a coroutine of its own.
  auto strand = asio::make_strand(rt_.executor());
  for (int i = 0; i < kWriters; ++i) {
    writes.push_back(
        asio::co_spawn(strand, stream.write(bytes_to_buffer(std::to_string(i))), asio::use_future));
  }
  for (auto& w : writes) EXPECT_TRUE(w.get());
  for (int i = 0; i < kWriters; ++i) {
    auto echoed = rt_.block_on(stream.read());
    ASSERT_TRUE(echoed.has_value());
    EXPECT_EQ(buffer_to_bytes(*echoed), std::to_string(i));
  }
  EXPECT_TRUE(rt_.block_on(stream.finish()).ok());
}

TEST_F(CallTest, WritesCompleteAtOnceWhileTheyFitTheWriteBufferThenWaitForGrpc) {
  // gRPC never takes a message beyond the flow-control window of a server that does not read, so
  // only the write buffer decides which of these writes complete.
  const grpc::ByteBuffer beyond_window = bytes_to_buffer(std::string(64 << 20, 'w'));
  CallOptions options;
  options.write_buffer_bytes = (128 << 20) + 1;
  Stream stream = open_bidi_stream(channel(), kPrefix + "Hang", options);
  EXPECT_TRUE(rt_.block_on(stream.write(beyond_window)));
  EXPECT_TRUE(rt_.block_on(stream.write(beyond_window)));
  // The wait below is cut short only once the server has the call: a call cancelled while still on
  // its way never reaches the server, which then has no cancellation to count.
  ASSERT_TRUE(server_.hangs_started().wait_for(1)) << "the call never reached the server";
  using namespace asio::experimental::awaitable_operators;
  auto third = [&]() -> rt::Task<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
    auto winner = co_await (stream.write(beyond_window) || timer.async_wait(asio::use_awaitable));
    co_return winner.index() == 1;
  };
  EXPECT_TRUE(rt_.block_on(third())) << "a write beyond the buffer did not wait";
  // Giving up on the waiting write cancelled the call; the buffered messages go with it.
  EXPECT_EQ(rt_.block_on(stream.finish()).error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_FALSE(rt_.block_on(stream.write(bytes_to_buffer("x"))));
  EXPECT_TRUE(server_.hangs_cancelled().wait_for(1));
}

TEST_F(CallTest, WithoutAWriteBufferAWriteWaitsForGrpcToTakeIt) {
  CallOptions options;
  options.write_buffer_bytes = 0;
  Stream stream = open_bidi_stream(channel(), kPrefix + "Hang", options);
  using namespace asio::experimental::awaitable_operators;
  auto write = [&]() -> rt::Task<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
    auto winner = co_await (stream.write(bytes_to_buffer(std::string(64 << 20, 'w'))) ||
                            timer.async_wait(asio::use_awaitable));
    co_return winner.index() == 1;
  };
  EXPECT_TRUE(rt_.block_on(write()));
  EXPECT_EQ(rt_.block_on(stream.finish()).error_code(), grpc::StatusCode::CANCELLED);
}

TEST_F(CallTest, BufferedWritesArriveInOrderAndWritesDoneWaitsForThem) {
  CallOptions options;
  options.write_buffer_bytes = 8;  // room for a few of these messages, not all
  Stream stream = open_bidi_stream(channel(), kPrefix + "Echo", options);
  constexpr int kMessages = 100;
  auto send = [&]() -> rt::Task<bool> {
    for (int i = 0; i < kMessages; ++i) {
      if (!co_await stream.write(bytes_to_buffer(std::to_string(i)))) co_return false;
    }
    co_return co_await stream.writes_done();
  };
  ASSERT_TRUE(rt_.block_on(send()));
  for (int i = 0; i < kMessages; ++i) {
    auto echoed = rt_.block_on(stream.read());
    ASSERT_TRUE(echoed.has_value()) << i;
    EXPECT_EQ(buffer_to_bytes(*echoed), std::to_string(i));
  }
  EXPECT_FALSE(rt_.block_on(stream.read()).has_value());
  EXPECT_TRUE(rt_.block_on(stream.finish()).ok());
}

TEST_F(CallTest, FinishClosesTheRequestSideAndDiscardsUnreadMessages) {
  Stream stream = open_bidi_stream(channel(), kPrefix + "Echo");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(rt_.block_on(stream.write(bytes_to_buffer("m"))));
  EXPECT_TRUE(rt_.block_on(stream.finish()).ok());
  EXPECT_FALSE(rt_.block_on(stream.write(bytes_to_buffer("after"))));
  EXPECT_FALSE(rt_.block_on(stream.read()).has_value());
  EXPECT_EQ(stream.trailing_metadata().size(), 0u);
}

// ---- back-pressure ----

TEST_F(CallTest, AConsumerThatDoesNotReadHoldsTheServerBack) {
  // A fixed 256 KiB stream window keeps the amount in flight small next to the transfer.
  ChannelOptions narrow;
  narrow.stream_window_bytes = 256 << 10;
  narrow.bdp_probe = false;
  auto channel = rt_.block_on(connect_channel(server_.address(), narrow));
  ASSERT_TRUE(channel.has_value());
  constexpr int kMessages = 256;
  constexpr int kSize = 64 << 10;
  CallOptions options;
  options.read_buffer = 2;
  Stream stream =
      open_server_stream(*channel, kPrefix + "Source",
                         bytes_to_buffer(std::to_string(kMessages) + " " + std::to_string(kSize)), options);
  ASSERT_TRUE(rt_.block_on(stream.read()).has_value());
  // Without a gate for "the server is stuck", give an unbounded reader ample time to take everything:
  // 16 MiB cross loopback well within this pause.
  auto pause = [&]() -> rt::Task<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 500ms);
    co_await timer.async_wait(asio::use_awaitable);
  };
  rt_.block_on(pause());
  EXPECT_LE(stream.buffered(), 2u);
  EXPECT_LT(server_.source_writes(), kMessages / 4) << "the reader did not hold the server back";

  int received = 1;
  while (auto m = rt_.block_on(stream.read())) {
    EXPECT_EQ(m->Length(), static_cast<std::size_t>(kSize));
    ++received;
  }
  EXPECT_EQ(received, kMessages);
  EXPECT_TRUE(rt_.block_on(stream.finish()).ok());
}

// ---- cancellation ----

TEST_F(CallTest, CancellingTheAwaitingCoroutineCancelsAUnaryCall) {
  asio::cancellation_signal signal;
  auto call = spawn(signal, unary_call(channel(), kPrefix + "Hang", bytes_to_buffer("")));
  ASSERT_TRUE(server_.hangs_started().wait_for(1));
  signal.emit(asio::cancellation_type::terminal);
  EXPECT_EQ(call.get().status.error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(server_.hangs_cancelled().wait_for(1));
}

TEST_F(CallTest, ATimeLimitAroundAUnaryCallCancelsIt) {
  using namespace asio::experimental::awaitable_operators;
  // The limit runs from the moment the server has the call: a call cancelled while still on its way
  // never reaches the server, which then has no cancellation to count.
  auto limit = [&]() -> rt::Task<void> {
    auto started = [this] { return server_.hangs_started().wait_for(1); };
    const bool reached = co_await rt::spawn_blocking(std::move(started));
    EXPECT_TRUE(reached) << "the call never reached the server";
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    co_await timer.async_wait(asio::use_awaitable);
  };
  auto race = [&]() -> rt::Task<bool> {
    auto winner = co_await (unary_call(channel(), kPrefix + "Hang", bytes_to_buffer("")) || limit());
    co_return winner.index() == 1;
  };
  EXPECT_TRUE(rt_.block_on(race()));
  EXPECT_TRUE(server_.hangs_cancelled().wait_for(1));
}

// Each case parks the coroutine in one operation of a stream to a server that never answers, then
// cancels the coroutine.
TEST_F(CallTest, CancellingACoroutineParkedInAStreamOperationCancelsTheStream) {
  const grpc::ByteBuffer beyond_window = bytes_to_buffer(std::string(64 << 20, 'w'));
  const std::vector<std::pair<std::string, std::function<rt::Task<bool>(Stream&)>>> parked = {
      {"read", [](Stream& s) -> rt::Task<bool> { co_return (co_await s.read()).has_value(); }},
      {"headers", [](Stream& s) -> rt::Task<bool> { co_return co_await s.headers(); }},
      {"write beyond the flow-control window",
       [&](Stream& s) -> rt::Task<bool> { co_return co_await s.write(beyond_window); }},
      {"finish", [](Stream& s) -> rt::Task<bool> { co_return (co_await s.finish()).ok(); }},
  };
  int n = 0;
  for (const auto& [name, op] : parked) {
    ++n;
    asio::cancellation_signal signal;
    auto task = [&, op = op]() -> rt::Task<bool> {
      Stream stream = open_bidi_stream(channel(), kPrefix + "Hang");
      try {
        co_return co_await op(stream);
      } catch (const boost::system::system_error&) {
        // The cancellation arrived before the coroutine reached the operation.
        co_return false;
      }
    };
    auto done = spawn(signal, task());
    ASSERT_TRUE(server_.hangs_started().wait_for(n)) << name;
    signal.emit(asio::cancellation_type::terminal);
    EXPECT_FALSE(done.get()) << name;
    EXPECT_TRUE(server_.hangs_cancelled().wait_for(n)) << name;
  }
}

// A readable wait is the one wait on a stream that its caller may abandon: the call goes on and
// keeps the message that arrives next.
TEST_F(CallTest, AnAbandonedReadableWaitKeepsTheCallAndItsNextMessage) {
  Stream stream = open_bidi_stream(channel(), kPrefix + "Echo");
  asio::cancellation_signal signal;
  std::promise<void> parked;
  auto task = [&]() -> rt::Task<bool> {
    parked.set_value();
    try {
      co_return co_await stream.readable();
    } catch (const boost::system::system_error&) {
      co_return false;  // the cancellation arrived before the wait began
    }
  };
  auto waited = spawn(signal, task());
  parked.get_future().wait();
  signal.emit(asio::cancellation_type::terminal);
  EXPECT_FALSE(waited.get()) << "no message was sent";
  EXPECT_FALSE(stream.cancelled());

  EXPECT_FALSE(stream.try_read().has_value());
  grpc::ByteBuffer ping = bytes_to_buffer("ping");
  ASSERT_EQ(stream.try_write(ping), std::optional<bool>(true));
  EXPECT_TRUE(rt_.block_on(stream.readable()));
  auto pong = stream.try_read();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(buffer_to_bytes(*pong), "ping");

  // Once the response side has ended with nothing left, the wait says so and the status follows.
  EXPECT_TRUE(rt_.block_on(stream.writes_done()));
  EXPECT_FALSE(rt_.block_on(stream.readable()));
  EXPECT_TRUE(rt_.block_on(stream.finish()).ok());
  grpc::ByteBuffer late = bytes_to_buffer("late");
  EXPECT_EQ(stream.try_write(late), std::optional<bool>(false));
}

// An abort is delivered on the coroutine's strand, so it can meet a wait whose success is already
// queued there: the wait still returns the success, yet its cancellation handler has cancelled the
// call, and `cancelled` is what tells. Forced here by delivering the cancellation from a function
// on the strand that holds the strand until the headers have arrived.
TEST_F(CallTest, ACancellationThatMeetsAQueuedSuccessStillCancelsTheCallAndSaysSo) {
  Stream stream = open_bidi_stream(channel(), kPrefix + "Echo");
  auto strand = asio::make_strand(rt_.executor());
  asio::cancellation_signal signal;
  std::promise<void> parking;
  auto task = [&]() -> rt::Task<bool> {
    parking.set_value();
    co_return co_await stream.headers();
  };
  auto waited = asio::co_spawn(strand, task(), asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  parking.get_future().wait();
  // Runs once the task is parked (the strand was busy with it until then).
  auto cancel_behind_the_headers = [&] {
    // A second wait for the headers, armed after the task's: once it has its answer, the task's
    // resumption is queued on the strand behind this function.
    auto observed = asio::co_spawn(rt_.executor(), stream.headers(), asio::use_future);
    grpc::ByteBuffer ping = bytes_to_buffer("ping");  // the Echo sends its headers with the answer
    if (stream.try_write(ping) != std::optional<bool>(true)) return false;
    if (observed.wait_for(30s) != std::future_status::ready || !observed.get()) return false;
    EXPECT_FALSE(stream.cancelled());
    signal.emit(asio::cancellation_type::terminal);
    return true;
  };
  ASSERT_TRUE(asio::post(strand, asio::use_future(cancel_behind_the_headers)).get());
  EXPECT_TRUE(waited.get()) << "the wait returns the success that was queued";
  EXPECT_TRUE(stream.cancelled());
  EXPECT_EQ(rt_.block_on(stream.finish()).error_code(), grpc::StatusCode::CANCELLED);
}

TEST_F(CallTest, DroppingAStreamCancelsIt) {
  {
    Stream stream = open_bidi_stream(channel(), kPrefix + "Hang");
    ASSERT_TRUE(rt_.block_on(stream.write(bytes_to_buffer("x"))));
    ASSERT_TRUE(server_.hangs_started().wait_for(1));
  }
  EXPECT_TRUE(server_.hangs_cancelled().wait_for(1));
}

TEST_F(CallTest, ExplicitCancelEndsPendingOperationsWithCancelled) {
  Stream stream = open_bidi_stream(channel(), kPrefix + "Hang");
  ASSERT_TRUE(server_.hangs_started().wait_for(1));
  auto reader = asio::co_spawn(rt_.executor(), stream.read(), asio::use_future);
  stream.cancel();
  EXPECT_FALSE(reader.get().has_value());
  EXPECT_EQ(rt_.block_on(stream.finish()).error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_FALSE(rt_.block_on(stream.write(bytes_to_buffer("x"))));
}

TEST_F(CallTest, StreamDeadlineEndsTheStream) {
  CallOptions options;
  options.deadline = std::chrono::system_clock::now() + 100ms;
  Stream stream = open_bidi_stream(channel(), kPrefix + "Hang", options);
  EXPECT_FALSE(rt_.block_on(stream.read()).has_value());
  EXPECT_EQ(rt_.block_on(stream.finish()).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
}

}  // namespace
}  // namespace zembrix_sdk::rpc
