#include "rpc/channel.h"

#include <grpc/grpc.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "rpc/call.h"
#include "rpc/completion_internal.h"
#include "rt/time.h"

namespace zembrix_sdk::rpc {

struct Channel::Impl {
  std::string target;
  ChannelOptions options;
  std::shared_ptr<grpc::Channel> channel;
};

namespace {

// Retry pause after a failed connection attempt of a channel whose first connect already went through
// (for example after the server restarted). Kept short: callers fail fast on an unreachable endpoint
// and decide themselves whether to reconnect.
constexpr int kReconnectBackoffMs = 100;
constexpr int kMaxReconnectBackoffMs = 1000;
constexpr std::int64_t kAttemptGraceMs = 1000;

grpc::ChannelArguments channel_arguments(const ChannelOptions& options) {
  // Makes every channel's arguments unique, so the channel gets a subchannel (connection) of its own
  // even when another channel to the same target exists.
  static std::atomic<int> next_channel_id{0};
  grpc::ChannelArguments args;
  args.SetInt("zembrix.channel_id", next_channel_id.fetch_add(1, std::memory_order_relaxed));
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);

  args.SetMaxReceiveMessageSize(options.max_receive_message_size);
  args.SetMaxSendMessageSize(-1);
  // Only "identity" is enabled, so no compression is offered to the server or accepted from it.
  args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1 << GRPC_COMPRESS_NONE);
  // The library decides about retries itself; transparent retries would also buffer stream messages.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);

  // gRPC uses the minimum back-off as the time limit of one connection attempt as well. It is longer
  // than the connect time limit, so that a connect that runs out of time reports the time limit.
  const std::int64_t attempt_ms =
      std::clamp<std::int64_t>(options.connect_timeout.count(), 1, INT32_MAX - kAttemptGraceMs) +
      kAttemptGraceMs;
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, static_cast<int>(attempt_ms));
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, kReconnectBackoffMs);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, std::max(kMaxReconnectBackoffMs, kReconnectBackoffMs));

  args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, options.stream_window_bytes);
  args.SetInt(GRPC_ARG_HTTP2_MAX_FRAME_SIZE, options.max_frame_size);
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, options.bdp_probe ? 1 : 0);
  return args;
}

// Drives one channel towards READY and reports the first definite outcome. Owned by the awaiting
// coroutine and, while a state notification is pending, by that notification (which ends at the
// next state change or at the deadline); the cancellation handler refers to it weakly.
class ConnectWatch : public detail::QueueEvent, public std::enable_shared_from_this<ConnectWatch> {
 public:
  ConnectWatch(std::shared_ptr<grpc::Channel> channel, std::string target,
               std::chrono::system_clock::time_point deadline, std::chrono::milliseconds timeout)
      : channel_(std::move(channel)), target_(std::move(target)), deadline_(deadline), timeout_(timeout) {}

  template <typename Handler>
  void start(Handler&& handler) {
    const auto keep = shared_from_this();  // the resumed coroutine may drop its reference at once
    std::weak_ptr<ConnectWatch> weak = shared_from_this();
    std::lock_guard lock(mu_);
    waiter_.arm(std::forward<Handler>(handler), [weak] {
      if (auto self = weak.lock())
        self->finish(grpc::Status(grpc::StatusCode::CANCELLED, "connect cancelled"));
    });
    step_locked();
  }

  // Takes mu_ first: the sanitizer cannot see the completion queue's own ordering.
  void on_event(bool ok) override {
    std::shared_ptr<ConnectWatch> self;  // the pending notification's reference, released last
    std::lock_guard lock(mu_);
    self = std::move(self_);
    if (!ok) {
      finish_locked(deadline_exceeded());
      return;
    }
    step_locked();
  }

 private:
  grpc::Status deadline_exceeded() const {
    return grpc::Status(
        grpc::StatusCode::DEADLINE_EXCEEDED,
        "timed out after " + std::to_string(timeout_.count()) + " ms connecting to " + target_);
  }

  void step_locked() {
    if (!waiter_.armed()) return;
    const grpc_connectivity_state state = channel_->GetState(/*try_to_connect=*/true);
    switch (state) {
      case GRPC_CHANNEL_READY:
        finish_locked(grpc::Status::OK);
        return;
      case GRPC_CHANNEL_TRANSIENT_FAILURE:
      case GRPC_CHANNEL_SHUTDOWN:
        finish_locked(grpc::Status(grpc::StatusCode::UNAVAILABLE, "failed to connect to " + target_));
        return;
      default:
        break;
    }
    if (std::chrono::system_clock::now() >= deadline_) {
      finish_locked(deadline_exceeded());
      return;
    }
    self_ = shared_from_this();
    channel_->NotifyOnStateChange(state, deadline_, detail::event_queue(), tag());
  }

  void finish(grpc::Status status) {
    std::lock_guard lock(mu_);
    finish_locked(std::move(status));
  }

  // Lets go of the channel with the outcome: a pending state notification keeps this watch until
  // the next state change or the deadline, and must not keep the channel, so that the last handle
  // of a cancelled connect closes the channel at once. Never the last handle while the waiter is
  // armed: the awaiting coroutine holds one until it has resumed.
  void finish_locked(grpc::Status status) {
    waiter_.complete(std::move(status));
    channel_.reset();
  }

