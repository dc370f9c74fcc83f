#include "rpc/channel.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>

#include "rpc/call.h"
#include "rpc/testdata/loopback_server.h"
#include "rt/runtime.h"

namespace zembrix_sdk::rpc {
namespace {

ChannelOptions connect_within(std::chrono::milliseconds limit) {
  ChannelOptions options;
  options.connect_timeout = limit;
  return options;
}

using namespace std::chrono_literals;
using testing::bytes_to_buffer;
using testing::LoopbackServer;

// A loopback port with nothing listening on it: connections to it are refused.
int refused_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();  // closed again when the acceptor goes
}

TEST(Channel, ConnectsToALiveServer) {
  LoopbackServer server;
  rt::Runtime rt({.worker_threads = 2, .max_blocking_threads = 1});
  auto channel = rt.block_on(connect_channel(server.address(), connect_within(5s)));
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
  EXPECT_LT(elapsed, 1s);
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
  EXPECT_LT(elapsed, 5s);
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

}  // namespace
}  // namespace zembrix_sdk::rpc
