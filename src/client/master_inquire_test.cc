/*
 * Tests the inquire clients against an in-process group of fake Masters and a captured log.
 * PollingTest builds three masters and a polling client with short backoffs, then checks how many
 * probes each server saw and which events discovery and the single-flight gate logged. ProbeGate
 * holds one master's probes so that concurrent callers can be lined up behind a leader before it
 * finishes, and wait_for_events polls the capture until enough followers have logged. The
 * remaining tests cover the single client, probe_master's outcomes, endpoint_error's table and the
 * factory's choice.
 */
#include "client/master_inquire.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cluster/fake_master.h"
#include "logging/logging.h"
#include "rt/runtime.h"

namespace zembrix_sdk::client::master_inquire {
namespace {

using namespace std::chrono_literals;
using zembrix_sdk::testing::kGetServiceVersionPath;
using zembrix_sdk::testing::MasterGroup;
using zembrix_sdk::testing::ServerCall;

// Backoffs of 5ms rising to 20ms keep rounds quick: pauses of 5, 10 and then 20ms, each plus up to
// 10% jitter.
PollingSettings fast_settings() {
  PollingSettings s;
  // Generous limits: a probe held at a gate, or slow on a loaded machine, must not run out.
  s.deadline = 30s;
  s.initial_backoff = 5ms;
  s.max_backoff = 20ms;
  s.probe_timeout = 30s;
  return s;
}

// Holds the probes of one Master until released (or until the client gives up on the call),
// then answers them as a standby.
class ProbeGate {
 public:
  zembrix_sdk::testing::Handler handler() {
    return [this](ServerCall& call) -> grpc::Status {
      call.read();
      std::unique_lock lock(mu_);
      while (!open_ && !call.cancelled()) cv_.wait_for(lock, 10ms);
      // A cancelled call answers Cancelled; otherwise the reply is NotFound, which probe_master
      // reads as a standby.
      if (call.cancelled()) return grpc::Status::CANCELLED;
      return {grpc::StatusCode::NOT_FOUND, "standby"};
    };
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Waits (bounded) until `capture` holds `count` events with `message`.
bool wait_for_events(const logging::ScopedCapture& capture, std::string_view message, std::size_t count) {
  // Polls the capture every millisecond for up to 10 seconds; returning false lets the test fail
  // its assertion instead of hanging.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (capture.find(message).size() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class PollingTest : public ::testing::Test {
 protected:
  std::size_t probes(std::size_t master) {
    return masters.server(master).calls(kGetServiceVersionPath).size();
  }

  std::shared_ptr<PollingMasterInquireClient> client(PollingSettings settings = fast_settings()) {
    return PollingMasterInquireClient::create(masters.addresses(), settings);
  }

  // Debug level for this target records the singleflight and cache events as well as warnings.
  logging::ScopedCapture capture{"zembrix_sdk::client::master_inquire=debug"};
  rt::Runtime runtime;
  // Master 0 starts as primary, as the cache test's first call shows, until set_primary moves it.
  MasterGroup masters{3};
};

TEST_F(PollingTest, SecondOfThreeIsFoundInOneRoundAndTheThirdIsNeverProbed) {
  masters.set_primary(1);
  auto inquire = client();
  auto primary = runtime.block_on(inquire->get_primary_rpc_address());
  ASSERT_TRUE(primary) << primary.error();
  EXPECT_EQ(*primary, masters.address(1));
  // Master 0 answers standby and master 1 primary in round 1, so the round stops before reaching
  // master 2.
  EXPECT_EQ(probes(0), 1u);
  EXPECT_EQ(probes(1), 1u);
  EXPECT_EQ(probes(2), 0u);
  auto found = capture.find("discovered primary master");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].field("attempts"), "1");
  EXPECT_EQ(found[0].level, logging::Level::info);
  EXPECT_EQ(runtime.block_on(inquire->cached_primary()), masters.address(1));

