/*
 * Checks the metrics client against a group of two fake Masters, with Master 0 starting as
 * primary. Each test connects through a fresh inquire client using the testing config, captures
 * debug logs and drives the coroutines with `runtime.block_on`. Scripted failures on Master 0's
 * heartbeat and authenticate paths pin down how many calls, reconnects and warnings the retry loop
 * produces. A failover test moves the primary to Master 1 to check that the same report follows
 * it.
 */
#include "client/metrics_master.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "client/master_testing.h"
#include "cluster/fake_master.h"
#include "logging/logging.h"
#include "rt/runtime.h"

namespace zembrix_sdk::client::metrics_master {
namespace {

using namespace std::chrono_literals;
using zembrix_sdk::testing::kAuthenticatePath;
using zembrix_sdk::testing::kMetricsHeartbeatPath;
using zembrix_sdk::testing::MasterGroup;

// Builds a fresh report on each call, so comparisons serialize two separately built messages with
// equal content.
std::vector<ClientMetrics> report() {
  ClientMetrics entry;
  entry.set_source("app-1");
  auto* metric = entry.add_metrics();
  metric->set_instance("Client");
  metric->set_source("app-1");
  metric->set_name("BlocksReadTotal");
  metric->set_value(7.0);
  metric->set_metric_type(1);
  return {entry};
}

class MetricsMasterTest : public ::testing::Test {
 protected:
  MetricsMasterTest() : masters(2) {}

  // On failure this records a non-fatal expectation and returns null, which is why callers follow
  // it with `ASSERT_TRUE`.
  std::shared_ptr<MetricsMasterClient> connect() {
    auto config = client::testing::client_config(masters.addresses());
    auto client = runtime.block_on(
        MetricsMasterClient::connect(config, master_inquire::make_master_inquire_client(config)));
    EXPECT_TRUE(client) << client.error();
    return client ? *client : nullptr;
  }
  std::size_t calls(std::size_t master, const std::string& path) {
    return masters.server(master).calls(path).size();
  }

  // Declared first, so it is constructed before the Masters and the runtime and records every log
  // from the connect onward.
  logging::ScopedCapture capture{"zembrix_sdk=debug"};
  MasterGroup masters;
  rt::Runtime runtime;
};

TEST_F(MetricsMasterTest, ConnectLogsTheMasterAndTheReportArrivesUnchanged) {
  auto client = connect();
  ASSERT_TRUE(client);
  auto connected = capture.find("connected to Zembrix MetricsMaster");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].target, kTarget);
  EXPECT_EQ(connected[0].field("addr"), masters.address(0));
  EXPECT_EQ(connected[0].field("auth_type"), "simple");

  ASSERT_TRUE(runtime.block_on(client->metrics_heartbeat(report())));
  auto received = masters.master(0).heartbeats();
  ASSERT_EQ(received.size(), 1u);
  ASSERT_EQ(received[0].client_metrics_size(), 1);
  // Comparing serialized bytes shows the report reached the Master field for field unchanged.
  EXPECT_EQ(received[0].client_metrics(0).SerializeAsString(), report()[0].SerializeAsString());
  // The call travels on the client's own authenticated channel.
  auto call = masters.server(0).calls(kMetricsHeartbeatPath).back();
  // The heartbeat carries the channel id of the client's own channel, not one from the inquire
  // client.
  EXPECT_EQ(call.metadata.find("channel-id")->second, client->channel()->channel_id);
}

TEST_F(MetricsMasterTest, FailoverIsFollowedByOneReconnectAndTheSameReport) {
  auto client = connect();
  ASSERT_TRUE(client);
  masters.set_primary(1);  // Master 0 answers UNAVAILABLE as a standby from now on
  // Clearing drops the connect's logs, so only the heartbeat's warnings and reconnect are counted
  // below.
  capture.sink().clear();

  ASSERT_TRUE(runtime.block_on(client->metrics_heartbeat(report())));
  // Attempt 0 hits the new standby and fails as retriable; the reconnect then finds Master 1,
  // which takes the one retried call.
  EXPECT_EQ(calls(0, kMetricsHeartbeatPath), 1u);
  EXPECT_EQ(calls(1, kMetricsHeartbeatPath), 1u);
  auto retry = capture.find("retriable error on metrics RPC; will reconnect and retry");
  ASSERT_EQ(retry.size(), 1u);
  EXPECT_EQ(retry[0].level, logging::Level::warn);
  EXPECT_EQ(retry[0].field("op"), "metrics_heartbeat");
  // "attempt" is the loop index plus one, and "max" is the retry limit of 2.
  EXPECT_EQ(retry[0].field("attempt"), "1");
  EXPECT_EQ(retry[0].field("max"), "2");
  auto reconnected = capture.find("reconnected to Zembrix MetricsMaster after failover");
  ASSERT_EQ(reconnected.size(), 1u);
  EXPECT_EQ(reconnected[0].field("addr"), masters.address(1));
  ASSERT_EQ(masters.master(1).heartbeats().size(), 1u);
  EXPECT_EQ(masters.server(0).calls(kMetricsHeartbeatPath)[0].requests,
            masters.server(1).calls(kMetricsHeartbeatPath)[0].requests);
}

