#include "rpc/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <thread>

#include "rpc/call.h"
#include "rpc/testdata/loopback_server.h"
#include "rpc/testdata/misreported_connect.h"
#include "rt/runtime.h"
#include "rt/runtime_testing.h"

namespace zembrix_sdk::rpc {
namespace {

ChannelOptions connect_within(std::chrono::milliseconds limit) {
  ChannelOptions options;
  options.connect_timeout = limit;
  return options;
}

using namespace std::chrono_literals;
using rt::testing::eventually;
using testing::bytes_to_buffer;
using testing::LoopbackServer;
using testing::misreport_next_connects;
using testing::misreported_connects;

// A loopback port with nothing listening on it: connections to it are refused.
int refused_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();  // closed again when the acceptor goes
}

TEST(Channel, ConnectsToALiveServer) {
  LoopbackServer server;
  rt::Runtime rt({.worker_threads = 2, .max_blocking_threads = 1});
  auto channel = rt.block_on(connect_channel(server.address(), connect_within(30s)));
  ASSERT_TRUE(channel.has_value()) << channel.error().error_message();
  EXPECT_EQ(channel->target(), server.address());
  EXPECT_EQ(channel->grpc_channel()->GetState(false), GRPC_CHANNEL_READY);
}

TEST(Channel, RefusedPortFailsFastWithUnavailable) {
  rt::Runtime rt({.worker_threads = 2, .max_blocking_threads = 1});
  const std::string target = "127.0.0.1:" + std::to_string(refused_port());
  const auto start = std::chrono::steady_clock::now();
  auto channel = rt.block_on(connect_channel(target, connect_within(20s)));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(channel.has_value());
  EXPECT_EQ(channel.error().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_NE(channel.error().error_message().find(target), std::string::npos)
      << channel.error().error_message();
  EXPECT_LT(elapsed, 10s) << "sooner than the time limit";
  // gRPC's own account of the attempt comes with it.
  EXPECT_NE(channel.error().error_message().find("Connection refused"), std::string::npos)
      << channel.error().error_message();
}

TEST(Channel, AnAttemptMisreportedAsFailedIsMadeOnceMore) {
  LoopbackServer server;
  rt::Runtime rt({.worker_threads = 2, .max_blocking_threads = 1});
  struct Case {
    const char* name;
    int misreported;
    bool connects;
  };
  for (const Case& c : {Case{"one", 1, true}, Case{"two in a row", 2, false}}) {
    SCOPED_TRACE(c.name);
    const int before = misreported_connects();
    misreport_next_connects(c.misreported);
    auto channel = rt.block_on(connect_channel(server.address(), connect_within(20s)));
    misreport_next_connects(0);
    ASSERT_EQ(misreported_connects() - before, c.misreported) << "the hook did not reach gRPC's connect";
    if (c.connects) {
      ASSERT_TRUE(channel.has_value()) << channel.error().error_message();
      auto result = rt.block_on(unary_call(*channel, "/zembrix.test.Echo/Unary", bytes_to_buffer("x")));
      EXPECT_TRUE(result.status.ok()) << result.status.error_message();
    } else {
      ASSERT_FALSE(channel.has_value());
      EXPECT_EQ(channel.error().error_code(), grpc::StatusCode::UNAVAILABLE);
      // What gRPC made of the attempt, errno's text included, is in the message.
      EXPECT_NE(channel.error().error_message().find(std::strerror(ENOENT)), std::string::npos)
          << channel.error().error_message();
    }
  }
}

// A TCP server that counts the connections it accepts and closes each at once, without a byte:
// every connection attempt to it fails, and each attempt is seen.
class ClosingServer {
 public:
  ClosingServer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    accept_next();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ClosingServer() {
    io_.stop();
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  int accepted() const { return accepted_.load(); }

 private:
  void accept_next() {
    acceptor_.async_accept([this](boost::system::error_code error, boost::asio::ip::tcp::socket socket) {
      if (error) return;
      accepted_.fetch_add(1);
      socket.close();
      accept_next();
    });
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

TEST(Channel, AnAttemptThatFailsOnItsOwnIsMadeOnce) {
  // Only an attempt misreported as failed is made again; one that really failed costs one
  // attempt, and the error says why it failed.
  ClosingServer server;
  rt::Runtime rt({.worker_threads = 2, .max_blocking_threads = 1});
  auto channel = rt.block_on(connect_channel(server.address(), connect_within(20s)));
  ASSERT_FALSE(channel.has_value());
  EXPECT_EQ(channel.error().error_code(), grpc::StatusCode::UNAVAILABLE) << channel.error().error_message();
  EXPECT_EQ(server.accepted(), 1);
  EXPECT_NE(channel.error().error_message().find("last error"), std::string::npos)
      << channel.error().error_message();
}

TEST(Channel, ServerThatNeverCompletesTheHandshakeTimesOutWithDeadlineExceeded) {
  // A listening socket that is never served: TCP connects, HTTP/2 never starts.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string target = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  rt::Runtime rt({.worker_threads = 2, .max_blocking_threads = 1});
  const auto start = std::chrono::steady_clock::now();
  auto channel = rt.block_on(connect_channel(target, connect_within(300ms)));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(channel.has_value());
  EXPECT_EQ(channel.error().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED)
      << channel.error().error_message();
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 15s);
}

TEST(Channel, EmptyTargetIsRefused) {
  rt::Runtime rt({.worker_threads = 1, .max_blocking_threads = 1});
  auto channel = rt.block_on(connect_channel("", {}));
  ASSERT_FALSE(channel.has_value());
  EXPECT_EQ(channel.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
}

TEST(Channel, EveryChannelHasAConnectionOfItsOwnSharedByItsCalls) {
  LoopbackServer server;
  rt::Runtime rt({.worker_threads = 2, .max_blocking_threads = 1});
  auto peer_of_call = [&](const Channel& channel) {
    auto result = rt.block_on(unary_call(channel, "/zembrix.test.Echo/Unary", bytes_to_buffer("x")));
    EXPECT_TRUE(result.status.ok()) << result.status.error_message();
    return server.last_peer();
  };
  auto a = rt.block_on(connect_channel(server.address(), {}));
  auto b = rt.block_on(connect_channel(server.address(), {}));
  ASSERT_TRUE(a && b);
  const std::string a1 = peer_of_call(*a);
  const std::string b1 = peer_of_call(*b);
  const std::string a2 = peer_of_call(*a);
  EXPECT_NE(a1, b1);
  EXPECT_EQ(a1, a2);
}

TEST(Channel, TimeLimitsBeyondANanosecondCountNeitherOverflowNorFailAtOnce) {
  // 1e13 ms is beyond the range of a 64-bit nanosecond count, the largest span is 2^63 ms.
  LoopbackServer server;
  rt::Runtime rt({.worker_threads = 2, .max_blocking_threads = 1});
  for (const auto limit : {std::chrono::milliseconds(10000000000000), std::chrono::milliseconds::max()}) {
    ChannelOptions options;
    options.connect_timeout = limit;
    options.request_timeout = limit;
    auto channel = rt.block_on(connect_channel(server.address(), options));
    ASSERT_TRUE(channel.has_value()) << channel.error().error_message();
    auto result = rt.block_on(unary_call(*channel, "/zembrix.test.Echo/Unary", bytes_to_buffer("x")));
    EXPECT_TRUE(result.status.ok()) << limit.count() << ": " << result.status.error_message();
  }
}

// Local TCP connections to `port` still waiting for the peer's SYN-ACK (gRPC dials IPv4 through
// dual-stack sockets, which the kernel lists with the IPv6 ones).
int syn_sent_to(int port) {
  char needle[16];
  std::snprintf(needle, sizeof needle, ":%04X 02", port);  // remote port and state SYN_SENT
  int count = 0;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream table(path);
    std::string line;
    while (std::getline(table, line)) count += line.find(needle) != std::string::npos;
  }
  return count;
}

TEST(Channel, CancelledConnectReleasesItsChannelAtOnce) {
  // A listener whose accept queue is full: further connection attempts stay in SYN_SENT, so the
  // connect would wait for its whole (long) limit.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor full(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  full.listen(0);
  const int port = full.local_endpoint().port();
  boost::asio::ip::tcp::socket filler(io);
  filler.connect(full.local_endpoint());
  ASSERT_EQ(syn_sent_to(port), 0);

  rt::Runtime rt({.worker_threads = 2, .max_blocking_threads = 1});
  Channel channel = Channel::create("127.0.0.1:" + std::to_string(port), connect_within(60s));
  auto connect = rt.spawn(wait_connected(channel, 60s));
  ASSERT_TRUE(eventually([&] { return syn_sent_to(port) == 1; }, 10s)) << "the attempt never started";
  connect.abort();
  auto outcome = connect.join_blocking();
  EXPECT_TRUE(!outcome || outcome->error_code() == grpc::StatusCode::CANCELLED);
  // Nothing of the ended connect holds the channel any more (its wait for the next state change
  // lasts until the limit): this handle is the only one, and dropping it closes the channel.
  EXPECT_EQ(channel.grpc_channel().use_count(), 1);
}

TEST(Channel, UnaryCallHoldsItsOwnChannelHandle) {
  // The task is made, then the caller's only handle goes before the task first runs.
  LoopbackServer server;
  rt::Runtime rt({.worker_threads = 2, .max_blocking_threads = 1});
  auto connected = rt.block_on(connect_channel(server.address(), connect_within(30s)));
  ASSERT_TRUE(connected.has_value());
  auto channel = std::make_unique<Channel>(std::move(*connected));
  auto task = unary_call(*channel, "/zembrix.test.Echo/Unary", bytes_to_buffer("x"));
  channel.reset();
  auto result = rt.spawn(std::move(task)).join_blocking();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->status.ok()) << result->status.error_message();
}

}  // namespace
}  // namespace zembrix_sdk::rpc