  // The probe carries no channel id: the probe channel is not authenticated.
  auto call = masters.server(1).calls(kGetServiceVersionPath).at(0);
  EXPECT_EQ(call.metadata.count("channel-id"), 0u);
}

TEST_F(PollingTest, AllStandbyFailsAtTheDeadlineWithTheLastRoundsErrors) {
  masters.stop(2);
  // Master 2 is down and not in this client's list, so both listed masters answer standby every
  // round until the 100ms deadline.
  masters.set_primary(2);  // the only primary is down: 0 and 1 answer as standbys
  auto settings = fast_settings();
  settings.deadline = 100ms;
  auto inquire = PollingMasterInquireClient::create({masters.address(0), masters.address(1)}, settings);
  auto start = std::chrono::steady_clock::now();
  auto primary = runtime.block_on(inquire->get_primary_rpc_address());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  ASSERT_FALSE(primary);
  auto rounds = probes(0);
  EXPECT_GE(rounds, 1u);
  // Each round probes both addresses, so both servers see the same count.
  EXPECT_EQ(probes(1), rounds);
  EXPECT_EQ(primary.error().kind(), SdkError::Kind::Internal);
  EXPECT_EQ(primary.error().to_string(),
            fmt::format("internal error: failed to find primary master after {} attempts across 2 addresses. "
                        "Last round errors: [{}: standby; {}: standby]",
                        rounds, masters.address(0), masters.address(1)));
  // Every round ends with a sleep, the last one before the deadline check included, so the number
  // of sleeps equals the number of rounds.
  EXPECT_EQ(capture.find("no primary found this round, sleeping").size(), rounds);
}

TEST_F(PollingTest, UnexpectedStatusEndsTheRound) {
  masters.set_primary(1);
  masters.server(0).fail_next(kGetServiceVersionPath, 1, grpc::StatusCode::PERMISSION_DENIED, "no");
  auto primary = runtime.block_on(client()->get_primary_rpc_address());
  ASSERT_TRUE(primary) << primary.error();
  EXPECT_EQ(*primary, masters.address(1));
  // The single PermissionDenied reply is Unexpected and ends round 1 before master 1 is probed; in
  // round 2 master 0 is standby and master 1 primary, so master 0 sees two probes and attempts is
  // 2.
  EXPECT_EQ(probes(0), 2u);
  EXPECT_EQ(probes(1), 1u) << "not probed in the round that the refusal ended";
  EXPECT_EQ(capture.find("discovered primary master").at(0).field("attempts"), "2");
  auto warned = capture.find("unexpected error pinging master");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("code"), "PermissionDenied");
  EXPECT_EQ(warned[0].field("msg"), "no");
  EXPECT_EQ(warned[0].level, logging::Level::warn);
}

TEST_F(PollingTest, CachedPrimaryIsReprobedAndReplacedWhenStale) {
  auto inquire = client();
  ASSERT_EQ(runtime.block_on(inquire->get_primary_rpc_address()), masters.address(0));
  // The second call re-probes cached master 0 and returns it without touching the gate.
  ASSERT_EQ(runtime.block_on(inquire->get_primary_rpc_address()), masters.address(0));
  EXPECT_TRUE(capture.contains("cached primary still valid"));
  EXPECT_EQ(capture.find("singleflight leader: starting primary poll").size(), 1u)
      << "the gate stays untouched";

  masters.set_primary(2);
  // Cached master 0 now answers standby, so a new discovery probes masters 0, 1 and 2 and caches
  // master 2.
  ASSERT_EQ(runtime.block_on(inquire->get_primary_rpc_address()), masters.address(2));
  EXPECT_TRUE(capture.contains("cached primary stale, re-polling"));

  // After a reset the discovery starts again from the first address.
  runtime.block_on(inquire->reset_primary());
  EXPECT_EQ(runtime.block_on(inquire->cached_primary()), std::nullopt);
  masters.server(0).clear_calls();
  // With the cache empty, discovery starts from master 0 again, which shows as one probe in the
  // cleared call log.
  ASSERT_EQ(runtime.block_on(inquire->get_primary_rpc_address()), masters.address(2));
  EXPECT_EQ(probes(0), 1u);
}

TEST_F(PollingTest, ConcurrentCallersShareOneProbeSequence) {
  masters.set_primary(1);
  ProbeGate gate;
  masters.server(0).set_handler(kGetServiceVersionPath, gate.handler());
  auto inquire = client();
  std::vector<rt::JoinHandle<Result<std::string>>> calls;
  // The first call to find the gate empty leads, and its probe of master 0 waits at the gate.
  for (int i = 0; i < 10; ++i) calls.push_back(runtime.spawn(inquire->get_primary_rpc_address()));
  // Opening only after nine follower events ensures every other call joined the running discovery
  // instead of leading its own.
  ASSERT_TRUE(wait_for_events(capture, "singleflight follower: waiting for in-flight poll", 9));
  gate.open();
  for (auto& call : calls) {
    auto result = call.join_blocking();
    ASSERT_TRUE(result);
    ASSERT_TRUE(*result) << result->error();
    EXPECT_EQ(**result, masters.address(1));
  }
  // One discovery serves ten callers: one probe each of masters 0 and 1, none of master 2.
  EXPECT_EQ(probes(0), 1u);
  EXPECT_EQ(probes(1), 1u);
  EXPECT_EQ(probes(2), 0u);
  EXPECT_EQ(capture.find("singleflight leader: starting primary poll").size(), 1u);
  EXPECT_EQ(capture.find("singleflight follower received primary").size(), 9u);
}

TEST_F(PollingTest, CancelledLeaderFailsItsFollowersAndTheNextCallLeads) {
  masters.set_primary(1);
  ProbeGate gate;
  masters.server(0).set_handler(kGetServiceVersionPath, gate.handler());
  auto inquire = client();
  auto leader = runtime.spawn(inquire->get_primary_rpc_address());
  // Waiting until the leader's probe reaches master 0 ensures the gate is set before the followers
  // start.
  ASSERT_TRUE(masters.server(0).wait_for_calls(1, 10s, kGetServiceVersionPath));
  auto follower1 = runtime.spawn(inquire->get_primary_rpc_address());
  auto follower2 = runtime.spawn(inquire->get_primary_rpc_address());
  ASSERT_TRUE(wait_for_events(capture, "singleflight follower: waiting for in-flight poll", 2));
  // Aborting destroys the leader's coroutine frame with its Leader, whose destructor publishes
  // Failed and clears the gate.
  leader.abort();
  EXPECT_FALSE(leader.join_blocking()) << "the leader was aborted";
  for (auto* follower : {&follower1, &follower2}) {
    auto result = follower->join_blocking();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().to_string(), "internal error: primary master poll cancelled before completion");
  }
  EXPECT_TRUE(capture.contains(
      "singleflight leader cancelled or panicked before completion; notifying followers and releasing gate"));
  // Opening the gate lets the new leader's probe of master 0 answer standby, so it goes on to
  // master 1.
  gate.open();
  auto next = runtime.block_on(inquire->get_primary_rpc_address());
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(*next, masters.address(1));
  // Two leader starts: the aborted call and this one.
  EXPECT_EQ(capture.find("singleflight leader: starting primary poll").size(), 2u);
}

