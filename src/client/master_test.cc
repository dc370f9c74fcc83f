/*
 * Tests the Master-facing client against a group of fake Masters that share one namespace: which
 * errors are retried, how the retry-and-reconnect loop counts, logs and gives up, time limits,
 * operation ids on mutations, the shape of each request, recursive listing, channel
 * authentication, failover, metadata-cache invalidation, pool scheduling and the worker list. Each
 * test connects through the fixture, then scripts the fake server with failures, delays, hangs,
 * lost answers or whole replies. It then inspects three things: the calls the server recorded, the
 * log events captured, and the change in global counters. Counter snapshots are taken after
 * connecting and scripting, so only the step under test is measured.
 */
#include "client/master.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "client/master_testing.h"
#include "client/worker_manager.h"
#include "cluster/fake_master.h"
#include "logging/logging.h"
#include "metrics_registry.h"
#include "rt/channel.h"
#include "rt/runtime.h"
#include "rt/time.h"

namespace zembrix_sdk::client::master {
namespace {

using namespace std::chrono_literals;
using zembrix_sdk::testing::kAuthenticatePath;
using zembrix_sdk::testing::kGetWorkerInfoListPath;
using zembrix_sdk::testing::master_path;
using zembrix_sdk::testing::MasterGroup;
using zembrix_sdk::testing::SaslMode;
using zembrix_sdk::testing::ServerCall;
namespace block_pb = ::com::vantel::lum::zembrix::grpc::block;

// The registry is process-wide and shared by every test, so tests compare deltas taken with
// CounterDeltas rather than absolute values.
std::int64_t counter(std::string_view name) { return MetricsRegistry::counter(name).get(); }

// Deltas of the master-call counters across one test step.
class CounterDeltas {
 public:
  // Snapshots every name in kNames at construction; only what happens after this point shows up in
  // the deltas.
  CounterDeltas() {
    for (const char* n : kNames) before_[n] = counter(n);
  }
  // Uses at(), so asking for a name that is not in kNames throws std::out_of_range instead of
  // returning a delta; a new counter must be added to kNames before a test can read it.
  std::int64_t operator[](const std::string& name) const { return counter(name) - before_.at(name); }

 private:
  // The counters a test may read through operator[]; before_ holds their values at construction.
  static constexpr const char* kNames[] = {
      "Client.GetStatusOps",        "Client.GetStatusLatencyUs",  "Client.ListStatusOps",
      "Client.ListStatusLatencyUs", "Client.CreateFileOps",       "Client.CreateDirOps",
      "Client.DeleteOps",           "Client.RenameOps",           "Client.RpcErrorsTotal",
      "Client.RpcAuthErrors",       "Client.RpcUnavailableErrors"};
  std::map<std::string, std::int64_t> before_;
};

// Builds a client configuration that lists every address of the group, so discovery can reach any
// of the fake Masters.
ZembrixConfig config_for(const MasterGroup& masters) {
  return client::testing::client_config(masters.addresses());
}

// Collects every request message of every recorded call to `path`, in call order, parsed as M. A
// streaming call can add several messages. A parse failure is recorded as a test failure, but the
// message is still appended, so indexes stay aligned with the recorded calls.
template <typename M>
std::vector<M> requests(const zembrix_sdk::testing::ClusterServer& server, const std::string& path) {
  std::vector<M> out;
  for (const auto& call : server.calls(path)) {
    for (const auto& bytes : call.requests) {
      M m;
      EXPECT_TRUE(m.ParseFromString(bytes));
      out.push_back(std::move(m));
    }
  }
  return out;
}

// Fixture that owns a log capture, a runtime and a group of fake Masters. Members are built in
// declaration order and destroyed in reverse, so the capture outlives the Masters and the runtime
// during teardown.
class MasterClientTest : public ::testing::Test {
 protected:
  // One Master by default; FailoverTest passes 2.
  explicit MasterClientTest(std::size_t masters_count = 1) : masters(masters_count) {}

  // Runs MasterClient::connect on the runtime with a fresh inquire client. On failure it records a
  // non-fatal failure and returns nullptr, so tests that go on to use the client should assert on
  // it first.
  std::shared_ptr<MasterClient> connect(ZembrixConfig config) {
    auto client =
        runtime.block_on(MasterClient::connect(config, master_inquire::make_master_inquire_client(config)));
    EXPECT_TRUE(client) << client.error();
    return client ? *client : nullptr;
  }
  std::shared_ptr<MasterClient> connect() { return connect(config_for(masters)); }
  zembrix_sdk::testing::ClusterServer& server(std::size_t i = 0) { return masters.server(i); }

