/*
 * Tests the authenticator against an in-process fake Master group: first a pure check of the PLAIN
 * bytes and the client tag, then fixture tests that connect a fresh channel to the first Master,
 * run an exchange, and inspect what the fake recorded on the authenticate path and what the debug
 * log captured. Tests that need a SASL mode other than the fake's default set it first, so that it
 * applies to the exchanges that follow.
 */
#include "auth/authenticator.h"

#include <gtest/gtest.h>

#include <chrono>

#include "cluster/fake_master.h"
#include "com/vantel/lum/zembrix/grpc/sasl.pb.h"
#include "logging/logging.h"
#include "rpc/channel.h"
#include "rt/runtime.h"

namespace zembrix_sdk::auth::authenticator {
namespace {

using namespace std::chrono_literals;
using ::com::vantel::lum::zembrix::grpc::sasl::SaslMessage;
using testing::MasterGroup;
using testing::SaslMode;

TEST(Authenticator, PlainBytesAndClientTag) {
  Authenticator a = Authenticator::make(AuthType::Simple, "alice");
  // Built with explicit lengths because the bytes hold NUL: an empty authorization id, NUL, alice
  // (5), NUL and the 10-byte password make 17; with bob in front it is 20.
  std::string expected("\0alice\0blankEntry", 17);
  EXPECT_EQ(a.plain_bytes(), expected);
  a.authorization_id = "bob";
  EXPECT_EQ(a.plain_bytes(), std::string("bob\0alice\0blankEntry", 20));
  EXPECT_EQ(a.timeout, 30s);

  std::string tag = client_tag("0123abcd-0000-4000-8000-000000000000");
  // Twelve characters of prefix and the first 8 of the channel id give 20.
  EXPECT_EQ(tag.size(), 20u);
  EXPECT_EQ(tag, std::string(kClientTagPrefix) + "0123abcd");
  EXPECT_EQ(kClientTagPrefix.size(), 12u);
}

class AuthenticatorTest : public ::testing::Test {
 protected:
  rpc::Channel connect() {
    auto channel = runtime.block_on(rpc::connect_channel(masters.address(0)));
    EXPECT_TRUE(channel.has_value());
    return *channel;
  }
  Result<AuthenticatedChannel> run(const Authenticator& a) {
    return runtime.block_on(a.authenticate(connect()));
  }
  // Flattens, in order, the requests of every authenticate call recorded on the first server since
  // the fixture started, parsing each into a SaslMessage.
  std::vector<SaslMessage> received() {
    std::vector<SaslMessage> out;
    for (const auto& call : masters.server(0).calls(testing::kAuthenticatePath)) {
      for (const auto& bytes : call.requests) {
        SaslMessage m;
        EXPECT_TRUE(m.ParseFromString(bytes));
        out.push_back(m);
      }
    }
    return out;
  }

  rt::Runtime runtime;
  MasterGroup masters{1};
};

TEST_F(AuthenticatorTest, SpawnedExchangeHoldsItsOwnSettings) {
  // The settings go before the task first runs (the sanitizers see a dangling reference).
  for (AuthType type : {AuthType::Simple, AuthType::NoSasl}) {
    auto settings = std::make_unique<Authenticator>(Authenticator::make(type, "alice"));
    auto exchange = settings->authenticate(connect());
    // Only a task that holds its own copy of the settings can still succeed after this reset.
    settings.reset();
    auto done = runtime.spawn(std::move(exchange)).join_blocking();
    ASSERT_TRUE(done && *done) << (done ? done->error().to_string() : "aborted");
    EXPECT_EQ((*done)->stream != nullptr, type == AuthType::Simple);
  }
  // NoSasl sends nothing, so across both loop passes the fake recorded just the opening message of
  // the Simple exchange.
  auto messages = received();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].message(), std::string("\0alice\0blankEntry", 17));
}

TEST_F(AuthenticatorTest, NoSaslSendsNothingAndStillMakesAChannelId) {
  logging::ScopedCapture capture("zembrix_sdk::auth=debug");
  auto result = run(Authenticator::make(AuthType::NoSasl, "alice"));
  ASSERT_TRUE(result) << result.error();
  // 36 is the length of a UUID in text form, hyphens included.
  EXPECT_EQ(result->channel_id.size(), 36u);
  EXPECT_EQ(result->stream, nullptr);
  EXPECT_TRUE(masters.server(0).calls(testing::kAuthenticatePath).empty());
  auto events = capture.find("skipping SASL authentication");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("auth_type"), "NOSASL");
}

