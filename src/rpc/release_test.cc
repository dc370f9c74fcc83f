// Calls whose every reference is dropped while gRPC is still finishing them, in a binary part with no
// server alive: the call's state then holds the last reference to its channel when gRPC's final
// reaction runs. gRPC aborts the process if that reference goes away on its own callback thread.

#include <grpcpp/support/slice.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "rpc/call.h"
#include "rpc/channel.h"
#include "rt/runtime.h"

namespace zembrix_sdk::rpc {
namespace {

using namespace std::chrono_literals;

// Nothing listens on port 1 of the loopback interface, so every call fails soon on its own.
const std::string kRefused = "127.0.0.1:1";

rt::Task<void> unary_then_drop(Channel channel) {
  grpc::Slice empty("");
  co_await unary_call(channel, "/zembrix.test.Echo/Unary", grpc::ByteBuffer(&empty, 1));
}

bool wait_expired(const std::weak_ptr<grpc::Channel>& weak) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!weak.expired()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

#if defined(__SANITIZE_THREAD__)
// Every iteration makes gRPC report suppressed races in its own uninstrumented code, each one slow to
// symbolise; a few iterations still exercise the hand-over, the other builds run the full count.
constexpr int kIterations = 10;
#else
constexpr int kIterations = 150;
#endif

TEST(LastChannelReference, DroppedByAFinishingCallNeverOnAGrpcThread) {
  rt::Runtime rt({.worker_threads = 2, .max_blocking_threads = 1});
  for (int i = 0; i < kIterations; ++i) {
    std::weak_ptr<grpc::Channel> weak;
    {
      // The handle goes first and the stream cancels as it drops: gRPC's own reference to the
      // stream's state is the last one, released after its final reaction.
      Channel channel = Channel::create(kRefused);
      weak = channel.grpc_channel();
      Stream stream = open_bidi_stream(channel, "/zembrix.test.Echo/Bidi");
      channel = Channel();
    }
    ASSERT_TRUE(wait_expired(weak)) << "stream iteration " << i;
    {
      // The awaiting coroutine owns the channel and may let go of it before gRPC's reaction ends.
      Channel channel = Channel::create(kRefused);
      weak = channel.grpc_channel();
      rt.spawn(unary_then_drop(std::move(channel)));
    }
    ASSERT_TRUE(wait_expired(weak)) << "unary iteration " << i;
  }
}

}  // namespace
}  // namespace zembrix_sdk::rpc