  // Debug level for the client and auth targets, so the warnings and info events the tests search
  // for are kept.
  logging::ScopedCapture capture{"zembrix_sdk::client=debug,zembrix_sdk::auth=debug"};
  rt::Runtime runtime;
  MasterGroup masters;
};

// Walks every status code from 0 to 16 and records which ones are retried. In gRPC's standard
// numbering these are deadline exceeded (4), aborted (10), unavailable (14) and unauthenticated
// (16).
TEST(IsRetriable, OnlyAuthTransportAndThreeGrpcCodes) {
  std::set<int> retried;
  for (int code = 0; code <= 16; ++code) {
    SdkError e = SdkError::from_status(RpcStatus{static_cast<StatusCode>(code), "m", std::nullopt});
    if (is_retriable(e)) retried.insert(code);
  }
  EXPECT_EQ(retried, (std::set<int>{4, 10, 14, 16})) << "16 arrives as an authentication failure";
  EXPECT_TRUE(is_retriable(SdkError::from_transport(TransportError{})));
  EXPECT_TRUE(is_retriable(SdkError::authentication_failed("x")));
  EXPECT_FALSE(is_retriable(SdkError::internal("master reconnect failed: x")));
  EXPECT_FALSE(is_retriable(SdkError::missing_field("file_info")));
  // A code outside the known range (20) is treated as not retriable.
  EXPECT_FALSE(is_retriable(SdkError::grpc("x", RpcStatus{static_cast<StatusCode>(20), "", std::nullopt})));
}

TEST_F(MasterClientTest, GetStatusFirstAttemptSucceeds) {
  masters.ns().add_file("/f", 10);
  auto client = connect();
  // The Master holds its answer 20 ms, so the latency counter's unit (microseconds) shows.
  server().delay_next(master_path("GetStatus"), 1, 20ms);
  // Taken after connect and after scripting the delay, so the authentication traffic and the
  // script are not counted.
  CounterDeltas d;
  const auto start = std::chrono::steady_clock::now();
  auto info = runtime.block_on(client->get_status_with_load_type("/f", -1, std::nullopt));
  const auto wall_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->path(), "/f");
  EXPECT_EQ(d["Client.GetStatusOps"], 1);
  // Example: a 20 ms hold is 20,000 µs, so the counter must be at least that. Counting in
  // milliseconds would give 20, and the upper bound of measured wall time rules out a larger unit
  // or a double count.
  EXPECT_GE(d["Client.GetStatusLatencyUs"], 20'000);
  EXPECT_LE(d["Client.GetStatusLatencyUs"], wall_us);
  EXPECT_EQ(d["Client.ListStatusLatencyUs"], 0);
  EXPECT_EQ(d["Client.RpcErrorsTotal"], 0);
  // The in-flight count must be back to zero once the call has returned.
  EXPECT_EQ(client->in_flight(), 0u);
  // No load type and no sync interval: an empty options message, present.
  auto sent = requests<file_pb::GetStatusPRequest>(server(), master_path("GetStatus"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].has_options());
  EXPECT_EQ(sent[0].options().ByteSizeLong(), 0u);
  // Every call carries the channel id that the authentication made.
  auto call = server().calls(master_path("GetStatus")).at(0);
  auto id = call.metadata.find("channel-id");
  ASSERT_NE(id, call.metadata.end());
  EXPECT_TRUE(masters.master(0).authenticated_channels().contains(id->second));
}

// An id holding a control byte is refused by the stubs' interceptor before anything is sent, on
// every call path of the master-facing clients (unary, stream, worker list), and never retried.
TEST_F(MasterClientTest, ControlByteInTheChannelIdIsRefusedBeforeAnythingIsSent) {
  masters.ns().add_file("/f", 10);
  auto config = config_for(masters);
  auto good = connect(config);
  ASSERT_TRUE(good);
  // Copies the working channel, then swaps in an id with a control byte and rebuilds the stub on
  // the same underlying connection with a record carrying that id. Only the id differs from a good
  // channel.
  auto tampered = std::make_shared<MasterChannel>(*good->channel());
  tampered->channel_id = std::string("zembrix\x01id");
  tampered->client = generated::GrpcClient(
      good->channel()->client.channel(),
      std::make_shared<const generated::ChannelRecord>(generated::ChannelRecord{tampered->channel_id}));
  auto inquire = master_inquire::make_master_inquire_client(config);
  auto client = std::make_shared<MasterClient>(config, tampered, inquire);
  auto workers = std::make_shared<worker_manager::WorkerManagerClient>(config, tampered, inquire);
  // Clears the calls made by connect, so the emptiness check after the loop only sees calls made
  // by the cases.
  server().clear_calls();

  // Each case returns nullopt when its call succeeds or the error when it fails, so the loop can
  // check unary, listing, mutation and worker-list paths the same way.
  const std::vector<std::pair<std::string, std::function<std::optional<SdkError>()>>> cases = {
      {"GetStatus",
       [&]() -> std::optional<SdkError> {
         auto r = runtime.block_on(client->get_status_with_load_type("/f", -1, std::nullopt));
         if (r) return std::nullopt;
         return r.error();
       }},
      {"ListStatus",
       [&]() -> std::optional<SdkError> {
         auto r = runtime.block_on(client->list_status_rpc("/", {}));
         if (r) return std::nullopt;
         return r.error();
       }},
      {"CreateDirectory",
       [&]() -> std::optional<SdkError> {
         auto r = runtime.block_on(client->create_directory("/d", false));
         if (r) return std::nullopt;
         return r.error();
       }},
      {"GetWorkerInfoList",
       [&]() -> std::optional<SdkError> {
         auto r = runtime.block_on(workers->get_worker_info_list());
         if (r) return std::nullopt;
         return r.error();
       }},
  };
  for (const auto& [name, run] : cases) {
    SCOPED_TRACE(name);
    auto error = run();
    ASSERT_TRUE(error) << "the call succeeded";
    // The refusal surfaces as an Internal code with the interceptor's message, not as a transport
    // or retriable error.
    EXPECT_EQ(error->grpc_code(), StatusCode::Internal) << *error;
    EXPECT_NE(error->message().find("invalid channel-id"), std::string::npos) << *error;
  }
  EXPECT_TRUE(server().calls().empty()) << server().calls().size() << " calls reached the Master";
  EXPECT_EQ(client->in_flight(), 0u);
}

// One scripted run of get_status and the outcome expected. rpcs is the number of GetStatus calls
// that reach the server. The two warning counts are the retry and reconnect log events. errors,
// unavailable and auth are counter deltas. error_prefix is checked only when ok is false.
struct FrameCase {
  const char* name;
  std::vector<grpc::StatusCode> failures;  // GetStatus answers before the namespace's own
  int auth_failures = 0;                   // reconnects that fail (SASL refused)
  std::size_t rpcs;
  int retry_warnings;
  int reconnect_warnings;
  std::int64_t errors, unavailable, auth;
  bool ok;
  std::string error_prefix = {};
};

// Runs the fixture once per FrameCase below, each with a single Master.
class FrameTest : public MasterClientTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(FrameTest, AttemptsReconnectsWarningsAndCounters) {
  const FrameCase& c = GetParam();
  masters.ns().add_file("/f", 10);
  auto client = connect();
  // Each code queues one scripted failure, consumed in order by successive GetStatus calls; after
  // them the namespace answers normally.
  for (auto code : c.failures) server().fail_next(master_path("GetStatus"), 1, code, "scripted");
  // Failing Authenticate calls make that many reconnects fail in a row.
  if (c.auth_failures > 0)
    server().fail_next(kAuthenticatePath, c.auth_failures, grpc::StatusCode::UNAVAILABLE);
  // Drops events logged while connecting, so the warning counts cover only this get_status call.
  capture.sink().clear();
  CounterDeltas d;
  auto info = runtime.block_on(client->get_status("/f", std::nullopt, -1));
  EXPECT_EQ(server().calls(master_path("GetStatus")).size(), c.rpcs);
  auto retries = capture.find("retriable error; will reconnect and retry");
  auto reconnects = capture.find("reconnect failed; will retry reconnect on next attempt");
  EXPECT_EQ(retries.size(), static_cast<std::size_t>(c.retry_warnings));
  EXPECT_EQ(reconnects.size(), static_cast<std::size_t>(c.reconnect_warnings));
  for (std::size_t i = 0; i < retries.size(); ++i) {
    EXPECT_EQ(retries[i].field("op"), "get_status");
    // Every retry warning reports a maximum of 2 retries, which matches the three-call ceiling in
    // unavailable_three_times.
    EXPECT_EQ(retries[i].field("max"), "2");
    EXPECT_EQ(retries[i].level, logging::Level::warn);
  }
  EXPECT_EQ(d["Client.RpcErrorsTotal"], c.errors);
  EXPECT_EQ(d["Client.RpcUnavailableErrors"], c.unavailable);
  EXPECT_EQ(d["Client.RpcAuthErrors"], c.auth);
  EXPECT_EQ(d["Client.GetStatusOps"], 1);
  // The counters above are checked whatever the outcome; the call itself is counted once even when
  // it made several attempts.
  EXPECT_EQ(info.has_value(), c.ok);
  if (!info) {
    EXPECT_TRUE(info.error().to_string().starts_with(c.error_prefix)) << info.error();
  }
  EXPECT_EQ(client->in_flight(), 0u);
}

// Traces: three UNAVAILABLE answers give three calls, two retry warnings and three errors, then
// the last error is returned. A single NOT_FOUND or DATA_LOSS is final after one call.
// UNAUTHENTICATED is retried and counted as an auth error. A deadline followed by one failed
// reconnect takes a second call after a reconnect that succeeds. Two failed reconnects end the
// call after a single RPC with an internal error.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameTest,
    ::testing::Values(
        FrameCase{
            "unavailable_three_times",
            {grpc::StatusCode::UNAVAILABLE, grpc::StatusCode::UNAVAILABLE, grpc::StatusCode::UNAVAILABLE},
            0,
            3,
            2,
            0,
            3,
            3,
            0,
            false,
            "gRPC error: [The service is currently unavailable] scripted"},
        FrameCase{"not_found_is_final",
                  {grpc::StatusCode::NOT_FOUND},
                  0,
                  1,
                  0,
                  0,
                  1,
                  0,
                  0,
                  false,
                  "not found: scripted"},
        FrameCase{
            "unauthenticated_then_success", {grpc::StatusCode::UNAUTHENTICATED}, 0, 2, 1, 0, 1, 0, 1, true},
        FrameCase{
            "data_loss_is_final", {grpc::StatusCode::DATA_LOSS}, 0, 1, 0, 0, 1, 0, 0, false, "gRPC error: "},
        FrameCase{"deadline_then_failed_reconnect_then_success",
                  {grpc::StatusCode::DEADLINE_EXCEEDED},
                  1,
                  2,
                  1,
                  1,
                  1,
                  0,
                  0,
                  true},
        FrameCase{"reconnect_fails_twice",
                  {grpc::StatusCode::ABORTED},
                  2,
                  1,
                  1,
                  2,
                  1,
                  0,
                  0,
                  false,
                  "internal error: master reconnect failed: gRPC error: "}),
    [](const auto& info) { return std::string(info.param.name); });

// hang_next makes the next three GetStatus calls go unanswered, so every attempt must end by the
// request time limit.
TEST_F(MasterClientTest, SilentMasterEndsWithinTheRequestTimeLimits) {
  masters.ns().add_file("/f", 10);
  auto config = config_for(masters);
  // The limit leaves each attempt room to send its request, which alone can take a few hundred
  // milliseconds on a loaded machine: a request given up before it was sent never reaches the
  // Master.
  config.request_timeout = 1s;
  auto client = connect(config);
  server().hang_next(master_path("GetStatus"), 3);
  auto start = std::chrono::steady_clock::now();
  auto info = runtime.block_on(client->get_status("/f", std::nullopt, -1));
  // Three limits and the two reconnects between them.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().grpc_code(), StatusCode::DeadlineExceeded) << info.error();
  // One that was sent may still be taken in by the Master after the client gave up on it.
  EXPECT_TRUE(server().wait_for_calls(3, 10s, master_path("GetStatus")));
  EXPECT_EQ(server().calls(master_path("GetStatus")).size(), 3u);
}

// Same as the GetStatus case but for the streaming listing, with a 200 ms limit and three hung
// attempts expected to end within 5 s.
TEST_F(MasterClientTest, SilentListingEndsWithinTheRequestTimeLimit) {
  masters.ns().add_directory("/d");
  auto config = config_for(masters);
  config.request_timeout = 200ms;
  auto client = connect(config);
  server().hang_next(master_path("ListStatus"), 3);
  auto start = std::chrono::steady_clock::now();
  auto listed = runtime.block_on(client->list_status("/d", false, -1, std::nullopt));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().grpc_code(), StatusCode::DeadlineExceeded) << listed.error();
}

