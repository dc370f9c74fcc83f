#pragma once

// Calls on a channel as coroutines: unary calls, server streams and bidirectional streams of raw
// message bytes (`grpc::ByteBuffer`). Encoding, decoding and the mapping of statuses belong to the
// layer above; this layer returns every outcome as a `grpc::Status` value and never throws.
//
// Cancellation: cancelling a coroutine while it awaits any operation of a call (asio cancellation,
// task abort) cancels the whole call; the awaited operation then completes with the call's failure.
// This includes a stream's `read`, `write` or `headers` awaited inside `rt::select` or
// `rt::timeout`: the losing branch ends the call, and a message that arrived meanwhile is lost. To
// wait for a stream's next message with a limit and keep the call, let a task read the stream into
// an `rt::channel` and wait on the channel (its receives are cancel-safe), as the block readers do.
// Streams have no time limit of their own unless `CallOptions::deadline` is set.
// The call's state lives until gRPC has finished with it, whoever lets go of it first.

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rpc/channel.h"
#include "rt/runtime.h"

namespace zembrix_sdk::rpc {

// Metadata as received: keys in lower case, several values per key possible.
using Metadata = std::multimap<std::string, std::string>;

struct CallOptions {
  // Request metadata. Keys must be legal header names (lower-case letters, digits, '-', '_', '.');
  // values of keys ending in "-bin" are arbitrary bytes, others printable ASCII. An entry that breaks
  // these rules fails the call with INTERNAL before anything is sent.
  std::vector<std::pair<std::string, std::string>> metadata;
  // Absolute deadline of the whole call; a unary call without one uses the channel's request timeout.
  std::optional<std::chrono::system_clock::time_point> deadline;
  // Streams: how many received messages may wait for the consumer. Once that many wait, no further
  // message is read from the connection, so HTTP/2 flow control holds the server back.
  std::size_t read_buffer = 2;
  // Streams: how many bytes of written messages may wait for gRPC to take them. A write completes at
  // once while the messages accepted that way and not yet taken, itself included, fit in this budget;
  // otherwise it waits until they do, or (a message larger than the budget) until gRPC has taken it.
  // The next message is then ready the moment gRPC has taken the previous one. 0 makes every write
  // wait until gRPC has taken its message.
  std::size_t write_buffer_bytes = 4 << 20;
};

struct UnaryResult {
  grpc::Status status;
  // The response message; empty when the call failed or when it ended OK without a message.
  std::optional<grpc::ByteBuffer> response;
  Metadata initial_metadata;
  Metadata trailing_metadata;
};

// Runs one unary call of `method` (the full path, "/package.Service/Method"). The task holds its
// own handle of `channel`, so it may be spawned and started after the caller's handle is gone.
rt::Task<UnaryResult> unary_call(Channel channel, std::string method, grpc::ByteBuffer request,
                                 CallOptions options = {});

// One streaming call. Reading, writing and waiting for the outcome may happen from different
// coroutines at the same time. Messages are read ahead up to `CallOptions::read_buffer`; writes are
// sent one at a time in the order they were awaited, buffered up to `CallOptions::write_buffer_bytes`.
//
// Destroying the handle before the call has ended cancels the call; unread messages are discarded.
class Stream {
 public:
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  // Sends one message; completes once it is buffered (see `CallOptions::write_buffer_bytes`) or gRPC
  // has taken it. False when the stream cannot send any more (the call ended or failed, or the request
  // side was closed); `finish` then tells why. A buffered message that cannot be sent any more is
  // dropped: the failure shows in later writes, in `writes_done` and in `finish`.
  rt::Task<bool> write(grpc::ByteBuffer message);
  // Closes the request side after the writes already awaited. False as for `write`.
  rt::Task<bool> writes_done();

  // The next response message, or nothing once the response side has ended (cleanly or not).
  rt::Task<std::optional<grpc::ByteBuffer>> read();

  // Without suspending: a message that has been sent if the write buffer has room for it now
  // (true), or a stream that cannot send any more (false). Nothing, and `message` untouched, when
  // `write` would have to wait.
  std::optional<bool> try_write(grpc::ByteBuffer& message);
  // Without suspending: the next response message if one has arrived.
  std::optional<grpc::ByteBuffer> try_read();
  // Waits until a response message is ready for `try_read` (true) or the response side has ended
  // with none left (false; `finish` tells how the call ended). Unlike `read`, cancelling this
  // wait takes nothing and leaves the call alone, so it may lose a race in `rt::select` or
  // `rt::timeout`. For one consumer: a second one may take the message this wait saw.
  rt::Task<bool> readable();

  // Waits for the response headers. True once they arrived (see `initial_metadata`); false when the
  // call ended without them (`finish` gives the status). Writes need not wait for it.
  rt::Task<bool> headers();
  Metadata initial_metadata() const;

  // Ends the caller's part of the call: closes the request side if still open, discards unread and
  // later messages, and returns the call's status. Further writes fail.
  rt::Task<grpc::Status> finish();
  // Valid once `finish` returned.
  Metadata trailing_metadata() const;

  // Cancels the call (thread-safe); pending operations complete with the failure.
  void cancel();
  // Whether this side has cancelled the call: `cancel`, or a coroutine cancelled while it awaited
  // an operation of the call (see the file comment; a cancelled `readable` wait does not count).
  // True from then on, even when the call had ended before or an operation awaited at the time
  // still completed with success (its completion was already on the way): the call may end with
  // CANCELLED at any later operation, so a caller that keeps the stream between tasks asks this
  // before it relies on it again. Thread-safe.
  bool cancelled() const;

  // Messages received and waiting for `read`; for tests and diagnostics.
  std::size_t buffered() const;

  class State;

 private:
  friend Stream open_bidi_stream(const Channel&, std::string, CallOptions);
  friend Stream open_server_stream(const Channel&, std::string, grpc::ByteBuffer, CallOptions);
  explicit Stream(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Starts a bidirectional stream of `method`. The call starts at once; writes may be issued before the
// response headers have arrived.
Stream open_bidi_stream(const Channel& channel, std::string method, CallOptions options = {});

// Starts a server stream of `method` with its one request message (the request side is closed).
Stream open_server_stream(const Channel& channel, std::string method, grpc::ByteBuffer request,
                          CallOptions options = {});

}  // namespace zembrix_sdk::rpc
