#pragma once

// Stub of the Masters' service-version probe.

#include <expected>
#include <vector>

#include "com/vantel/lum/zembrix/grpc/version.pb.h"
#include "generated/grpc_client.h"
#include "generated/methods.h"

namespace zembrix_sdk::generated {

namespace version_pb = ::com::vantel::lum::zembrix::grpc::version;

// ServiceVersionClientService (Masters). Its call carries no channel id.
class ServiceVersionClientServiceClient {
 public:
  explicit ServiceVersionClientServiceClient(GrpcClient client) : client_(std::move(client)) {}
  // A copy sharing the channel; costs no I/O.
  ServiceVersionClientServiceClient clone() const {
    return ServiceVersionClientServiceClient(client_.clone());
  }
  const GrpcClient& grpc_client() const { return client_; }

  rt::Task<std::expected<version_pb::GetServiceVersionPResponse, grpc::Status>> get_service_version(
      const version_pb::GetServiceVersionPRequest& request, rpc::CallOptions options = {}) const {
    return call_unary<version_pb::GetServiceVersionPResponse>(client_, methods::kGetServiceVersion, request,
                                                              std::move(options));
  }

 private:
  GrpcClient client_;
};

}  // namespace zembrix_sdk::generated
