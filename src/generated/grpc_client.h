#pragma once

// The call machinery under the service stubs: the service client record (`GrpcClient`), the
// per-call "channel-id" interceptor, and unary, server-stream and bidirectional calls that encode
// requests with protobuf and decode responses through the validator (decode.h).
//
// Outcomes are gRPC statuses, unchanged from the server or the transport except:
// - a response that does not decode: INTERNAL with the decode-error text;
// - a response message above the decode limit (4 MiB unless set): OUT_OF_RANGE;
// - a unary call ending OK without a message: INTERNAL "Missing response message.";
// - a request message above the encode limit (4 GiB - 1 unless set): RESOURCE_EXHAUSTED;
// - a channel id holding a control byte: INTERNAL "invalid channel-id", and nothing is sent.
// The stubs never retry and never reconnect. A channel that is not ready fails the call with
// gRPC's UNAVAILABLE.

#include <google/protobuf/message.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "generated/decode.h"
#include "rpc/call.h"
#include "rpc/channel.h"
#include "rt/runtime.h"

namespace zembrix_sdk::generated {

// The record shared by the generated clients of one authenticated channel: the channel id that
// every call of the channel (except `authenticate` and `getServiceVersion`) carries as "channel-id".
struct ChannelRecord {
  std::string channel_id;
};

// One method of a cluster service.
struct Method {
  std::string_view service;  // full name, "package.Service"
  std::string_view name;
  std::string_view path;  // "/", the service's full name, "/", the method name
  bool carries_channel_id;
};

// The service client record of one channel. Copying it (`clone`) shares the channel (the same
// HTTP/2 connection) and its channel record, and costs no I/O; every call works on a copy of its
// own, so concurrent calls share no call state.
class GrpcClient {
 public:
  explicit GrpcClient(rpc::Channel channel, std::shared_ptr<const ChannelRecord> record = nullptr);

  GrpcClient clone() const { return *this; }

  const rpc::Channel& channel() const { return channel_; }
  // "http://host:port".
  const std::string& origin() const { return origin_; }
  // Present on the clients of an authenticated channel; without it no call carries "channel-id".
  const std::shared_ptr<const ChannelRecord>& channel_record() const { return record_; }

  // Largest received message in bytes; unset: 4 MiB.
  std::optional<std::size_t> decode_limit;
  // Largest sent message in bytes; unset: what the frame's length field can carry.
  std::optional<std::size_t> encode_limit;

 private:
  rpc::Channel channel_;
  std::string origin_;
  std::shared_ptr<const ChannelRecord> record_;
};

// Adds the metadata entry "channel-id" with the record's channel id to the outgoing request. An id
// holding a byte below 0x20 other than tab, or 0x7f, is refused with INTERNAL "invalid channel-id".
grpc::Status channel_id_interceptor(const ChannelRecord& record, rpc::CallOptions& request);

// Runs the channel's interceptor on the outgoing request of one call attempt and returns the
// request to send, or the status that ends the call before anything is sent.
std::expected<rpc::CallOptions, grpc::Status> intercepted_call(rpc::CallOptions request,
                                                               const ChannelRecord& record);

namespace internal {

// The request of `method` as it leaves: the interceptor run when the method carries the channel id.
std::expected<rpc::CallOptions, grpc::Status> prepare(const GrpcClient& client, const Method& method,
                                                      rpc::CallOptions options);
// The message encoded into one buffer, or RESOURCE_EXHAUSTED above the client's encode limit.
std::expected<grpc::ByteBuffer, grpc::Status> encode(const GrpcClient& client,
                                                     const google::protobuf::MessageLite& message);
// A transport or server status as the stub's caller sees it (the received-size failure of gRPC
// becomes OUT_OF_RANGE).
grpc::Status caller_status(grpc::Status status);
// A unary call's outcome, decoded into `response`.
rt::Task<grpc::Status> unary(GrpcClient client, const Method& method,
                             std::expected<grpc::ByteBuffer, grpc::Status> request, rpc::CallOptions options,
                             google::protobuf::Message& response);

// The untyped core of a response stream.
class StreamCore {
 public:
  StreamCore(std::optional<rpc::Stream> stream, const GrpcClient& client, std::optional<grpc::Status> ended);
  std::expected<grpc::ByteBuffer, grpc::Status> encode(const google::protobuf::MessageLite& message) const;
  // The next message decoded into `out`: true when one was read, false at the end of the stream
  // (status OK: ended cleanly); a failure gives its status and ends the stream.
  rt::Task<std::expected<bool, grpc::Status>> next(google::protobuf::Message& out);
  rt::Task<bool> write(std::expected<grpc::ByteBuffer, grpc::Status> message);
  rt::Task<bool> close();
  void cancel();
  // The stream's final status once `next` has reported its end.
  const std::optional<grpc::Status>& ended() const { return ended_; }

