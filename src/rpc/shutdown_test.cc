// A call that gRPC ends only after the runtime of its awaiting coroutine is gone: its completion
// must find the runtime's pools still in memory (stopped), never freed.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <optional>
#include <thread>

#include "rpc/call.h"
#include "rpc/channel.h"
#include "rpc/testdata/loopback_server.h"
#include "rt/runtime.h"

namespace zembrix_sdk::rpc {
namespace {

using namespace std::chrono_literals;

TEST(RuntimeShutdown, ACallEndingAfterTheRuntimeIsGoneTouchesNoneOfIt) {
  testing::LoopbackServer server;
  std::optional<Channel> channel;
  {
    rt::Runtime rt({.worker_threads = 2, .max_blocking_threads = 1, .shutdown_grace = 0ms});
    auto connected = rt.block_on(connect_channel(server.address(), {}));
    ASSERT_TRUE(connected.has_value()) << connected.error().error_message();
    channel.emplace(std::move(*connected));
    // No task of the runtime, so the shutdown's abort does not reach the call: it hangs on until
    // the server stops, which is after the runtime is gone.
    boost::asio::co_spawn(rt.executor(),
                          unary_call(*channel, "/zembrix.test.Echo/Hang", testing::bytes_to_buffer("")),
                          boost::asio::detached);
    ASSERT_TRUE(server.hangs_started().wait_for(1));
  }
  // The server's shutdown cancels the call: gRPC ends it and hands the outcome to the executor of
  // the awaiting coroutine, whose runtime is gone; under the address sanitizer a freed pool shows
  // here.
  server.shutdown();
  ASSERT_TRUE(server.hangs_cancelled().wait_for(1));
  // The client's side of the cancellation runs on gRPC's threads after the server's; give it a
  // moment (the completion it posts waits in the stopped pool for good, so nothing signals it).
  std::this_thread::sleep_for(100ms);
}

}  // namespace
}  // namespace zembrix_sdk::rpc
