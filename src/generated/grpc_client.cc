/*
 * Runs the calls under the service stubs. Each call first goes through prepare, which runs the
 * channel-id interceptor only for a marked method on a client that holds a channel record.
 * Requests are encoded into one slice of their exact size and checked against the encode limit. A
 * unary call sends, passes any failure through caller_status so gRPC's received-size error becomes
 * OUT_OF_RANGE, and decodes the reply under the client's decode limit. A stream call goes through
 * open_stream, which yields a StreamCore that keeps the stream, both limits and, in ended_, the
 * first end it meets, which every later read repeats.
 */
#include "generated/grpc_client.h"

#include <grpc/slice.h>

#include <limits>

namespace zembrix_sdk::generated {

// origin_ reads channel_ after the move, which works because channel_ is declared before origin_
// and so is initialised first.
GrpcClient::GrpcClient(rpc::Channel channel, std::shared_ptr<const ChannelRecord> record)
    : channel_(std::move(channel)), origin_("http://" + channel_.target()), record_(std::move(record)) {}

grpc::Status channel_id_interceptor(const ChannelRecord& record, rpc::CallOptions& request) {
  // The whole id is checked before any metadata is added, so a refused id leaves `request`
  // untouched; bytes 0x80 and above pass, since `c` is unsigned.
  for (unsigned char c : record.channel_id) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return grpc::Status(grpc::StatusCode::INTERNAL, "invalid channel-id");
    }
  }
  request.metadata.emplace_back("channel-id", record.channel_id);
  return grpc::Status::OK;
}

std::expected<rpc::CallOptions, grpc::Status> intercepted_call(rpc::CallOptions request,
                                                               const ChannelRecord& record) {
  grpc::Status status = channel_id_interceptor(record, request);
  // On refusal the caller gets only the status and no options, so nothing can be sent with the bad
  // id.
  if (!status.ok()) return std::unexpected(std::move(status));
  return request;
}

namespace internal {
namespace {

// What the frame's four-byte length field can carry.
constexpr std::size_t kMaxFrameLength = std::numeric_limits<std::uint32_t>::max();

// gRPC's own text for a received message above the channel's limit.
constexpr std::string_view kReceivedTooLarge = "Received message larger than max";

std::size_t decode_limit_of(const GrpcClient& client) {
  return client.decode_limit.value_or(kMaxReceivedMessageBytes);
}

}  // namespace

std::expected<rpc::CallOptions, grpc::Status> prepare(const GrpcClient& client, const Method& method,
                                                      rpc::CallOptions options) {
  // Unmarked methods, and clients without a record, get their options back unchanged and skip the
  // id check entirely.
  if (!method.carries_channel_id || !client.channel_record()) return options;
  return intercepted_call(std::move(options), *client.channel_record());
}

std::expected<grpc::ByteBuffer, grpc::Status> encode_with_limit(
    std::optional<std::size_t> limit, const google::protobuf::MessageLite& message) {
  const std::size_t size = message.ByteSizeLong();
  // The limit is inclusive: with a limit of 10, a 10-byte message is sent and an 11-byte one fails
  // with "request message of 11 bytes is too large".
  if (size > limit.value_or(kMaxFrameLength)) {
    return std::unexpected(
        grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                     "request message of " + std::to_string(size) + " bytes is too large"));
  }
  // Encoded straight into the one slice that gRPC sends, at its exact length.
  grpc_slice raw = grpc_slice_malloc(size);
  // Relies on the sizes that ByteSizeLong cached just above, so that call must come first and the
  // message must not change in between.
  message.SerializeWithCachedSizesToArray(GRPC_SLICE_START_PTR(raw));
  // STEAL_REF hands the reference from grpc_slice_malloc to the Slice, which releases it when it
  // goes.
  grpc::Slice slice(raw, grpc::Slice::STEAL_REF);
  return grpc::ByteBuffer(&slice, 1);
}

std::expected<grpc::ByteBuffer, grpc::Status> encode(const GrpcClient& client,
                                                     const google::protobuf::MessageLite& message) {
  return encode_with_limit(client.encode_limit, message);
}

grpc::Status caller_status(grpc::Status status) {
  // Only RESOURCE_EXHAUSTED carrying gRPC's own size text is rewritten, with message and details
  // kept; a RESOURCE_EXHAUSTED with any other text passes through as is.
  if (status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED &&
      status.error_message().starts_with(kReceivedTooLarge)) {
    return grpc::Status(grpc::StatusCode::OUT_OF_RANGE, status.error_message(), status.error_details());
  }
  return status;
}