// Each limit is loaded through the properties parser and set as both connect and request limit. A
// fresh client must then connect, get a status and list, proving that very large limits neither
// overflow into an instant timeout nor are rejected.
TEST_F(MasterClientTest, TimeLimitsBeyondANanosecondCountAreKeptAndCallsWork) {
  masters.ns().add_file("/d/f", 10);
  auto config = config_for(masters);
  // Beyond the range of a nanosecond count, and the saturated largest span.
  for (const char* limit : {"10000000000000", "9223372036854775807d"}) {
    const std::string properties = std::string("zembrix.user.network.rpc.connect.timeout=") + limit +
                                   "\nzembrix.user.network.rpc.timeout=" + limit;
    const auto loaded = ZembrixConfig::from_properties_str(properties);
    // Differs from the default only if the property was parsed and kept, not dropped.
    ASSERT_NE(loaded.connect_timeout, ZembrixConfig::defaults().connect_timeout) << limit;
    config.connect_timeout = loaded.connect_timeout;
    config.request_timeout = loaded.request_timeout;
    auto client = connect(config);
    ASSERT_TRUE(client) << limit;
    auto info = runtime.block_on(client->get_status("/d/f", std::nullopt, -1));
    EXPECT_TRUE(info) << limit << ": " << info.error();
    auto listed = runtime.block_on(client->list_status("/d", false, -1, std::nullopt));
    EXPECT_TRUE(listed) << limit << ": " << listed.error();
  }
}

// Spawns a call that the server holds, waits until the server has it, then aborts it. The
// in-flight count must fall back to zero, and the operation counter must not move, because ops are
// only counted when a call completes.
TEST_F(MasterClientTest, DroppedCallRestoresTheInFlightCountAndCountsNothing) {
  masters.ns().add_file("/f", 10);
  auto config = config_for(masters);
  config.request_timeout = 1s;
  auto client = connect(config);
  server().hang_next(master_path("GetStatus"), 1);
  CounterDeltas d;
  auto call = runtime.spawn(client->get_status("/f", std::nullopt, -1));
  ASSERT_TRUE(server().wait_for_calls(1, 10s, master_path("GetStatus")));
  EXPECT_EQ(client->in_flight(), 1u);
  call.abort();
  EXPECT_FALSE(call.join_blocking());
  EXPECT_EQ(client->in_flight(), 0u);
  EXPECT_EQ(d["Client.GetStatusOps"], 0);
}

// ---- Requests and operation ids ----

TEST_F(MasterClientTest, MutationsSendOneOperationIdPerCallOnEveryAttempt) {
  masters.ns().add_directory("/d");
  auto client = connect();
  struct Mutation {
    std::string method;
    // The call number picks the path, so the two calls touch different entries. The order of the
    // vector matters: Rename needs the directories CreateDirectory made, and Remove needs the ones
    // Rename produced.
    std::function<rt::Task<Result<void>>(int)> run;  // call number -> operation
    const char* counter;
    std::function<file_pb::MasterCommonPOptions(const std::string&)> common;
  };
  // Returns a parser for the message type of its argument, so each mutation can pull its common
  // options out of raw request bytes.
  auto parse = [](auto message) {
    return [](const std::string& bytes) {
      decltype(message) m;
      m.ParseFromString(bytes);
      return m;
    };
  };
  // create_file yields a FileInfo; this adapter drops it so the call fits the Result<void>
  // signature shared by the other mutations.
  auto create_file = [client](int n) -> rt::Task<Result<void>> {
    auto r = co_await client->create_file("/d/f" + std::to_string(n), {});
    if (!r) co_return std::unexpected(r.error());
    co_return Result<void>{};
  };
  std::vector<Mutation> mutations = {
      {"CreateFile", create_file, "Client.CreateFileOps",
       [p = parse(file_pb::CreateFilePRequest{})](const std::string& b) {
         return p(b).options().common_options();
       }},
      {"CreateDirectory",
       [client](int n) { return client->create_directory("/d/x" + std::to_string(n), false); },
       "Client.CreateDirOps",
       [p = parse(file_pb::CreateDirectoryPRequest{})](const std::string& b) {
         return p(b).options().common_options();
       }},
      {"Rename",
       [client](int n) { return client->rename("/d/x" + std::to_string(n), "/d/y" + std::to_string(n)); },
       "Client.RenameOps",
       [p = parse(file_pb::RenamePRequest{})](const std::string& b) {
         return p(b).options().common_options();
       }},
      {"Remove", [client](int n) { return client->delete_with_options("/d/y" + std::to_string(n), {}); },
       "Client.DeleteOps",
       [p = parse(file_pb::RemovePRequest{})](const std::string& b) {
         return p(b).options().common_options();
       }},
  };
  for (const auto& m : mutations) {
    SCOPED_TRACE(m.method);
    server().fail_next(master_path(m.method), 2, grpc::StatusCode::UNAVAILABLE);
    CounterDeltas d;
    auto first = runtime.block_on(m.run(1));
    ASSERT_TRUE(first) << first.error();
    auto second = runtime.block_on(m.run(2));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(d[m.counter], 2) << "once per call";
    EXPECT_EQ(d["Client.RpcErrorsTotal"], 2);
    auto calls = server().calls(master_path(m.method));
    ASSERT_EQ(calls.size(), 4u);
    std::vector<file_pb::MasterCommonPOptions> common;
    for (const auto& call : calls) common.push_back(m.common(call.requests.at(0)));
    for (const auto& c : common) {
      EXPECT_TRUE(c.has_operation_id());
      EXPECT_EQ(c.sync_interval_ms(), -1);
      // Every id must have the same fixed 4-bit field, bits 12 to 15 of the high half, equal to 4,
      // which shows it comes from the id generator.
      EXPECT_EQ((static_cast<std::uint64_t>(c.operation_id().high()) >> 12) & 0xf, 4u);
    }
    // Indexes 1 and 2 are the retries of call 1 and must repeat its id exactly; index 3 is call 2.
    for (int i : {1, 2}) {
      EXPECT_EQ(common[i].operation_id().high(), common[0].operation_id().high());
      EXPECT_EQ(common[i].operation_id().low(), common[0].operation_id().low());
    }
    EXPECT_NE(common[3].operation_id().low(), common[0].operation_id().low()) << "a fresh id per call";
  }
}