TEST(SingleMasterInquireClient, AnswersItsAddressWithoutAnyNetworkCall) {
  rt::Runtime runtime;
  // Nothing listens at this address, so a successful answer shows that no connection was made.
  SingleMasterInquireClient inquire("127.0.0.1:1");  // nothing listens there
  EXPECT_EQ(runtime.block_on(inquire.get_primary_rpc_address()), "127.0.0.1:1");
  runtime.block_on(inquire.reset_primary());
  EXPECT_EQ(inquire.get_master_rpc_addresses(), std::vector<std::string>{"127.0.0.1:1"});
}

TEST(ProbeMaster, OutcomesOfBadAndUnreachableAddresses) {
  rt::Runtime runtime;
  MasterGroup masters(1);
  std::string down = masters.address(0);
  masters.stop(0);
  // The space fails endpoint_error, so no connect is tried and the outcome is Unexpected.
  auto bad = runtime.block_on(probe_master("a b:1", 1s));
  EXPECT_EQ(bad.kind, ProbeOutcome::Kind::Unexpected);
  EXPECT_EQ(bad.text, "invalid endpoint for a b:1: invalid uri character");
  // A stopped server fails the connect, which probe_master reports as Unavailable with the
  // transport error text.
  auto refused = runtime.block_on(probe_master(down, 1s));
  EXPECT_EQ(refused.kind, ProbeOutcome::Kind::Unavailable);
  EXPECT_EQ(refused.text, down + ": connection failed: transport error");
}

TEST(ProbeMaster, SilentMasterIsUnavailableWithinTheProbeTimeout) {
  rt::Runtime runtime;
  MasterGroup masters(1);
  // The hung call runs into the request timeout, and DeadlineExceeded counts as Unavailable.
  masters.server(0).hang_next(kGetServiceVersionPath, 1);
  // The probe's limit bounds its connect as well as its call, so it must leave room for a connect
  // on a loaded machine (seconds under the thread sanitizer): only the call may run into it.
  const auto probe_timeout = 5s;
  auto start = std::chrono::steady_clock::now();
  auto outcome = runtime.block_on(probe_master(masters.address(0), probe_timeout));
  // At most a connect and a call, each within the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2 * probe_timeout + 10s);
  EXPECT_EQ(outcome.kind, ProbeOutcome::Kind::Unavailable);
  EXPECT_TRUE(
      outcome.text.starts_with(masters.address(0) + ": [Deadline expired before operation could complete]"))
      << outcome.text;
}

TEST(EndpointError, Table) {
  struct Case {
    std::string address;
    std::optional<std::string_view> reason;
  } cases[] = {
      {"127.0.0.1:9200", std::nullopt},   {"master-1.example:19998", std::nullopt},
      {"[::1]:9200", std::nullopt},       {"host", std::nullopt},
      {"a b:1", "invalid uri character"}, {"h:99999", "invalid port"},
      {"h:x1", "invalid port"},           {"", "invalid format"},
      {"h:1:2", "invalid authority"},
  };
  // Each row takes one path through endpoint_error: "h:1:2" has a second colon, "h:99999" exceeds
  // 65535, and "" is empty.
  for (const auto& c : cases) EXPECT_EQ(endpoint_error(c.address), c.reason) << c.address;
}

TEST(MakeMasterInquireClient, OneAddressGivesSingleSeveralGivePolling) {
  ZembrixConfig config = ZembrixConfig::defaults();
  config.master_addr = "h1:1";
  // With only master_addr set the config gives one address, and so the single client.
  EXPECT_NE(dynamic_cast<SingleMasterInquireClient*>(make_master_inquire_client(config).get()), nullptr);
  config.master_addrs = {"h1:1", "h2:2"};
  auto polling = make_master_inquire_client(config);
  ASSERT_NE(dynamic_cast<PollingMasterInquireClient*>(polling.get()), nullptr);
  // The polling client keeps the configured addresses in their configured order.
  EXPECT_EQ(polling->get_master_rpc_addresses(), config.master_addrs);
}

}  // namespace
}  // namespace zembrix_sdk::client::master_inquire
