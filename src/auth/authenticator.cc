#include "auth/authenticator.h"

// g++ 12 misreads the recycling allocator of asio's coroutine frames in this unit as a
// new/delete mismatch; the frames are allocated and freed by the same class operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <utility>

#include "com/vantel/lum/zembrix/grpc/sasl.pb.h"
#include "generated/sasl_service.h"
#include "logging/logging.h"
#include "rt/time.h"
#include "uuid.h"

namespace zembrix_sdk::auth::authenticator {
namespace {

using ::com::vantel::lum::zembrix::grpc::sasl::SaslMessage;

constexpr std::string_view kTarget = "zembrix_sdk::auth::authenticator";
constexpr std::int32_t kClientMessage = 0;
constexpr std::int32_t kSuccess = 1;
constexpr std::int32_t kSimpleScheme = 1;

// Whole milliseconds, truncated, as the error texts show the limit.
std::int64_t whole_millis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

using SaslBidi = generated::BidiStream<SaslMessage, SaslMessage>;

SdkError rpc_failed(std::string_view what, const grpc::Status& status) {
  auto rpc_status = RpcStatus::from_grpc(status);
  return SdkError::grpc(fmt::format("{}: {}", what, rpc_status.to_string()), std::move(rpc_status));
}

// Answers every message but SUCCESS with the PLAIN bytes again, until SUCCESS arrives.
rt::Task<Result<void>> run_exchange(SaslBidi& stream, const std::string& plain) {
  for (;;) {
    auto received = co_await stream.next();
    if (!received)
      co_return std::unexpected(rpc_failed("SASL authentication response error", received.error()));
    if (!*received) {
      co_return std::unexpected(
          SdkError::internal("SASL authentication stream closed unexpectedly without receiving SUCCESS"));
    }
    const SaslMessage& message = **received;
    if (message.has_message_type() && message.message_type() == kSuccess) co_return Result<void>{};
    SaslMessage reply;
    reply.set_message_type(kClientMessage);
    reply.set_message(plain);
    if (!co_await stream.send(reply)) {
      co_return std::unexpected(SdkError::internal("failed to send SASL response message"));
    }
  }
}

// Opens the stream with its first message and waits for the response headers. (The stream sits
// in an optional so that the outcome can cross the runtime's time limit.)
rt::Task<std::expected<std::optional<SaslBidi>, grpc::Status>> open_exchange(rpc::Channel channel,
                                                                             SaslMessage first) {
  generated::SaslAuthenticationServiceClient client{generated::GrpcClient(std::move(channel))};
  std::vector<SaslMessage> first_requests;
  first_requests.push_back(std::move(first));
  auto opening = client.authenticate(std::move(first_requests));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return std::optional<SaslBidi>(std::move(*opened));
}

class StreamHolder final : public SaslStream {
 public:
  explicit StreamHolder(SaslBidi stream) : stream_(std::move(stream)) {}

 private:
  SaslBidi stream_;
};

}  // namespace

std::string client_tag(std::string_view channel_id) {
  return std::string(kClientTagPrefix) + std::string(channel_id.substr(0, 8));
}

Authenticator Authenticator::make(AuthType type, std::string username,
                                  std::optional<std::string> authorization_id) {
  Authenticator a;
  a.auth_type = type;
  a.username = std::move(username);
  a.authorization_id = std::move(authorization_id);
  return a;
}

Authenticator Authenticator::from_config(const ZembrixConfig& config) {
  Authenticator a = make(config.auth_type, config.auth_username);
  a.timeout = rt::saturating_duration_cast<std::chrono::nanoseconds>(config.auth_timeout);
  return a;
}

std::string Authenticator::plain_bytes() const {
  std::string bytes = authorization_id.value_or("");
  bytes.push_back('\0');
  bytes.append(username);
  bytes.push_back('\0');
  bytes.append(password);
  return bytes;
}

rt::Task<Result<AuthenticatedChannel>> Authenticator::authenticate(rpc::Channel channel) const {
  return run(*this, std::move(channel));
}

rt::Task<Result<AuthenticatedChannel>> Authenticator::run(Authenticator settings, rpc::Channel channel) {
  if (settings.auth_type == AuthType::NoSasl) co_return settings.skip_sasl(std::move(channel));
  co_return co_await run_sasl_plain(std::move(settings), std::move(channel));
}

AuthenticatedChannel Authenticator::skip_sasl(rpc::Channel channel) const {
  ZMX_DEBUG(kTarget, "skipping SASL authentication", {"auth_type", "NOSASL"});
  return AuthenticatedChannel{nullptr, std::move(channel), Uuid::random_v4().to_string()};
}

rt::Task<Result<AuthenticatedChannel>> Authenticator::authenticate_sasl_plain(rpc::Channel channel) const {
  return run_sasl_plain(*this, std::move(channel));
}

rt::Task<Result<AuthenticatedChannel>> Authenticator::run_sasl_plain(Authenticator settings,
                                                                     rpc::Channel channel) {
  const std::string channel_id = Uuid::random_v4().to_string();
  ZMX_DEBUG(kTarget, "starting SASL PLAIN authentication", {"auth_type", "SIMPLE"},
            {"username", settings.username}, {"channel_id", channel_id});
  const std::string plain = settings.plain_bytes();
  const auto timeout = settings.timeout;
  SaslMessage first;
  first.set_message_type(kClientMessage);
  first.set_message(plain);
  first.set_client_id(channel_id);
  first.set_authentication_scheme(kSimpleScheme);
  first.set_channel_ref(client_tag(channel_id));

  const std::int64_t limit_ms = whole_millis(timeout);

  // Opening: the first message handed over and the response headers received, within the limit.
  // The stream carries no metadata of ours: the channel id travels inside the first message. A
  // phase that outlives its limit is cancelled where it waits, which cancels the call.
  auto opening = open_exchange(channel, first);
  auto opened = co_await rt::timeout(timeout, std::move(opening));
  if (!opened) {
    co_return std::unexpected(
        SdkError::internal(fmt::format("SASL authentication timed out ({}ms)", limit_ms)));
  }
  if (!*opened) {
    const grpc::Status& status = opened->error();
    if (status.ok()) {
      co_return std::unexpected(
          SdkError::internal("SASL authentication stream closed unexpectedly without receiving SUCCESS"));
    }
    co_return std::unexpected(rpc_failed("SASL authentication RPC failed", status));
  }
  SaslBidi stream = std::move(***opened);

  // One deadline for the whole exchange, however many challenges the server sends.
  auto exchange = run_exchange(stream, plain);
  auto exchanged = co_await rt::timeout(timeout, std::move(exchange));
  if (!exchanged) {
    co_return std::unexpected(SdkError::internal(
        fmt::format("timed out waiting for SASL authentication response ({}ms)", limit_ms)));
  }
  if (!*exchanged) co_return std::unexpected(std::move(*exchanged).error());

  ZMX_DEBUG(kTarget, "SASL PLAIN authentication succeeded", {"channel_id", channel_id});
  co_return AuthenticatedChannel{std::make_shared<StreamHolder>(std::move(stream)), std::move(channel),
                                 channel_id};
}

}  // namespace zembrix_sdk::auth::authenticator