// Each mutation's first attempt is applied by the Master but answered UNAVAILABLE. The frame
// retries with the same operation id and the Master answers the retry with the first attempt's
// outcome: the call succeeds (no ALREADY_EXISTS / NOT_FOUND) and the namespace changed once.
TEST_F(MasterClientTest, RetryOfAnAppliedMutationWhoseAnswerWasLostGetsTheFirstOutcome) {
  masters.ns().add_directory("/d");
  auto& ns = masters.ns();
  auto client = connect();
  // Lists /d through the client; those calls go to ListStatus and do not change the mutation call
  // counts checked below.
  auto children = [&] {
    auto listed = runtime.block_on(client->list_status("/d", false, -1, std::nullopt));
    EXPECT_TRUE(listed) << listed.error();
    std::vector<std::string> paths;
    if (listed) {
      for (const auto& info : *listed) paths.push_back(info.path());
    }
    return paths;
  };
  // The lost attempt and the retry of `method`: two calls, one operation id, the first answered
  // only with the scripted failure.
  auto expect_one_id_over_two_attempts = [&](const std::string& method, auto parse_common) {
    auto calls = server().calls(master_path(method));
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_TRUE(calls[1].status.ok()) << calls[1].status.error_message();
    file_pb::MasterCommonPOptions first = parse_common(calls[0].requests.at(0));
    file_pb::MasterCommonPOptions retry = parse_common(calls[1].requests.at(0));
    ASSERT_TRUE(first.has_operation_id());
    EXPECT_EQ(retry.operation_id().high(), first.operation_id().high());
    EXPECT_EQ(retry.operation_id().low(), first.operation_id().low());
  };

  {
    SCOPED_TRACE("CreateFile");
    // lose_answer_next lets the Master apply the request and then answers with the given failure
    // instead of the real answer.
    server().lose_answer_next(master_path("CreateFile"), 1, grpc::StatusCode::UNAVAILABLE, "answer lost");
    // The namespace counts retries it answered from a stored outcome; the delta must be exactly
    // one per block.
    const int deduplicated = ns.deduplicated();
    CounterDeltas d;
    auto created = runtime.block_on(client->create_file("/d/f", {}));
    ASSERT_TRUE(created) << created.error();
    auto stored = ns.find("/d/f");
    ASSERT_TRUE(stored);
    // The returned file id must match the stored one, so the retry did not create a second file.
    EXPECT_EQ(created->file_id(), stored->file_id()) << "the first attempt's file, not a second one";
    EXPECT_EQ(created->path(), "/d/f");
    EXPECT_EQ(ns.deduplicated() - deduplicated, 1);
    EXPECT_EQ(d["Client.RpcErrorsTotal"], 1);
    EXPECT_EQ(d["Client.RpcUnavailableErrors"], 1);
    EXPECT_EQ(d["Client.CreateFileOps"], 1);
    expect_one_id_over_two_attempts("CreateFile", [](const std::string& bytes) {
      file_pb::CreateFilePRequest r;
      EXPECT_TRUE(r.ParseFromString(bytes));
      return r.options().common_options();
    });
    EXPECT_EQ(children(), std::vector<std::string>{"/d/f"});
  }
  {
    // Depends on the previous block: it renames the /d/f that block created, and Remove then
    // deletes the /d/g made here.
    SCOPED_TRACE("Rename");
    server().lose_answer_next(master_path("Rename"), 1, grpc::StatusCode::UNAVAILABLE, "answer lost");
    const int deduplicated = ns.deduplicated();
    auto renamed = runtime.block_on(client->rename("/d/f", "/d/g"));
    ASSERT_TRUE(renamed) << renamed.error();
    EXPECT_EQ(ns.deduplicated() - deduplicated, 1);
    expect_one_id_over_two_attempts("Rename", [](const std::string& bytes) {
      file_pb::RenamePRequest r;
      EXPECT_TRUE(r.ParseFromString(bytes));
      return r.options().common_options();
    });
    EXPECT_EQ(children(), std::vector<std::string>{"/d/g"});
  }
  {
    SCOPED_TRACE("Remove");
    server().lose_answer_next(master_path("Remove"), 1, grpc::StatusCode::UNAVAILABLE, "answer lost");
    const int deduplicated = ns.deduplicated();
    auto removed = runtime.block_on(client->delete_with_options("/d/g", {}));
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(ns.deduplicated() - deduplicated, 1);
    expect_one_id_over_two_attempts("Remove", [](const std::string& bytes) {
      file_pb::RemovePRequest r;
      EXPECT_TRUE(r.ParseFromString(bytes));
      return r.options().common_options();
    });
    EXPECT_TRUE(children().empty());
  }
  EXPECT_EQ(client->in_flight(), 0u);
}

// Each part checks the exact options the client puts into a request, including fields sent
// explicitly as false.
TEST_F(MasterClientTest, RequestShapes) {
  masters.ns().add_directory("/a");
  auto client = connect();

  ASSERT_TRUE(runtime.block_on(client->create_directory("/a/b", false)));
  ASSERT_TRUE(runtime.block_on(client->create_directory("/a/b/c/d", true)));
  auto dirs = requests<file_pb::CreateDirectoryPRequest>(server(), master_path("CreateDirectory"));
  ASSERT_EQ(dirs.size(), 2u);
  // has_recursive shows the flag is sent even when false, not left unset.
  EXPECT_TRUE(dirs[0].options().has_recursive());
  EXPECT_FALSE(dirs[0].options().recursive());
  EXPECT_TRUE(dirs[1].options().recursive());
  EXPECT_TRUE(dirs[0].options().allow_exists());
  EXPECT_EQ(dirs[0].options().mode().owner_bits(), 8);
  EXPECT_EQ(dirs[0].options().mode().group_bits(), 6);
  EXPECT_EQ(dirs[0].options().mode().other_bits(), 6);

  ASSERT_TRUE(runtime.block_on(client->rename("/a/b", "/a/z")));
  auto renames = requests<file_pb::RenamePRequest>(server(), master_path("Rename"));
  ASSERT_EQ(renames.size(), 1u);
  EXPECT_TRUE(renames[0].options().has_persist());
  EXPECT_FALSE(renames[0].options().persist());

  // Designated initializers set recursive and unchecked; the other delete options keep their
  // defaults.
  ASSERT_TRUE(runtime.block_on(client->delete_with_options("/a/z", {.recursive = true, .unchecked = true})));
  auto removes = requests<file_pb::RemovePRequest>(server(), master_path("Remove"));
  ASSERT_EQ(removes.size(), 1u);
  EXPECT_TRUE(removes[0].options().recursive());
  EXPECT_TRUE(removes[0].options().has_zembrix_only());
  EXPECT_FALSE(removes[0].options().zembrix_only());
  EXPECT_TRUE(removes[0].options().unchecked());

  // Empty lists never reach the Master.
  CounterDeltas d;
  ASSERT_TRUE(runtime.block_on(client->commit_location(std::nullopt, "/a/f", 0, {})));
  ASSERT_TRUE(runtime.block_on(client->remove_blocks({})));
  EXPECT_TRUE(server().calls(master_path("CommitLocation")).empty());
  EXPECT_TRUE(server().calls(master_path("RemoveBlocks")).empty());
  // Duplicate ids and their order are passed through unchanged, as the next check shows.
  ASSERT_TRUE(runtime.block_on(client->remove_blocks({7, 7, 9})));
  auto removed = requests<file_pb::RemoveBlocksPRequest>(server(), master_path("RemoveBlocks"));
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(std::vector<std::int64_t>(removed[0].block_ids().begin(), removed[0].block_ids().end()),
            (std::vector<std::int64_t>{7, 7, 9}));

  // Create, commit one block, complete.
  auto created = runtime.block_on(client->create_file("/a/f", {}));
  ASSERT_TRUE(created) << created.error();
  BlockCommitRecord record;
  record.set_block_id(created->file_id() | 0);
  record.set_offset(0);
  record.set_length(5);
  record.add_replicas(3);
  ASSERT_TRUE(
      runtime.block_on(client->commit_location(created->file_id(), "/a/f", record.block_id(), {record})));
  auto commits = requests<file_pb::CommitLocationPRequest>(server(), master_path("CommitLocation"));
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0].inode_id(), created->file_id());
  EXPECT_EQ(commits[0].options().locations_size(), 1);
  CompleteFileOptions complete;
  complete.length = 5;
  ASSERT_TRUE(runtime.block_on(client->complete_file_with_options("/a/f", complete)));
  auto completes = requests<file_pb::CompleteFilePRequest>(server(), master_path("CompleteFile"));
  ASSERT_EQ(completes.size(), 1u);
  // Completion carries the -1 sync interval but no operation id, unlike the create, rename and
  // delete mutations.
  EXPECT_EQ(completes[0].options().common_options().sync_interval_ms(), -1);
  EXPECT_FALSE(completes[0].options().common_options().has_operation_id());
  EXPECT_EQ(completes[0].options().locations_size(), 0);
  auto status = runtime.block_on(client->get_status("/a/f", 0, 2));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->completed());
  EXPECT_EQ(status->length(), 5);
  // None of the block, commit, complete or status calls since the snapshot counts as a delete.
  EXPECT_EQ(d["Client.DeleteOps"], 0);

  // ListStatus without a load type sends the configured one (Once).
  ASSERT_TRUE(runtime.block_on(client->list_status("/a", false, -1, std::nullopt)));
  auto lists = requests<file_pb::ListStatusPRequest>(server(), master_path("ListStatus"));
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].options().load_metadata_type(), 1);
  EXPECT_FALSE(lists[0].options().has_common_options());
}

// A caller-supplied sync interval and operation id must reach the Master unchanged, with no new id
// generated.
TEST_F(MasterClientTest, CreateFileKeepsTheCallersOperationIdAndFailsWithoutFileInfo) {
  auto client = connect();
  CreateFilePOptions options;
  options.mutable_common_options()->set_sync_interval_ms(5000);
  *options.mutable_common_options()->mutable_operation_id() = new_operation_id();
  ASSERT_TRUE(runtime.block_on(client->create_file("/f", options)));
  auto sent = requests<file_pb::CreateFilePRequest>(server(), master_path("CreateFile"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].options().common_options().sync_interval_ms(), 5000);
  EXPECT_EQ(sent[0].options().common_options().operation_id().low(),
            options.common_options().operation_id().low());

  // A reply without file_info is not retried.
  server().script(master_path("CreateFile"), zembrix_sdk::testing::ScriptedReply::answer({std::string()}));
  CounterDeltas d;
  auto created = runtime.block_on(client->create_file("/g", {}));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().to_string(), "missing field in response: file_info");
  EXPECT_EQ(d["Client.RpcErrorsTotal"], 1);
  EXPECT_EQ(d["Client.CreateFileOps"], 1);
}

// ---- Listing ----

