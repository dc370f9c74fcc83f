#pragma once

// Unary calls on an authenticated Master channel, shared by the master-facing clients of this
// folder: the call goes through the service stubs (which add the channel's "channel-id" and
// validate the response), and a failed status becomes its `SdkError`.

#include <memory>
#include <utility>

#include "client/master.h"
#include "error.h"
#include "generated/grpc_client.h"
#include "rt/runtime.h"

namespace zembrix_sdk::client::call_internal {

template <typename Resp, typename Req>
rt::Task<Result<Resp>> unary(std::shared_ptr<const master::MasterChannel> channel,
                             const generated::Method& method, Req request) {
  auto reply = co_await generated::call_unary<Resp>(channel->client, method, request, rpc::CallOptions{});
  if (!reply) co_return std::unexpected(SdkError::from_status(reply.error()));
  co_return std::move(*reply);
}

}  // namespace zembrix_sdk::client::call_internal