rt::Task<grpc::Status> unary(GrpcClient client, const Method& method,
                             std::expected<grpc::ByteBuffer, grpc::Status> request, rpc::CallOptions options,
                             google::protobuf::Message& response) {
  auto prepared = prepare(client, method, std::move(options));
  // The interceptor's refusal is checked before an encode failure, so a bad channel id is the
  // reported status when both occur; either way nothing is sent.
  if (!prepared) co_return prepared.error();
  if (!request) co_return request.error();
  rpc::UnaryResult result = co_await rpc::unary_call(client.channel(), std::string(method.path),
                                                     std::move(*request), std::move(*prepared));
  if (!result.status.ok()) co_return caller_status(std::move(result.status));
  if (!result.response) co_return grpc::Status(grpc::StatusCode::INTERNAL, "Missing response message.");
  co_return decode_message(*result.response, response, decode_limit_of(client));
}

// The decode limit is resolved to its default here, while the encode limit stays optional so that
// encode_with_limit applies the frame maximum.
StreamCore::StreamCore(std::optional<rpc::Stream> stream, const GrpcClient& client,
                       std::optional<grpc::Status> ended)
    : stream_(std::move(stream)),
      decode_limit_(decode_limit_of(client)),
      encode_limit_(client.encode_limit),
      ended_(std::move(ended)) {}

std::expected<grpc::ByteBuffer, grpc::Status> StreamCore::encode(
    const google::protobuf::MessageLite& message) const {
  return encode_with_limit(encode_limit_, message);
}

rt::Task<std::expected<bool, grpc::Status>> StreamCore::next(google::protobuf::Message& out) {
  // Once ended_ is set nothing is read again and the stored end is repeated; open_stream builds a
  // core without a stream only with ended_ already set, so stream_ is dereferenced only while
  // present.
  if (!ended_) {
    std::optional<grpc::ByteBuffer> message = co_await stream_->read();
    if (message) {
      grpc::Status decoded = decode_message(*message, out, decode_limit_);
      if (decoded.ok()) co_return true;
      // The stream ends here: the rest of the call is of no use to the caller.
      stream_->cancel();
      co_await stream_->finish();
      // The decode status is kept, not the CANCELLED that finish reports after the cancel.
      ended_ = std::move(decoded);
    } else {
      ended_ = caller_status(co_await stream_->finish());
    }
  }
  if (ended_->ok()) co_return false;
  co_return std::unexpected(*ended_);
}

rt::Task<bool> StreamCore::write(std::expected<grpc::ByteBuffer, grpc::Status> message) {
  if (ended_ || !stream_) co_return false;
  if (!message) {
    // A request that cannot be framed fails the call.
    stream_->cancel();
    co_await stream_->finish();
    // The encode failure becomes the stream's end, so the next read reports it.
    ended_ = std::move(message.error());
    co_return false;
  }
  co_return co_await stream_->write(std::move(*message));
}

rt::Task<bool> StreamCore::close() {
  if (ended_ || !stream_) co_return false;
  co_return co_await stream_->writes_done();
}

// Leaves ended_ alone: the end arrives later through next, from finish.
void StreamCore::cancel() {
  if (stream_) stream_->cancel();
}

rt::Task<std::expected<StreamCore, grpc::Status>> open_stream(
    GrpcClient client, const Method& method, std::optional<grpc::ByteBuffer> server_stream_request,
    std::vector<grpc::ByteBuffer> first_requests, rpc::CallOptions options) {
  auto prepared = prepare(client, method, std::move(options));
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  std::string path(method.path);
  // A present server_stream_request chooses a server stream, started with that request; otherwise
  // the call is a bidirectional stream.
  rpc::Stream stream = server_stream_request
                           ? rpc::open_server_stream(client.channel(), std::move(path),
                                                     std::move(*server_stream_request), std::move(*prepared))
                           : rpc::open_bidi_stream(client.channel(), std::move(path), std::move(*prepared));
  // The first requests go out before the headers are awaited: a server may hold its headers back
  // until it has seen a request.
  for (auto& request : first_requests) {
    // Writing stops at the first refused write; the reason surfaces through headers and finish
    // below.
    if (!co_await stream.write(std::move(request))) break;
  }
  if (!co_await stream.headers()) {
    // Ended without headers (a trailers-only answer): a failure, or a stream without messages.
    grpc::Status status = caller_status(co_await stream.finish());
    if (!status.ok()) co_return std::unexpected(std::move(status));
    // A trailers-only OK becomes a core with no stream that has already ended with OK, so its
    // first next reports a clean end.
    co_return StreamCore(std::nullopt, client, grpc::Status::OK);
  }
  co_return StreamCore(std::move(stream), client, std::nullopt);
}

}  // namespace internal
}  // namespace zembrix_sdk::generated