TEST_F(MasterClientTest, RecursiveListingIsBreadthFirstAndListsEachDirectoryOnce) {
  auto& ns = masters.ns();
  ns.add_file("/d/a", 1);
  ns.add_directory("/d/e/g");
  ns.add_file("/d/e/x", 1);
  ns.add_directory("/d/f");
  ns.add_file("/d/e/g/y", 1);
  masters.master(0).set_list_batch(1);  // one entry per stream message
  auto client = connect();
  // The first listing's answer is held 20 ms, so the latency counter's unit (microseconds) shows.
  server().delay_next(master_path("ListStatus"), 1, 20ms);
  CounterDeltas d;
  const auto start = std::chrono::steady_clock::now();
  auto listed = runtime.block_on(client->list_status_with_options("/d/", true, -1, std::nullopt));
  const auto wall_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> paths;
  for (const auto& info : *listed) paths.push_back(info.path());
  EXPECT_EQ(paths, (std::vector<std::string>{"/d/a", "/d/e", "/d/f", "/d/e/g", "/d/e/x", "/d/e/g/y"}));
  EXPECT_EQ(d["Client.ListStatusOps"], 4) << "/d, /d/e, /d/f, /d/e/g";
  // One latency sample per listing call, all inside the whole walk.
  EXPECT_GE(d["Client.ListStatusLatencyUs"], 20'000);
  EXPECT_LE(d["Client.ListStatusLatencyUs"], wall_us);
  EXPECT_EQ(d["Client.GetStatusLatencyUs"], 0);
  auto sent = requests<file_pb::ListStatusPRequest>(server(), master_path("ListStatus"));
  EXPECT_EQ(sent.at(0).path(), "/d") << "the start path loses its trailing slash";
}

// Scripted replies are consumed by successive ListStatus calls. The /r listing returns "/r/",
// "/r/s", an empty message and "/r/t". The /r/s listing returns "/r/t/", and the /r/t listing
// returns a file. Entries naming the start path or an already queued directory, once a trailing
// slash is dropped, are returned but not listed again, so only three calls are made.
TEST_F(MasterClientTest, RecursiveListingSkipsRepeatsAndSelfEntries) {
  auto dir = [](std::string path) {
    FileInfo info;
    info.set_path(std::move(path));
    info.set_folder(true);
    return info;
  };
  auto message = [](std::vector<FileInfo> infos) {
    file_pb::ListStatusPResponse m;
    for (auto& i : infos) *m.add_file_infos() = i;
    return m.SerializeAsString();
  };
  using zembrix_sdk::testing::ScriptedReply;
  FileInfo file;
  file.set_path("/r/t/z");
  server().script(master_path("ListStatus"), ScriptedReply::answer({message({dir("/r/"), dir("/r/s")}),
                                                                    message({}), message({dir("/r/t")})}));
  server().script(master_path("ListStatus"), ScriptedReply::answer({message({dir("/r/t/")})}));
  server().script(master_path("ListStatus"), ScriptedReply::answer({message({file})}));
  auto client = connect();
  auto listed = runtime.block_on(client->list_status("/r", true, -1, std::nullopt));
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> paths;
  for (const auto& info : *listed) paths.push_back(info.path());
  EXPECT_EQ(paths, (std::vector<std::string>{"/r/", "/r/s", "/r/t", "/r/t/", "/r/t/z"}));
  auto sent = requests<file_pb::ListStatusPRequest>(server(), master_path("ListStatus"));
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].path(), "/r/s");
  EXPECT_EQ(sent[2].path(), "/r/t");
}

TEST_F(MasterClientTest, RecursiveListingFailsAsAWholeWhenASubdirectoryFails) {
  masters.ns().add_directory("/d/e");
  masters.ns().add_file("/d/a", 1);
  auto client = connect();
  auto& ns = masters.ns();
  // Serves every listing from the namespace except /d/e, which fails with NOT_FOUND.
  server().set_handler(master_path("ListStatus"), [&ns](ServerCall& call) -> grpc::Status {
    file_pb::ListStatusPRequest request;
    request.ParseFromString(call.read().value_or(""));
    if (request.path() == "/d/e") return {grpc::StatusCode::NOT_FOUND, "/d/e is gone"};
    std::vector<FileInfo> entries;
    if (auto s = ns.list_status(request, &entries); !s.ok()) return s;
    file_pb::ListStatusPResponse m;
    for (auto& e : entries) *m.add_file_infos() = e;
    call.write(m.SerializeAsString());
    return grpc::Status::OK;
  });
  auto listed = runtime.block_on(client->list_status("/d", true, -1, std::nullopt));
  ASSERT_FALSE(listed);
  // The failure of one subdirectory fails the whole walk with its error kind; nothing listed
  // before it is returned.
  EXPECT_EQ(listed.error().kind(), SdkError::Kind::NotFound);
}

// ---- Authentication of master channels ----

TEST_F(MasterClientTest, NoSaslChannelsSkipTheExchangeButCarryAChannelId) {
  masters.ns().add_file("/f", 1);
  auto config = config_for(masters);
  config.auth_type = AuthType::NoSasl;
  auto client = connect(config);
  ASSERT_TRUE(runtime.block_on(client->get_status("/f", std::nullopt, -1)));
  EXPECT_TRUE(server().calls(kAuthenticatePath).empty());
  auto call = server().calls(master_path("GetStatus")).at(0);
  auto id = call.metadata.find("channel-id");
  ASSERT_NE(id, call.metadata.end());
  EXPECT_EQ(id->second.size(), 36u);
  auto connected = capture.find("connected to Zembrix Master");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].field("auth_type"), "nosasl");
}

// With the fake Masters rejecting SASL, connect fails with the authenticator's error. Exactly one
// SASL username is seen, so the rejection is not retried.
TEST_F(MasterClientTest, SaslRejectionFailsTheConnectWithTheAuthenticatorsError) {
  masters.set_sasl_mode(SaslMode::Reject);
  auto config = config_for(masters);
  auto client =
      runtime.block_on(MasterClient::connect(config, master_inquire::make_master_inquire_client(config)));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind(), SdkError::Kind::Grpc);
  EXPECT_TRUE(client.error().message().starts_with("SASL authentication ")) << client.error();
  EXPECT_EQ(masters.master(0).sasl_usernames(), std::vector<std::string>{"alice"});
}

// The space makes the address an invalid URI, so the error comes from parsing before any
// connection is tried.
TEST(ConnectMasterChannel, BadAddressFailsBeforeAnyNetworkActivity) {
  rt::Runtime runtime;
  auto channel = runtime.block_on(connect_master_channel("a b:1", ZembrixConfig::defaults()));
  ASSERT_FALSE(channel);
  EXPECT_EQ(channel.error().to_string(), "config error: invalid master endpoint: invalid uri character");
}

// The address is taken before stopping the Master, so nothing listens on that port; the 2 s
// connect limit bounds the wait if the refusal is slow.
TEST(ConnectMasterChannel, RefusedPortIsATransportError) {
  rt::Runtime runtime;
  MasterGroup masters(1);
  std::string address = masters.address(0);
  masters.stop(0);
  auto config = ZembrixConfig::defaults();
  config.connect_timeout = 2s;
  auto channel = runtime.block_on(connect_master_channel(address, config));
  ASSERT_FALSE(channel);
  EXPECT_EQ(channel.error().to_string(), "gRPC transport error: transport error — transport error");
}

// ---- Failover ----

class FailoverTest : public MasterClientTest {
 protected:
  // Two Masters; Master 0 starts as primary.
  FailoverTest() : MasterClientTest(2) {}
};

// After Master 0 stops and Master 1 becomes primary, create_file fails once with UNAVAILABLE. It
// logs one retry and one reconnect, lands on Master 1, and counts one error and one create op.
TEST_F(FailoverTest, PrimaryStoppedMidTestTheNextOperationFollowsTheNewPrimary) {
  auto client = connect();
  ASSERT_TRUE(runtime.block_on(client->create_directory("/a", false)));
  EXPECT_EQ(client->channel()->address, masters.address(0));

  masters.stop(0);
  masters.set_primary(1);
  capture.sink().clear();
  CounterDeltas d;
  auto created = runtime.block_on(client->create_file("/a/f", {}));
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(client->channel()->address, masters.address(1));
  EXPECT_EQ(server(1).calls(master_path("CreateFile")).size(), 1u);
  EXPECT_TRUE(masters.ns().find("/a/f"));

  auto retries = capture.find("retriable error; will reconnect and retry");
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0].field("op"), "create_file");
  // The attempt field counts from 1 for the first failed attempt.
  EXPECT_EQ(retries[0].field("attempt"), "1");
  // The frame's events happen inside the operation's span.
  ASSERT_FALSE(retries[0].spans.empty());
  EXPECT_EQ(retries[0].spans.back().name, "create_file");
  EXPECT_EQ(retries[0].field_or_span("path"), "/a/f");
  auto reconnected = capture.find("reconnected to Zembrix Master after failover");
  ASSERT_EQ(reconnected.size(), 1u);
  EXPECT_EQ(reconnected[0].field("addr"), masters.address(1));
  EXPECT_EQ(d["Client.RpcErrorsTotal"], 1);
  EXPECT_EQ(d["Client.RpcUnavailableErrors"], 1);
  EXPECT_EQ(d["Client.CreateFileOps"], 1);
}

