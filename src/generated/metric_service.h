/*
 * Wraps a GrpcClient in a typed stub with one unary method, MetricsHeartbeat, sent through
 * call_unary; the stub holds nothing but the client, so clones share its channel and channel
 * record.
 */
#pragma once

// Stub of the Masters' metrics service.

#include <expected>
#include <vector>

#include "com/vantel/lum/zembrix/grpc/metric.pb.h"
#include "generated/grpc_client.h"
#include "generated/methods.h"

namespace zembrix_sdk::generated {

namespace metric_pb = ::com::vantel::lum::zembrix::grpc::metric;

// MetricsMasterClientService (Masters).
class MetricsMasterClientServiceClient {
 public:
  explicit MetricsMasterClientServiceClient(GrpcClient client) : client_(std::move(client)) {}
  // A copy sharing the channel; costs no I/O.
  MetricsMasterClientServiceClient clone() const { return MetricsMasterClientServiceClient(client_.clone()); }
  const GrpcClient& grpc_client() const { return client_; }

  rt::Task<std::expected<metric_pb::MetricsHeartbeatPResponse, grpc::Status>> metrics_heartbeat(
      const metric_pb::MetricsHeartbeatPRequest& request, rpc::CallOptions options = {}) const {
    // The request is encoded before the task is returned, so it need not outlive the await; the
    // method is marked, so a client with a record sends its channel-id.
    return call_unary<metric_pb::MetricsHeartbeatPResponse>(client_, methods::kMetricsHeartbeat, request,
                                                            std::move(options));
  }

 private:
  GrpcClient client_;
};

}  // namespace zembrix_sdk::generated
