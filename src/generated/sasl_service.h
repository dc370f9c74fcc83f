#pragma once

// Stub of the SASL authentication service of Masters and Workers.

#include <expected>
#include <vector>

#include "com/vantel/lum/zembrix/grpc/sasl.pb.h"
#include "generated/grpc_client.h"
#include "generated/methods.h"

namespace zembrix_sdk::generated {

namespace sasl_pb = ::com::vantel::lum::zembrix::grpc::sasl;

// SaslAuthenticationService (Masters and Workers). Its call carries no channel id: the id travels
// inside the first message.
class SaslAuthenticationServiceClient {
 public:
  explicit SaslAuthenticationServiceClient(GrpcClient client) : client_(std::move(client)) {}
  // A copy sharing the channel; costs no I/O.
  SaslAuthenticationServiceClient clone() const { return SaslAuthenticationServiceClient(client_.clone()); }
  const GrpcClient& grpc_client() const { return client_; }

  // Opens the authentication stream: sends `first_requests`, then waits for the response headers.
  rt::Task<std::expected<BidiStream<sasl_pb::SaslMessage, sasl_pb::SaslMessage>, grpc::Status>> authenticate(
      std::vector<sasl_pb::SaslMessage> first_requests, rpc::CallOptions options = {}) const {
    return open_bidi_stream<sasl_pb::SaslMessage, sasl_pb::SaslMessage>(client_, methods::kAuthenticate,
                                                                        first_requests, std::move(options));
  }

 private:
  GrpcClient client_;
};

}  // namespace zembrix_sdk::generated