// Master 0 keeps running as a standby and answers the first attempt. The client follows to Master
// 1, and each Master records one call carrying the same operation id.
TEST_F(FailoverTest, StandbyAnswersAreFollowedToTheNewPrimary) {
  auto client = connect();
  masters.set_primary(1);  // Master 0 still runs, now as a standby
  auto created = runtime.block_on(client->create_directory("/b", false));
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(server(0).calls(master_path("CreateDirectory")).size(), 1u);
  EXPECT_EQ(server(1).calls(master_path("CreateDirectory")).size(), 1u);
  // The retried request is the same request: one operation id.
  auto first = requests<file_pb::CreateDirectoryPRequest>(server(0), master_path("CreateDirectory")).at(0);
  auto second = requests<file_pb::CreateDirectoryPRequest>(server(1), master_path("CreateDirectory")).at(0);
  EXPECT_EQ(first.options().common_options().operation_id().low(),
            second.options().common_options().operation_id().low());
}

// The restarted Master requires authenticated channels and forgets the old one. The second call
// only succeeds if the client reconnects and authenticates again on the same address.
TEST_F(MasterClientTest, RestartedMasterOnTheSamePortIsReconnectedAndReauthenticated) {
  masters.ns().add_file("/f", 1);
  masters.set_require_authenticated_channel(true);
  auto client = connect();
  ASSERT_TRUE(runtime.block_on(client->get_status("/f", std::nullopt, -1)));
  std::string address = masters.address(0);
  masters.stop(0);
  masters.restart(0);
  EXPECT_EQ(masters.address(0), address);
  auto info = runtime.block_on(client->get_status("/f", std::nullopt, -1));
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(masters.master(0).authenticated_channels().size(), 1u) << "the new channel authenticated afresh";
}

// ---- Namespace changes and the metadata cache ----

std::vector<std::string> invalidated(const logging::ScopedCapture& capture) {
  std::vector<std::string> paths;
  for (const auto& e : capture.find("MetadataCache: invalidated entry")) paths.push_back(*e.field("path"));
  return paths;
}

// Adds a capture for the cache's own target and clears it at construction, so each test starts
// with no invalidation events.
class CacheInvalidationTest : public MasterClientTest {
 protected:
  CacheInvalidationTest() { capture_cache.sink().clear(); }
  // Inserts a minimal FileInfo for each path, so invalidations of these paths are logged.
  void cache_all(std::initializer_list<const char*> paths) {
    for (const char* p : paths) {
      auto info = std::make_shared<FileInfo>();
      info->set_path(p);
      cache->insert(p, info);
    }
  }
  // A round-robin pool around one freshly connected client, so every *_with_cache call goes
  // through that client.
  std::shared_ptr<MasterClientPool> pool() {
    return std::make_shared<MasterClientPool>(std::vector<std::shared_ptr<MasterClient>>{connect()},
                                              MasterPoolSchedule::RoundRobin);
  }

  logging::ScopedCapture capture_cache{"zembrix_sdk::metadata_cache=debug,zembrix_sdk::client=debug"};
  std::shared_ptr<MetadataCache> cache = std::make_shared<MetadataCache>(64, std::chrono::seconds(600));
};

TEST_F(CacheInvalidationTest, DirectoryCreationInvalidatesParentThenPathUnlessTheMasterRefusedIt) {
  masters.ns().add_directory("/a");
  auto p = pool();
  cache_all({"/", "/a", "/a/b", "/x", "/x/y"});
  // A successful mkdir of /a/b invalidates the parent /a first, then /a/b itself; /, /x and /x/y
  // stay cached.
  ASSERT_TRUE(runtime.block_on(create_directory_with_cache(p, cache, "/a/b", false)));
  EXPECT_EQ(invalidated(capture_cache), (std::vector<std::string>{"/a", "/a/b"}));

  capture_cache.sink().clear();
  auto failed = runtime.block_on(create_directory_with_cache(p, cache, "/x/y", false));  // /x does not exist
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), SdkError::Kind::NotFound);
  EXPECT_TRUE(invalidated(capture_cache).empty()) << "a failed creation leaves the cache alone";
  EXPECT_FALSE(cache->get("/x").is_miss());

  capture_cache.sink().clear();
  // The root has no parent, so only "/" is invalidated.
  ASSERT_TRUE(runtime.block_on(create_directory_with_cache(p, cache, "/", false)));
  EXPECT_EQ(invalidated(capture_cache), (std::vector<std::string>{"/"}));
  // A null cache is accepted and the call still reaches the Master.
  ASSERT_TRUE(runtime.block_on(create_directory_with_cache(p, nullptr, "/n", false)))
      << "no cache, no invalidation";
}

TEST_F(CacheInvalidationTest, ADirectoryCreationWhoseAnswersWereLostStillInvalidates) {
  // The Master applies every attempt and each answer is lost: the call fails, yet the directory
  // exists, and the cached absence of it and the parent's listing must go.
  struct Case {
    const char* name;
    grpc::StatusCode code;
  };
  const Case cases[] = {{"deadline", grpc::StatusCode::DEADLINE_EXCEEDED},
                        {"unavailable", grpc::StatusCode::UNAVAILABLE}};
  masters.ns().add_directory("/m");
  auto p = pool();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = fmt::format("/m/{}", c.name);
    cache_all({"/m", path.c_str()});
    capture_cache.sink().clear();
    // Three lost answers use up every attempt, so the call fails with the scripted code even
    // though the Master created the directory.
    server().lose_answer_next(master_path("CreateDirectory"), 3, c.code, "answer lost");
    auto lost = runtime.block_on(create_directory_with_cache(p, cache, path, false));
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().grpc_code(), static_cast<StatusCode>(c.code)) << lost.error();
    EXPECT_TRUE(masters.ns().find(path));
    EXPECT_EQ(invalidated(capture_cache), (std::vector<std::string>{"/m", path}));
    // The cached entry for the new path is gone, so a later lookup misses and goes to the Master.
    EXPECT_TRUE(cache->get(path).is_miss());
  }
}

TEST_F(CacheInvalidationTest, RenameInvalidatesBothParentsAndTreesInOrderWhateverItsOutcome) {
  masters.ns().add_file("/a/x/f", 1);
  masters.ns().add_directory("/b");
  auto p = pool();
  cache_all({"/a", "/a/x", "/a/x/f", "/b", "/b/y"});
  // Invalidation order: source parent, source path and its cached descendants, destination parent,
  // destination path.
  ASSERT_TRUE(runtime.block_on(rename_with_cache(p, cache, "/a/x", "/b/y")));
  EXPECT_EQ(invalidated(capture_cache), (std::vector<std::string>{"/a", "/a/x", "/a/x/f", "/b", "/b/y"}));
  EXPECT_TRUE(masters.ns().find("/b/y/f"));

  // The Master applied the rename but its answer was lost, and the retry is refused: the call
  // fails, the namespace changed all the same, and the cache must not keep the old paths.
  masters.ns().add_directory("/c");
  capture_cache.sink().clear();
  cache_all({"/b", "/b/y", "/b/y/f", "/c"});
  server().lose_answer_next(master_path("Rename"), 1, grpc::StatusCode::UNAVAILABLE, "answer lost");
  // The retry after the lost answer is refused with PERMISSION_DENIED. /c/z was never cached, so
  // no event names it, while the old subtree under /b/y is dropped.
  server().fail_next(master_path("Rename"), 1, grpc::StatusCode::PERMISSION_DENIED, "refused");
  auto refused = runtime.block_on(rename_with_cache(p, cache, "/b/y", "/c/z"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), SdkError::Kind::PermissionDenied) << refused.error();
  EXPECT_EQ(server().calls(master_path("Rename")).size(), 3u) << "one rename before, then two attempts";
  EXPECT_TRUE(masters.ns().find("/c/z/f"));
  EXPECT_FALSE(masters.ns().find("/b/y"));
  EXPECT_EQ(invalidated(capture_cache), (std::vector<std::string>{"/b", "/b/y", "/b/y/f", "/c"}));
}