TEST_F(AuthenticatorTest, FirstMessageCarriesPlainBytesChannelIdSchemeAndTag) {
  logging::ScopedCapture capture("zembrix_sdk::auth=debug");
  auto result = run(Authenticator::make(AuthType::Simple, "alice"));
  ASSERT_TRUE(result) << result.error();
  ASSERT_NE(result->stream, nullptr) << "the stream stays open with the channel";
  auto messages = received();
  ASSERT_EQ(messages.size(), 1u);
  const SaslMessage& first = messages[0];
  EXPECT_TRUE(first.has_message_type());
  EXPECT_EQ(first.message_type(), 0);
  EXPECT_EQ(first.message(), std::string("\0alice\0blankEntry", 17));
  EXPECT_EQ(first.client_id(), result->channel_id);
  EXPECT_EQ(first.authentication_scheme(), 1);
  EXPECT_EQ(first.channel_ref(), client_tag(result->channel_id));
  // The fake Master records the channel ids it authenticated; finding this one shows the id sent
  // as client_id is the one returned.
  EXPECT_TRUE(masters.master(0).authenticated_channels().contains(result->channel_id));
  EXPECT_TRUE(capture.contains("starting SASL PLAIN authentication"));
  auto done = capture.find("SASL PLAIN authentication succeeded");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].field("channel_id"), result->channel_id);
}

TEST_F(AuthenticatorTest, EveryChallengeIsAnsweredWithThePlainBytesOnly) {
  masters.set_sasl_mode(SaslMode::Accept, 2);
  auto result = run(Authenticator::make(AuthType::Simple, "alice"));
  ASSERT_TRUE(result) << result.error();
  auto messages = received();
  // Three requests: the opening message and one answer for each of the two challenges the fake
  // sends before SUCCESS.
  ASSERT_EQ(messages.size(), 3u);
  for (std::size_t i = 1; i < messages.size(); ++i) {
    // Answers carry only the type and the PLAIN bytes; the client id, scheme and tag belong to the
    // opening message alone.
    EXPECT_EQ(messages[i].message_type(), 0);
    EXPECT_EQ(messages[i].message(), std::string("\0alice\0blankEntry", 17));
    EXPECT_FALSE(messages[i].has_client_id());
    EXPECT_FALSE(messages[i].has_authentication_scheme());
    EXPECT_FALSE(messages[i].has_channel_ref());
  }
}

TEST_F(AuthenticatorTest, FailuresHaveTheirKindsAndTexts) {
  // A limit is shown truncated to whole milliseconds. Only "no headers" needs nothing to happen
  // before its limit runs out; the others need an answer of the Master within theirs (its
  // refusal, its end, the headers before its silence), which can take a second or more on a
  // loaded machine.
  struct Case {
    const char* name;
    SaslMode mode;
    // Set as the authenticator's timeout; the extra 900 µs of two cases is cut off in the texts,
    // where 300.9 ms reads 300ms and 5.0009 s reads 5000ms.
    std::chrono::nanoseconds limit;
    SdkError::Kind kind;
    std::string message;  // a prefix
  } cases[] = {
      {"rejected", SaslMode::Reject, 5s, SdkError::Kind::Grpc, "SASL authentication "},
      {"closed early", SaslMode::CloseEarly, 5s, SdkError::Kind::Internal,
       "SASL authentication stream closed unexpectedly without receiving SUCCESS"},
      {"no headers", SaslMode::HangBeforeHeaders, 300ms + 900us, SdkError::Kind::Internal,
       "SASL authentication timed out (300ms)"},
      {"silent after a challenge", SaslMode::HangAfterChallenge, 5s + 900us, SdkError::Kind::Internal,
       "timed out waiting for SASL authentication response (5000ms)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    masters.set_sasl_mode(c.mode);
    Authenticator a = Authenticator::make(AuthType::Simple, "alice");
    a.timeout = c.limit;
    rpc::Channel channel = connect();
    auto start = std::chrono::steady_clock::now();
    auto result = runtime.block_on(a.authenticate(std::move(channel)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind) << result.error();
    // Only a prefix is compared, since the text of the rejected case goes on with the server's
    // status.
    EXPECT_TRUE(result.error().message().starts_with(c.message)) << result.error();
    // At most the opening and the exchange, each within the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2 * c.limit + 5s) << "bounded by the time limit";
  }
}

TEST_F(AuthenticatorTest, RejectionKeepsTheServersStatus) {
  masters.set_sasl_mode(SaslMode::Reject);
  auto result = run(Authenticator::make(AuthType::Simple, "alice"));
  ASSERT_FALSE(result);
  ASSERT_NE(result.error().status(), nullptr);
  // The Grpc error keeps the server's status, here Unauthenticated, instead of becoming an
  // authentication-failed kind.
  EXPECT_EQ(result.error().status()->code, StatusCode::Unauthenticated);
  EXPECT_NE(result.error().kind(), SdkError::Kind::AuthenticationFailed)
      << "the exchange never yields an authentication-failed error";
}

}  // namespace
}  // namespace zembrix_sdk::auth::authenticator