// Describes one scripted run against Master 0, which stays primary, so every call and reconnect
// lands there.
struct RetryCase {
  const char* name;
  std::vector<grpc::StatusCode> failures;  // answers of the heartbeat calls, in order
  int reconnect_failures;                  // reconnects whose authentication is refused
  // Heartbeat calls that reached Master 0, counting failed ones too.
  std::size_t calls;
  // Counted as authenticate calls, so refused reconnects are included.
  std::size_t reconnects;  // new channels authenticated after the connect
  // The "attempt" fields of the retry warnings and of the failed-reconnect warnings, in log order.
  std::vector<std::string> retry_attempts;
  std::vector<std::string> reconnect_attempts;
  bool ok;
  std::string error_prefix = {};
};

class MetricsRetryTest : public MetricsMasterTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(MetricsRetryTest, CallsReconnectsAndWarnings) {
  const RetryCase& c = GetParam();
  auto client = connect();
  ASSERT_TRUE(client);
  // Subtracting the connect's own authentication leaves only the reconnects to count.
  const std::size_t auth_before = calls(0, kAuthenticatePath);
  // Each code fails exactly one upcoming call, so the codes answer the calls in order.
  for (auto code : c.failures) masters.server(0).fail_next(kMetricsHeartbeatPath, 1, code, "scripted");
  if (c.reconnect_failures > 0) {
    masters.server(0).fail_next(kAuthenticatePath, c.reconnect_failures, grpc::StatusCode::UNAVAILABLE);
  }
  capture.sink().clear();

  auto outcome = runtime.block_on(client->metrics_heartbeat(report()));
  EXPECT_EQ(calls(0, kMetricsHeartbeatPath), c.calls);
  EXPECT_EQ(calls(0, kAuthenticatePath) - auth_before, c.reconnects);
  std::vector<std::string> retries, reconnects;
  for (auto& e : capture.find("retriable error on metrics RPC; will reconnect and retry"))
    retries.push_back(*e.field("attempt"));
  for (auto& e : capture.find("metrics master reconnect failed; will retry reconnect on next attempt"))
    reconnects.push_back(*e.field("attempt"));
  EXPECT_EQ(retries, c.retry_attempts);
  EXPECT_EQ(reconnects, c.reconnect_attempts);
  EXPECT_EQ(outcome.has_value(), c.ok);
  if (!outcome) {
    EXPECT_TRUE(outcome.error().to_string().starts_with(c.error_prefix)) << outcome.error();
  }
  // Every call carried the same request.
  auto recorded = masters.server(0).calls(kMetricsHeartbeatPath);
  // Every attempt must resend the identical request, not a rebuilt or emptied one.
  for (const auto& call : recorded) EXPECT_EQ(call.requests, recorded[0].requests);
}

using Code = grpc::StatusCode;
// Trace "aborted_then_one_failed_reconnect": attempt 0 gets ABORTED and logs retry "1"; attempt
// 1's reconnect is refused and logs "2" with no call; attempt 2 reconnects and calls successfully.
// That makes 2 calls and 2 authentications. In "two_failed_reconnects_make_one_call", attempts 1
// and 2 both fail to reconnect, so only one call is made and the result is the Internal reconnect
// error.
INSTANTIATE_TEST_SUITE_P(
    Cases, MetricsRetryTest,
    ::testing::Values(
        RetryCase{"unavailable_then_success", {Code::UNAVAILABLE}, 0, 2, 1, {"1"}, {}, true},
        RetryCase{"permission_denied_is_final",
                  {Code::PERMISSION_DENIED},
                  0,
                  1,
                  0,
                  {},
                  {},
                  false,
                  "permission denied: scripted"},
        RetryCase{"not_found_is_final", {Code::NOT_FOUND}, 0, 1, 0, {}, {}, false, "not found: scripted"},
        RetryCase{"invalid_argument_is_final",
                  {Code::INVALID_ARGUMENT},
                  0,
                  1,
                  0,
                  {},
                  {},
                  false,
                  "invalid argument: scripted"},
        RetryCase{"three_unavailable_make_three_calls",
                  {Code::UNAVAILABLE, Code::UNAVAILABLE, Code::DEADLINE_EXCEEDED},
                  0,
                  3,
                  2,
                  {"1", "2"},
                  {},
                  false,
                  "gRPC error: [Deadline expired before operation could complete] scripted"},
        RetryCase{"aborted_then_one_failed_reconnect", {Code::ABORTED}, 1, 2, 2, {"1"}, {"2"}, true},
        RetryCase{"two_failed_reconnects_make_one_call",
                  {Code::UNAVAILABLE},
                  2,
                  1,
                  2,
                  {"1"},
                  {"2", "3"},
                  false,
                  "internal error: metrics master reconnect failed: "}),
    [](const auto& info) { return std::string(info.param.name); });

// The test expects this address to fail the endpoint check, so a Config error comes back without
// connecting to either Master.
TEST_F(MetricsMasterTest, AnAddressThatIsNoEndpointFailsBeforeAnyNetworkActivity) {
  auto config = client::testing::client_config(masters.addresses());
  auto channel = runtime.block_on(connect_metrics_channel("127.0.0.1:1/x", config));
  ASSERT_FALSE(channel);
  EXPECT_EQ(channel.error().kind(), SdkError::Kind::Config);
  EXPECT_TRUE(channel.error().message().starts_with("invalid metrics master endpoint: ")) << channel.error();
}

}  // namespace
}  // namespace zembrix_sdk::client::metrics_master