TEST_F(CacheInvalidationTest, DeleteInvalidatesTheTreeWhenRecursiveEvenWhenItFails) {
  masters.ns().add_file("/d/e/f", 1);
  auto p = pool();
  cache_all({"/", "/d", "/d/e", "/d/e/f"});
  CounterDeltas d;
  // A non-recursive delete of a non-empty directory fails, yet invalidates the parent and the
  // path. /d/e and /d/e/f stay cached.
  auto not_empty = runtime.block_on(delete_with_cache(p, cache, "/d", {}));
  ASSERT_FALSE(not_empty);
  EXPECT_EQ(not_empty.error().kind(), SdkError::Kind::DirectoryNotEmpty) << not_empty.error();
  EXPECT_EQ(invalidated(capture_cache), (std::vector<std::string>{"/", "/d"}));
  capture_cache.sink().clear();
  // Only "/" and "/d" were dropped, so only they are cached again; the recursive delete then
  // invalidates /d's whole cached subtree as well.
  cache_all({"/", "/d"});
  ASSERT_TRUE(runtime.block_on(delete_with_cache(p, cache, "/d", {.recursive = true})));
  EXPECT_EQ(invalidated(capture_cache), (std::vector<std::string>{"/", "/d", "/d/e", "/d/e/f"}));
  EXPECT_EQ(d["Client.DeleteOps"], 2) << "counted once per delete call";
}

TEST_F(CacheInvalidationTest, AChangeDroppedOnItsWayStillInvalidates) {
  // The call reaches the Master, which may apply it, and the caller drops it before any answer:
  // what it may have changed must not be served from the cache afterwards.
  struct Case {
    const char* name;
    const char* method;
    std::function<rt::Task<Result<void>>(std::shared_ptr<MasterClientPool>)> run;
    std::vector<std::string> invalidated;
  };
  masters.ns().add_file("/s/f", 1);
  masters.ns().add_directory("/t");
  // For each change, the paths that must be invalidated once the call is dropped. The delete is
  // not recursive, so only the parent and the file are dropped.
  const std::vector<Case> cases = {
      {"mkdir",
       "CreateDirectory",
       [this](auto p) { return create_directory_with_cache(p, cache, "/t/new", false); },
       {"/t", "/t/new"}},
      {"rename",
       "Rename",
       [this](auto p) { return rename_with_cache(p, cache, "/s/f", "/t/g"); },
       {"/s", "/s/f", "/t", "/t/g"}},
      {"delete",
       "Remove",
       [this](auto p) { return delete_with_cache(p, cache, "/s/f", {}); },
       {"/s", "/s/f"}},
  };
  auto p = pool();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts with the same cached paths, no events and no recorded calls.
    cache_all({"/s", "/s/f", "/t", "/t/new", "/t/g"});
    capture_cache.sink().clear();
    server().clear_calls();
    server().hang_next(master_path(c.method), 1);
    auto call = runtime.spawn(c.run(p));
    ASSERT_TRUE(server().wait_for_calls(1, 10s, master_path(c.method)));
    // Invalidation happens when the call ends, here by being aborted, not when it is sent.
    EXPECT_TRUE(invalidated(capture_cache).empty()) << "nothing before the call ends";
    call.abort();
    auto joined = call.join_blocking();
    ASSERT_FALSE(joined);
    // Aborting the task yields an aborted join error, not the call's own result.
    EXPECT_TRUE(joined.error().is_aborted());
    EXPECT_EQ(invalidated(capture_cache), c.invalidated);
  }
}

// With both Masters stopped, discovery gives up at its 200 ms deadline. The error lists the last
// round's failure for each address, in address order.
TEST_F(FailoverTest, NoReachableMasterFailsTheConnectAtTheDiscoveryDeadline) {
  auto config = config_for(masters);
  config.master_inquire_deadline = 200ms;
  masters.stop(0);
  masters.stop(1);
  auto start = std::chrono::steady_clock::now();
  auto client =
      runtime.block_on(MasterClient::connect(config, master_inquire::make_master_inquire_client(config)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind(), SdkError::Kind::Internal);
  EXPECT_TRUE(
      client.error().message().ends_with(fmt::format("across 2 addresses. Last round errors: [{}: connection "
                                                     "failed: transport error; {}: connection failed: "
                                                     "transport error]",
                                                     masters.address(0), masters.address(1))))
      << client.error();
}

// ---- Pool ----

TEST_F(MasterClientTest, ReconnectsSwapTheChannelOrLeaveItWhenTheyFail) {
  masters.ns().add_file("/f", 1);
  auto client = connect();
  auto first = client->channel();

  // A reconnect whose authentication fails leaves the slot alone; calls still use that channel.
  server().fail_next(kAuthenticatePath, 1, grpc::StatusCode::UNAVAILABLE);
  EXPECT_FALSE(runtime.block_on(client->reconnect()));
  EXPECT_EQ(client->channel(), first);

  // Two reconnects at once both succeed; the slot holds one of their channels and later calls
  // use it.
  auto a = runtime.spawn(client->reconnect());
  auto b = runtime.spawn(client->reconnect());
  auto ra = a.join_blocking();
  auto rb = b.join_blocking();
  ASSERT_TRUE(ra && *ra);
  ASSERT_TRUE(rb && *rb);
  auto now = client->channel();
  EXPECT_NE(now, first);
  ASSERT_TRUE(runtime.block_on(client->get_status("/f", std::nullopt, -1)));
  auto call = server().calls(master_path("GetStatus")).back();
  // The next call must carry the id of the channel now in the slot.
  EXPECT_EQ(call.metadata.find("channel-id")->second, now->channel_id);
  EXPECT_EQ(capture.find("reconnected to Zembrix Master after failover").size(), 2u);
}

// Pool size 3 with the P2c schedule: three clients, one connect log reporting the size, and three
// distinct channel ids.
TEST_F(MasterClientTest, PoolConnectsTheConfiguredNumberOfClients) {
  auto config = config_for(masters);
  config.master_connection_pool_size = 3;
  config.master_pool_schedule = MasterPoolSchedule::P2c;
  auto pool =
      runtime.block_on(MasterClientPool::connect(config, master_inquire::make_master_inquire_client(config)));
  ASSERT_TRUE(pool) << pool.error();
  EXPECT_EQ((*pool)->clients().size(), 3u);
  auto connected = capture.find("MasterClientPool connected");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].field("pool_size"), "3");
  std::set<std::string> ids;
  for (const auto& c : (*pool)->clients()) ids.insert(c->channel()->channel_id);
  EXPECT_EQ(ids.size(), 3u) << "one channel each";
}

// An inquire client that holds every discovery at a gate until `expected` discoveries have asked.
// The last to ask either opens the gate (all then name the Master) or fails at once, leaving the
// others parked until they are dropped. The test keeps it alive beyond every discovery.
class GatedInquire final : public MasterInquireClient {
 public:
  // The inquire client used by the pool tests; it shares its gate and counters across every
  // discovery in a test.
  GatedInquire(std::string address, std::size_t expected, bool last_fails)
      : address_(std::move(address)), expected_(expected), last_fails_(last_fails) {}

  // fetch_add returns the count before this caller. Example: with expected 4, the callers see 0,
  // 1, 2, 3, and the one seeing 3 makes 4. That caller either fails at once, before Parked exists,
  // so it is not counted as dropped, or replaces the only sender with an empty one, which closes
  // the channel and releases every waiting recv.
  rt::Task<Result<std::string>> get_primary_rpc_address() override {
    if (arrived_.fetch_add(1) + 1 == expected_) {
      if (last_fails_) co_return std::unexpected(SdkError::master_unavailable("no primary"));
      gate_.first = rt::Sender<int>();
    }
    // Its destructor runs when the coroutine frame is destroyed. If recv never returned, released
    // is still false and the caller is counted as dropped.
    struct Parked {
      std::atomic<int>& dropped;
      bool released = false;
      ~Parked() {
        if (!released) dropped.fetch_add(1);
      }
    } parked{dropped_};
    auto gate = gate_.second;
    co_await gate.recv();  // returns once the gate's sender is gone
    parked.released = true;
    co_return address_;
  }
  std::vector<std::string> get_master_rpc_addresses() const override { return {address_}; }
  rt::Task<void> reset_primary() override { co_return; }

  int arrived() const { return static_cast<int>(arrived_.load()); }
  int dropped() const { return dropped_.load(); }

 private:
  const std::string address_;
  const std::size_t expected_;
  const bool last_fails_;
  std::atomic<std::size_t> arrived_{0};
  std::atomic<int> dropped_{0};
  // Capacity 1, but nothing is ever sent; only closing the sender releases the waiters.
  std::pair<rt::Sender<int>, rt::Receiver<int>> gate_ = rt::channel<int>(1);
};