 private:
  std::optional<rpc::Stream> stream_;
  std::size_t decode_limit_;
  std::optional<std::size_t> encode_limit_;
  std::optional<grpc::Status> ended_;
};

// Opens a stream call: starts it (with its one request for a server stream), sends the first
// requests of a bidirectional stream, and waits for the response headers.
rt::Task<std::expected<StreamCore, grpc::Status>> open_stream(
    GrpcClient client, const Method& method, std::optional<grpc::ByteBuffer> server_stream_request,
    std::vector<grpc::ByteBuffer> first_requests, rpc::CallOptions options);

}  // namespace internal

// The responses of a server stream or of a bidirectional stream, decoded one by one.
//
// Dropping the stream before it has ended cancels the call and discards what was not read.
template <typename Response>
class ResponseStream {
 public:
  explicit ResponseStream(internal::StreamCore core) : core_(std::move(core)) {}

  // The next message; nothing when the stream ended with status OK; the status when it ended
  // otherwise (a message that does not decode ends it with INTERNAL). Once ended, every call gives
  // the same end.
  rt::Task<std::expected<std::optional<Response>, grpc::Status>> next() {
    Response message;
    auto got = co_await core_.next(message);
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (!*got) co_return std::optional<Response>();
    co_return std::optional<Response>(std::move(message));
  }

  // Cancels the call; the stream then ends with CANCELLED (thread-safe).
  void cancel() { core_.cancel(); }

 protected:
  internal::StreamCore core_;
};

// A bidirectional stream: the request side is written with `send` and ended with `close`.
template <typename Request, typename Response>
class BidiStream : public ResponseStream<Response> {
 public:
  using ResponseStream<Response>::ResponseStream;

  // Sends one request; false when the stream cannot send any more (it ended or failed; `next`
  // then tells why).
  rt::Task<bool> send(const Request& request) { return this->core_.write(this->core_.encode(request)); }
  // Ends the request side; the responses go on until the server ends the call.
  rt::Task<bool> close() { return this->core_.close(); }
};

template <typename Response, typename Request>
rt::Task<std::expected<Response, grpc::Status>> call_unary(const GrpcClient& client, const Method& method,
                                                           const Request& request, rpc::CallOptions options) {
  // Encoded before the first suspension, so the caller's request need not outlive the call.
  auto encoded = internal::encode(client, request);
  return [](GrpcClient client, const Method& method, std::expected<grpc::ByteBuffer, grpc::Status> encoded,
            rpc::CallOptions options) -> rt::Task<std::expected<Response, grpc::Status>> {
    Response response;
    grpc::Status status =
        co_await internal::unary(std::move(client), method, std::move(encoded), std::move(options), response);
    if (!status.ok()) co_return std::unexpected(std::move(status));
    co_return std::move(response);
  }(client.clone(), method, std::move(encoded), std::move(options));
}

template <typename Response, typename Request>
rt::Task<std::expected<ResponseStream<Response>, grpc::Status>> open_server_stream(const GrpcClient& client,
                                                                                   const Method& method,
                                                                                   const Request& request,
                                                                                   rpc::CallOptions options) {
  auto encoded = internal::encode(client, request);
  return [](GrpcClient client, const Method& method, std::expected<grpc::ByteBuffer, grpc::Status> encoded,
            rpc::CallOptions options) -> rt::Task<std::expected<ResponseStream<Response>, grpc::Status>> {
    if (!encoded) co_return std::unexpected(std::move(encoded.error()));
    auto core = co_await internal::open_stream(std::move(client), method, std::move(*encoded), {},
                                               std::move(options));
    if (!core) co_return std::unexpected(std::move(core.error()));
    co_return ResponseStream<Response>(std::move(*core));
  }(client.clone(), method, std::move(encoded), std::move(options));
}

template <typename Request, typename Response>
rt::Task<std::expected<BidiStream<Request, Response>, grpc::Status>> open_bidi_stream(
    const GrpcClient& client, const Method& method, const std::vector<Request>& first_requests,
    rpc::CallOptions options) {
  std::vector<grpc::ByteBuffer> encoded;
  std::optional<grpc::Status> failed;
  for (const auto& request : first_requests) {
    auto e = internal::encode(client, request);
    if (!e) {
      failed = std::move(e.error());
      break;
    }
    encoded.push_back(std::move(*e));
  }
  return
      [](GrpcClient client, const Method& method, std::vector<grpc::ByteBuffer> encoded,
         std::optional<grpc::Status> failed,
         rpc::CallOptions options) -> rt::Task<std::expected<BidiStream<Request, Response>, grpc::Status>> {
        if (failed) co_return std::unexpected(std::move(*failed));
        auto core = co_await internal::open_stream(std::move(client), method, std::nullopt,
                                                   std::move(encoded), std::move(options));
        if (!core) co_return std::unexpected(std::move(core.error()));
        co_return BidiStream<Request, Response>(std::move(*core));
      }(client.clone(), method, std::move(encoded), std::move(failed), std::move(options));
}

}  // namespace zembrix_sdk::generated
