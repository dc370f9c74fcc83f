#pragma once

// Authentication of a freshly connected Master or Worker channel.
//
// Every channel is authenticated once, before any other call travels on it. With `Simple` the
// client runs a SASL PLAIN exchange over the `authenticate` stream; with `NoSasl` it skips it.
// Either way the channel gets a new channel id (a random UUID as text) that every later call on
// the channel carries as the request metadata "channel-id".

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config.h"
#include "error.h"
#include "rpc/channel.h"
#include "rt/runtime.h"

namespace zembrix_sdk::auth::authenticator {

// The password of every exchange; the servers check only the user name.
inline constexpr std::string_view kPassword = "blankEntry";
// The first 12 characters of `channel_ref`: names this client library to the servers.
inline constexpr std::string_view kClientTagPrefix = "zembrix-cpp-";

// The still-open authentication stream of one channel. It is never read again after the
// exchange; holding it keeps the stream open, and releasing the last holder ends it.
class SaslStream {
 public:
  virtual ~SaslStream() = default;
};

// What a successful authentication returns. Service clients are built on `channel` with the
// interceptor holding `channel_id`; their holders keep `stream` as long as they use the channel.
struct AuthenticatedChannel {
  std::shared_ptr<SaslStream> stream;  // null after NoSasl
  rpc::Channel channel;
  std::string channel_id;
};

// The settings of one authentication.
struct Authenticator {
  std::string username;
  std::string password{kPassword};
  std::optional<std::string> authorization_id;
  // Bounds, separately, the opening of the stream and the wait for SUCCESS after it opened.
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
  AuthType auth_type = AuthType::Simple;

  // The fixed password and a 30 s time limit.
  static Authenticator make(AuthType type, std::string username,
                            std::optional<std::string> authorization_id = {});
  // What every channel of the library uses: the configured user name and authentication type,
  // no authorization id, and the configured SASL time limit.
  static Authenticator from_config(const ZembrixConfig& config);

  // Authenticates `channel` (already connected) as `auth_type` says. Errors are the exchange's
  // own (`SdkError::Internal` or `SdkError::Grpc` with the texts of the failure table); the
  // exchange never yields `SdkError::AuthenticationFailed`. Dropping the operation abandons the
  // exchange and releases the stream. The task holds its own copy of these settings, so this
  // record need not outlive it.
  rt::Task<Result<AuthenticatedChannel>> authenticate(rpc::Channel channel) const;

  // NoSasl: a new channel id, nothing sent. Cannot fail.
  AuthenticatedChannel skip_sasl(rpc::Channel channel) const;
  // Simple: the SASL PLAIN exchange; the task holds its own copy of these settings.
  rt::Task<Result<AuthenticatedChannel>> authenticate_sasl_plain(rpc::Channel channel) const;

  // RFC 4616: authorization id, NUL, user name, NUL, password.
  std::string plain_bytes() const;

 private:
  static rt::Task<Result<AuthenticatedChannel>> run(Authenticator settings, rpc::Channel channel);
  static rt::Task<Result<AuthenticatedChannel>> run_sasl_plain(Authenticator settings, rpc::Channel channel);
};

// `kClientTagPrefix` followed by the first 8 characters of the channel id.
std::string client_tag(std::string_view channel_id);

}  // namespace zembrix_sdk::auth::authenticator
