#pragma once

// Unary calls on an authenticated Master channel, shared by the master-facing clients of this
// folder: the request carries the channel's "channel-id", a failed status becomes its `SdkError`,
// and the response passes the response validator.

#include <google/protobuf/message.h>
#include <grpcpp/support/byte_buffer.h>

#include <memory>
#include <string>

#include "client/master.h"
#include "error.h"
#include "generated/decode.h"
#include "rpc/call.h"
#include "rt/runtime.h"

namespace zembrix_sdk::client::call_internal {

inline grpc::ByteBuffer encode(const google::protobuf::Message& message) {
  std::string bytes = message.SerializeAsString();
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

inline rpc::CallOptions call_options(const master::MasterChannel& channel) {
  rpc::CallOptions options;
  options.metadata.emplace_back("channel-id", channel.channel_id);
  return options;
}

inline SdkError missing_response() {
  return SdkError::from_status(grpc::Status(grpc::StatusCode::INTERNAL, "Missing response message."));
}

template <typename Resp, typename Req>
rt::Task<Result<Resp>> unary(std::shared_ptr<const master::MasterChannel> channel, std::string method, Req request) {
  auto reply = co_await rpc::unary_call(channel->channel, std::move(method), encode(request), call_options(*channel));
  if (!reply.status.ok()) co_return std::unexpected(SdkError::from_status(reply.status));
  if (!reply.response) co_return std::unexpected(missing_response());
  Resp response;
  if (auto decoded = generated::decode_message(*reply.response, response); !decoded.ok()) {
    co_return std::unexpected(SdkError::from_status(decoded));
  }
  co_return response;
}

}  // namespace zembrix_sdk::client::call_internal