// The configuration is destroyed before the connect task first runs, so the task must hold its own
// copy to produce a two-client pool.
TEST_F(MasterClientTest, SpawnedPoolConnectHoldsItsOwnConfiguration) {
  // The caller's configuration goes before the task first runs.
  auto config = std::make_unique<ZembrixConfig>(config_for(masters));
  config->master_connection_pool_size = 2;
  auto connecting = MasterClientPool::connect(*config, master_inquire::make_master_inquire_client(*config));
  config.reset();
  auto pool = runtime.spawn(std::move(connecting)).join_blocking();
  ASSERT_TRUE(pool && *pool) << (pool ? pool->error().to_string() : "aborted");
  EXPECT_EQ((**pool)->clients().size(), 2u);
}

// The gate opens only when all four discoveries have asked. If connects ran one after another, the
// first would wait forever and the 10 s timeout would fire instead.
TEST_F(MasterClientTest, PoolStartsEveryConnectAtOnce) {
  // Each discovery waits until all of them have asked: connects made one after another never
  // get past the first.
  auto config = config_for(masters);
  config.master_connection_pool_size = 4;
  auto inquire = std::make_shared<GatedInquire>(config.master_addr, 4, false);
  auto pool = runtime.block_on(rt::timeout(10s, MasterClientPool::connect(config, inquire)));
  // An empty outer result means the timeout fired before the pool finished.
  ASSERT_TRUE(pool) << "only " << inquire->arrived() << " of 4 connects started";
  ASSERT_TRUE(*pool) << pool->error();
  EXPECT_EQ((**pool)->clients().size(), 4u);
  for (const auto& client : (**pool)->clients()) EXPECT_NE(client, nullptr);
  EXPECT_EQ(server().calls(kAuthenticatePath).size(), 4u);
}

// The third discovery fails at once. The pool must return that failure while the other two are
// still parked, and drop them rather than wait.
TEST_F(MasterClientTest, PoolFailsWithTheFirstFailureAndDropsTheConnectsStillRunning) {
  auto config = config_for(masters);
  config.master_connection_pool_size = 3;
  auto inquire = std::make_shared<GatedInquire>(config.master_addr, 3, true);
  auto pool = runtime.block_on(rt::timeout(10s, MasterClientPool::connect(config, inquire)));
  ASSERT_TRUE(pool) << "only " << inquire->arrived() << " of 3 connects started";
  ASSERT_FALSE(*pool);
  EXPECT_EQ(pool->error().kind(), SdkError::Kind::MasterUnavailable) << pool->error();
  // The two connects parked in their discovery are dropped (they unwind in the background).
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (inquire->dropped() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(inquire->dropped(), 2);
  EXPECT_TRUE(capture.find("MasterClientPool connected").empty());
}

// Five picks over three clients cycle c0, c1, c2, c0, c1. A single-client pool always returns that
// client and never advances its counter, under either schedule.
TEST_F(MasterClientTest, RoundRobinTurnsAndASingleClientIsAlwaysPicked) {
  auto c0 = connect(), c1 = connect(), c2 = connect();
  MasterClientPool pool({c0, c1, c2}, MasterPoolSchedule::RoundRobin);
  std::vector<std::shared_ptr<MasterClient>> picked;
  for (int i = 0; i < 5; ++i) picked.push_back(pool.pick());
  EXPECT_EQ(picked, (std::vector<std::shared_ptr<MasterClient>>{c0, c1, c2, c0, c1}));
  for (auto schedule : {MasterPoolSchedule::RoundRobin, MasterPoolSchedule::P2c}) {
    MasterClientPool one({c0}, schedule);
    EXPECT_EQ(one.pick(), c0);
    EXPECT_EQ(one.round_robin_counter(), 0u);
  }
}

// With no calls in flight, P2C draws two distinct clients and keeps the first one drawn. Once one
// client has three calls in flight and the other one, every pick must return the less busy client.
TEST_F(MasterClientTest, PowerOfTwoChoicesPrefersTheLessBusyClient) {
  masters.ns().add_file("/f", 1);
  auto config = config_for(masters);
  config.request_timeout = 1s;
  auto busy = connect(config), idle = connect(config);
  MasterClientPool pool({busy, idle}, MasterPoolSchedule::P2c);
  // Idle pool: the first-drawn client each time.
  for (int i = 0; i < 8; ++i) {
    capture.sink().clear();
    auto picked = pool.pick();
    auto event = capture.find("P2C pick").at(0);
    EXPECT_EQ(event.field("picked"), event.field("a_idx"));
    EXPECT_NE(event.field("a_idx"), event.field("b_idx"));
  }
  // Three calls in flight on one client, one on the other.
  server().hang_next(master_path("GetStatus"), 4);
  std::vector<rt::JoinHandle<Result<FileInfo>>> calls;
  for (int i = 0; i < 3; ++i) calls.push_back(runtime.spawn(busy->get_status("/f", std::nullopt, -1)));
  calls.push_back(runtime.spawn(idle->get_status("/f", std::nullopt, -1)));
  ASSERT_TRUE(server().wait_for_calls(4, 10s, master_path("GetStatus")));
  ASSERT_EQ(busy->in_flight(), 3u);
  ASSERT_EQ(idle->in_flight(), 1u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(pool.pick(), idle);
  // The hung calls are aborted and joined so no task outlives the test.
  for (auto& c : calls) c.abort();
  for (auto& c : calls) c.join_blocking();
}

// ---- Worker manager ----

TEST_F(FailoverTest, WorkerListFollowsAFailoverOnce) {
  block_pb::WorkerInfo w1, w2;
  w1.set_id(1);
  w2.set_id(2);
  masters.ns().set_workers({w1, w2});
  auto config = config_for(masters);
  auto client = runtime.block_on(worker_manager::WorkerManagerClient::connect(
      config, master_inquire::make_master_inquire_client(config)));
  ASSERT_TRUE(client) << client.error();
  auto workers = runtime.block_on((*client)->get_worker_info_list());
  ASSERT_TRUE(workers) << workers.error();
  ASSERT_EQ(workers->size(), 2u);
  EXPECT_EQ((*workers)[0].id(), 1);
  EXPECT_EQ((*workers)[1].id(), 2);

  masters.stop(0);
  masters.set_primary(1);
  workers = runtime.block_on((*client)->get_worker_info_list());
  ASSERT_TRUE(workers) << workers.error();
  EXPECT_EQ(workers->size(), 2u);
  EXPECT_EQ(server(1).calls(kGetWorkerInfoListPath).size(), 1u);

  // A non-retriable failure is returned after one call.
  server(1).fail_next(kGetWorkerInfoListPath, 1, grpc::StatusCode::PERMISSION_DENIED, "no");
  workers = runtime.block_on((*client)->get_worker_info_list());
  ASSERT_FALSE(workers);
  EXPECT_EQ(workers.error().kind(), SdkError::Kind::PermissionDenied);
  EXPECT_EQ(server(1).calls(kGetWorkerInfoListPath).size(), 2u);

  // A retriable failure is followed once: when the call after the reconnect fails as well, its
  // error is returned and nothing more is tried.
  server(1).fail_next(kGetWorkerInfoListPath, 2, grpc::StatusCode::UNAVAILABLE, "still down");
  workers = runtime.block_on((*client)->get_worker_info_list());
  ASSERT_FALSE(workers);
  EXPECT_EQ(workers.error().kind(), SdkError::Kind::Grpc) << workers.error();
  EXPECT_EQ(server(1).calls(kGetWorkerInfoListPath).size(), 4u);

  // A former primary that keeps running as a standby answers UNAVAILABLE: followed as well, so the
  // list never stays with a Master that no longer serves it.
  masters.restart(0);
  masters.set_primary(0);
  masters.ns().set_workers({w2});
  workers = runtime.block_on((*client)->get_worker_info_list());
  ASSERT_TRUE(workers) << workers.error();
  ASSERT_EQ(workers->size(), 1u);
  EXPECT_EQ((*workers)[0].id(), 2);
  EXPECT_EQ(server(1).calls(kGetWorkerInfoListPath).size(), 5u);
  EXPECT_EQ(server(0).calls(kGetWorkerInfoListPath).size(), 1u);

  // An empty worker set still comes back as a successful, empty list.
  masters.ns().set_workers({});
  workers = runtime.block_on((*client)->get_worker_info_list());
  ASSERT_TRUE(workers);
  EXPECT_TRUE(workers->empty()) << "an empty list is a success";
}

}  // namespace
}  // namespace zembrix_sdk::client::master