  std::mutex mu_;
  std::shared_ptr<grpc::Channel> channel_;
  std::string target_;
  std::chrono::system_clock::time_point deadline_;
  std::chrono::milliseconds timeout_;
  detail::Pending<grpc::Status> waiter_;
  std::shared_ptr<ConnectWatch> self_;  // set while a state notification is pending
};

}  // namespace

Channel Channel::create(std::string target, ChannelOptions options) {
  auto channel =
      grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), channel_arguments(options));
  return Channel(std::make_shared<const Impl>(Impl{std::move(target), options, std::move(channel)}));
}

const std::string& Channel::target() const { return impl_->target; }
const ChannelOptions& Channel::options() const { return impl_->options; }
const std::shared_ptr<grpc::Channel>& Channel::grpc_channel() const { return impl_->channel; }

namespace {

// A method no server offers. A call of it is only made on a channel whose attempt has failed.
constexpr std::string_view kProbeMethod = "/zembrix.rpc.ConnectProbe/LastError";

// gRPC's own account of a failed connection attempt ("failed to connect to all addresses; last
// error: ..."), which the channel's state does not carry: a call that does not wait for a
// connection fails at once on a channel in TRANSIENT_FAILURE, with the attempt's status. Nothing
// when the call ends otherwise (the channel has connected meanwhile, or the call was cancelled).
rt::Task<std::optional<std::string>> last_attempt_error(Channel channel,
                                                        std::chrono::system_clock::time_point deadline) {
  CallOptions options;
  if (!rt::is_unbounded(deadline)) options.deadline = deadline;
  grpc::Slice empty;
  auto probe = co_await unary_call(std::move(channel), std::string(kProbeMethod), grpc::ByteBuffer(&empty, 1),
                                   std::move(options));
  if (probe.status.error_code() != grpc::StatusCode::UNAVAILABLE) co_return std::nullopt;
  co_return probe.status.error_message();
}

// Waits until `channel` is ready or its attempt fails, until `deadline`; `timeout` is the limit as
// the caller gave it, for the message. Cancelled, it ends the watch and lets go of the channel.
rt::Task<grpc::Status> watch_connect(Channel channel, std::chrono::system_clock::time_point deadline,
                                     std::chrono::milliseconds timeout) {
  auto watch = std::make_shared<ConnectWatch>(channel.grpc_channel(), channel.target(), deadline, timeout);
  // The initiation only borrows `watch`: g++ 12 may destroy an owning temporary of a co_await twice.
  co_return co_await detail::suspend<grpc::Status>(
      [&watch](auto handler) { watch->start(std::move(handler)); });
}

// A failed attempt's `status` with gRPC's own account of it added, when gRPC gives one before
// `deadline`. Cancelled, it ends the call it waits for and lets go of the channel.
rt::Task<grpc::Status> explained(Channel channel, grpc::Status status,
                                 std::chrono::system_clock::time_point deadline) {
  if (status.error_code() != grpc::StatusCode::UNAVAILABLE) co_return status;
  auto why = co_await last_attempt_error(std::move(channel), deadline);
  if (!why) co_return status;
  co_return grpc::Status(grpc::StatusCode::UNAVAILABLE, status.error_message() + ": " + *why);
}

// Whether gRPC's account of a failed attempt names an error that a TCP connect() cannot give,
// the mark of an attempt misreported as failed (see `connect_channel`).
bool misreported_attempt(const grpc::Status& status) {
  if (status.error_code() != grpc::StatusCode::UNAVAILABLE) return false;
  const std::string& message = status.error_message();
  return std::ranges::any_of(std::array{ENOENT, ENOTDIR, ENOTTY, ESPIPE}, [&message](int error) {
    return message.find(std::strerror(error)) != std::string::npos;
  });
}

}  // namespace

rt::Task<grpc::Status> wait_connected(Channel channel, std::chrono::milliseconds timeout) {
  const auto deadline = rt::saturating_deadline(std::chrono::system_clock::now(), timeout);
  grpc::Status status = co_await watch_connect(channel, deadline, timeout);
  co_return co_await explained(std::move(channel), std::move(status), deadline);
}

rt::Task<std::expected<Channel, grpc::Status>> connect_channel(std::string target, ChannelOptions options) {
  if (target.empty()) {
    co_return std::unexpected(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "empty channel target"));
  }
  const auto deadline = rt::saturating_deadline(std::chrono::system_clock::now(), options.connect_timeout);
  Channel channel = Channel::create(target, options);
  grpc::Status status = co_await watch_connect(channel, deadline, options.connect_timeout);
  if (status.ok()) co_return channel;
  status = co_await explained(channel, std::move(status), deadline);
  if (misreported_attempt(status) && std::chrono::system_clock::now() < deadline) {
    // gRPC (1.51) can report a connection attempt as failed while it is still under way: it reads
    // the errno of its non-blocking connect() only after registering the socket, which may change
    // errno, and then takes the attempt in progress for one that failed with that error. (The first
    // time one of the process's locks blocks there, Abseil looks for the CPU's frequency in /sys
    // files that need not exist and leaves ENOENT behind; a fresh process that opens several
    // channels at once meets it.) One more attempt on a fresh channel, within the same time limit,
    // tells a live server from one that refuses. Any other failure is the attempt's own and costs
    // one attempt.
    channel = Channel::create(std::move(target), options);
    status = co_await watch_connect(channel, deadline, options.connect_timeout);
    if (status.ok()) co_return channel;
    status = co_await explained(std::move(channel), std::move(status), deadline);
  }
  co_return std::unexpected(std::move(status));
}

}  // namespace zembrix_sdk::rpc
