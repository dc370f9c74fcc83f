#pragma once

// Plain-text HTTP/2 channels to one "host:port" each.
//
// Every channel owns exactly one TCP connection: channels never share subchannels, so opening a new
// channel always dials a new connection and dropping the last handle of a channel closes its connection.
// Calls on one channel are multiplexed over that connection. Nothing is compressed, and the channel
// never retries a call on its own.

#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "rt/runtime.h"

namespace zembrix_sdk::rpc {

// Largest response message accepted by default; a larger one fails its call with RESOURCE_EXHAUSTED.
inline constexpr int kDefaultMaxReceiveMessageSize = 4 * 1024 * 1024;

struct ChannelOptions {
  // Time allowed for `connect_channel` to establish the connection.
  std::chrono::milliseconds connect_timeout{30'000};
  // Default time limit of each unary call on the channel (a call's own deadline wins); unset: none.
  std::optional<std::chrono::milliseconds> request_timeout;
  // Largest response message in bytes; -1 for no limit. A larger message ends its call with
  // RESOURCE_EXHAUSTED (the layer above may present it differently).
  int max_receive_message_size = kDefaultMaxReceiveMessageSize;
  // HTTP/2 flow control: the per-stream receive window and the largest frame the peer may send us.
  // A fixed 8 MiB window holds eight 1 MiB block messages in flight; measured on loopback, a fixed
  // window streams 2-3 times faster than one grown by bandwidth-delay probing (whose pings and window
  // updates cost more than they gain there), and 16 KiB frames beat larger ones (1 MiB frames, a
  // 64 MiB window or 512 KiB TCP reads measured no faster for one block stream either).
  // The window is also the memory bound of a stream: the peer cannot send more than it ahead of
  // what the receiver has taken, so a channel's received-but-untaken bytes stay below the window
  // times its open streams.
  int stream_window_bytes = 8 * 1024 * 1024;
  int max_frame_size = 16 * 1024;
  // Whether the receive windows grow with the measured bandwidth-delay product (for long, fat links).
  bool bdp_probe = false;
};

// A shared handle to one channel; copies share the connection.
class Channel {
 public:
  // An empty handle, only good for assigning a real one to.
  Channel() = default;

  // Creates the channel without connecting; the connection is made by the first call or by
  // `wait_connected`. `target` is "host:port".
  static Channel create(std::string target, ChannelOptions options = {});

  const std::string& target() const;
  const ChannelOptions& options() const;
  const std::shared_ptr<grpc::Channel>& grpc_channel() const;

  struct Impl;

 private:
  explicit Channel(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Connects `channel` now and waits until it is ready, for at most `timeout`.
// Returns OK when ready; UNAVAILABLE as soon as the first attempt fails (a refused port fails at once,
// not after a reconnect back-off), its message naming the target and then giving gRPC's own account
// of the attempt when gRPC has one; DEADLINE_EXCEEDED when `timeout` passes first; CANCELLED when the
// awaiting coroutine is cancelled. The channel stays usable whatever the outcome. The task holds its
// own handle of `channel`; once it has ended, cancelled or not, it holds nothing of the channel, so
// the last other handle closes it. (A TCP connect that gRPC has already begun may still run to its
// own limit, the connect time limit and a second.)
rt::Task<grpc::Status> wait_connected(Channel channel, std::chrono::milliseconds timeout);

// Creates a channel to `target` ("host:port") and connects it within `options.connect_timeout`
// (see `wait_connected` for the failures). An attempt that fails is made once more on a fresh channel
// within the same limit, since gRPC can take an attempt still under way for a failed one; a target
// that refuses connections is thus refused twice, at once. An empty target fails with INVALID_ARGUMENT.
rt::Task<std::expected<Channel, grpc::Status>> connect_channel(std::string target,
                                                               ChannelOptions options = {});

}  // namespace zembrix_sdk::rpc
