// WorkerClient (connect, authentication, CheckBlocks, address helpers) and WorkerClientPool
// (round-robin slots, single-flight connect and reconnect, forced reconnect, invalidation)
// against the test Worker.

#include "client/worker.h"

#include <gtest/gtest.h>

#include "cluster/fake_worker.h"
#include "io/reader.h"
#include "logging/logging.h"
#include "metrics_registry.h"
#include "rpc/testdata/misreported_connect.h"

namespace zembrix_sdk::client::worker {
namespace {

using testing::FakeWorker;
using testing::FakeWorkerOptions;

// The fake Worker counts calls by method path, so calls to this one count how many channels
// authenticated.
constexpr std::string_view kAuthenticate =
    "/com.vantel.lum.zembrix.grpc.sasl.SaslAuthenticationService/authenticate";

// Each test gets its own runtime, fake Worker and default config with a username. The 30 s connect
// limit keeps connects on a loaded machine from timing out.
class WorkerTest : public ::testing::Test {
 protected:
  WorkerTest() {
    config_ = ZembrixConfig::defaults();
    config_.auth_username = "alice";
    config_.connect_timeout = std::chrono::seconds(30);
  }
  template <typename T>
  T run(rt::Task<T> task) {
    // Blocks the test thread until the task has finished on the runtime.
    return runtime_.block_on(std::move(task));
  }
  // Starts `task` on the runtime without waiting for it.
  template <typename T>
  rt::JoinHandle<T> start(rt::Task<T> task) {
    return runtime_.spawn(std::move(task));
  }
  // One authentication per connect, so this counts the connects that reached the Worker.
  std::size_t authentications() const { return worker_.call_count(std::string(kAuthenticate)); }

  rt::Runtime runtime_;
  FakeWorker worker_;
  ZembrixConfig config_;
};

TEST_F(WorkerTest, ConnectAuthenticatesTheChannelAndCallsCarryItsId) {
  logging::ScopedCapture capture("debug");
  auto client = run(WorkerClient::connect(worker_.address(), config_));
  ASSERT_TRUE(client) << client.error();
  EXPECT_EQ(client->addr(), worker_.address());
  // Generation 0: a client made by `connect` outside the pool has no generation of its own.
  EXPECT_EQ(client->generation(), 0u);
  EXPECT_TRUE(client->has_sasl_stream());
  // The test checks that the channel id is 36 characters long.
  EXPECT_EQ(client->channel_id().size(), 36u);
  auto auths = worker_.auth_calls();
  ASSERT_EQ(auths.size(), 1u);
  // The first message of the authentication stream names the channel id that later calls carry,
  // which ties the two together.
  EXPECT_EQ(auths[0].messages.at(0).client_id(), client->channel_id());
  auto connected = capture.find("connected to Zembrix Worker");
  ASSERT_EQ(connected.size(), 1u);
  // The default auth type shows as "simple" in the connect log.
  EXPECT_EQ(connected[0].field("auth_type"), "simple");
  EXPECT_EQ(connected[0].field("addr"), worker_.address());
}

TEST_F(WorkerTest, NoSaslConnectSendsNothingButStillHasAnId) {
  // This Worker runs without SASL and accepts calls from unauthenticated channels.
  FakeWorker open_worker(FakeWorkerOptions{.sasl = false});
  logging::ScopedCapture capture("debug");
  config_.auth_type = AuthType::NoSasl;
  auto client = run(WorkerClient::connect(open_worker.address(), config_));
  ASSERT_TRUE(client) << client.error();
  EXPECT_FALSE(client->has_sasl_stream());
  EXPECT_EQ(open_worker.call_count(std::string(kAuthenticate)), 0u);
  auto connected = capture.find("connected to Zembrix Worker");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].field("auth_type"), "nosasl");
  // With no SASL stream, calls still go through on the channel id alone.
  auto checked = run(client->check_blocks({1}));
  ASSERT_TRUE(checked) << checked.error();

  // `connect_simple` also gives the channel an id, but logs a separate "(no auth)" message.
  auto simple = run(WorkerClient::connect_simple(open_worker.address(), std::chrono::seconds(5)));
  ASSERT_TRUE(simple) << simple.error();
  EXPECT_FALSE(simple->has_sasl_stream());
  EXPECT_EQ(simple->generation(), 0u);
  EXPECT_EQ(simple->channel_id().size(), 36u);
  EXPECT_TRUE(capture.contains("connected to Zembrix Worker (no auth)"));
}

// Bad addresses are refused before any connect attempt. Unreachable ones fail as transport errors
// whose detail starts with the address.
TEST_F(WorkerTest, ConnectFailuresHaveTheirKinds) {
  testing::SilentListener silent;
  // Only the silent listener's connect is meant to run out of time. A refused connect ends as soon
  // as the refusal is seen, and the connect to the live Worker below must succeed: on a loaded
  // machine either can take longer than a short limit.
  const auto generous = std::chrono::seconds(30);
  struct Case {
    const char* name;
    std::string addr;
    std::chrono::milliseconds connect_timeout;
    SdkError::Kind kind;
    std::string grpc_says = {};  // in a transport failure's detail
  };
  // The three Config cases are an address with a space, a negative port and an empty host. The two
  // Transport cases are a refused connect and one that runs out of time.
  std::vector<Case> cases = {
      {"address with a space", "bad host:9203", generous, SdkError::Kind::Config},
      {"negative port", "w1:-1", generous, SdkError::Kind::Config},
      {"empty host", ":1", generous, SdkError::Kind::Config},
      {"nothing listens", testing::refused_address(), generous, SdkError::Kind::Transport,
       "Connection refused"},
      {"listener that never speaks", silent.address(), std::chrono::milliseconds(300),
       SdkError::Kind::Transport, "code: 'Deadline expired before operation could complete'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logging::ScopedCapture capture("debug");
    ZembrixConfig config = config_;
    config.connect_timeout = c.connect_timeout;
    auto client = run(WorkerClient::connect(c.addr, config));
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().kind(), c.kind) << client.error();
    if (c.kind == SdkError::Kind::Config) {
      EXPECT_TRUE(client.error().message().starts_with("invalid worker endpoint: ")) << client.error();
    }
    if (c.kind == SdkError::Kind::Transport) {
      // The text stays the transport error's own; the detail, for logs, names the Worker and
      // keeps gRPC's code and message.
      EXPECT_EQ(client.error().to_string(), "gRPC transport error: transport error \u2014 transport error");
      const std::string detail = client.error().transport_error()->detail;
      EXPECT_TRUE(detail.starts_with(c.addr + ": code: '")) << detail;
      EXPECT_NE(detail.find(c.grpc_says), std::string::npos) << detail;
      auto failed = capture.find("connecting to Zembrix Worker failed");
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].field("addr"), c.addr);
      // The logged status, prefixed with the address, is exactly the error's detail.
      EXPECT_EQ(c.addr + ": " + failed[0].field("status").value_or(""), detail);
    }
  }
  // A refused authentication is the authenticator's error, unchanged.
  worker_.set_auth_mode(testing::WorkerAuthMode::kRefuse);
  // The connect reaches a Worker that refuses to authenticate, so the failure comes from the
  // authenticator, not the transport.
  auto refused = run(WorkerClient::connect(worker_.address(), config_));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("SASL authentication")) << refused.error();
}

TEST_F(WorkerTest, CheckBlocksAsksInOrderAndKeepsTheAnswerAsItCame) {
  auto client = run(WorkerClient::connect(worker_.address(), config_)).value();
  // The empty-list case is checked first, so the fake Worker's call log is still empty when the
  // test looks at it.
  auto none = run(client.check_blocks({}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(worker_.check_blocks_calls().empty()) << "an empty list makes no call";

  worker_.put_block(7, "0123456789");
  // The request keeps the duplicate and the order. The answer has only block 7, with its 10 bytes;
  // block 9 is not held and is missing.
  auto found = run(client.check_blocks({7, 7, 9}));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(worker_.check_blocks_calls().back(), (std::vector<int64_t>{7, 7, 9}));
  EXPECT_EQ(*found, (std::unordered_map<int64_t, int64_t>{{7, 10}}));

  // Two entries for block 7: the later one wins.
  worker_.script_check_blocks_raw(std::string("\x0a\x04\x08\x07\x10\x64\x0a\x05\x08\x07\x10\xc8\x01", 13));
  auto repeated = run(client.check_blocks({7}));
  ASSERT_TRUE(repeated) << repeated.error();
  EXPECT_EQ(*repeated, (std::unordered_map<int64_t, int64_t>{{7, 200}}));

  // Once the Worker forgets channel ids, the id the client sends is unknown to it, and that
  // refusal is classified as an authentication failure.
  worker_.forget_channel_ids();
  auto refused = run(client.check_blocks({7}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), SdkError::Kind::AuthenticationFailed);
}

TEST_F(WorkerTest, SpawnedOperationsHoldTheirOwnArguments) {
  // Each task is made, then the caller's argument goes before the task first runs: the task must
  // hold its own (the sanitizers see a dangling one).
  worker_.put_block(7, "0123456789");
  auto config = std::make_unique<ZembrixConfig>(config_);
  // The task is only created here; the config it was given is destroyed before the task first
  // runs.
  auto connecting = WorkerClient::connect(worker_.address(), *config);
  config.reset();
  auto connected = start(std::move(connecting)).join_blocking();
  ASSERT_TRUE(connected && *connected);

  auto client = std::make_unique<WorkerClient>(**connected);
  auto checking = client->check_blocks({7});
  // Both tasks are created while the client still exists. The client is destroyed before either
  // task runs.
  auto opening = read_block(*client, 7, 0, 10, 10, std::nullopt, std::nullopt);
  client.reset();
  auto checked = start(std::move(checking)).join_blocking();
  ASSERT_TRUE(checked && *checked) << (checked ? checked->error().to_string() : "aborted");
  EXPECT_EQ(**checked, (std::unordered_map<int64_t, int64_t>{{7, 10}}));
  auto opened = start(std::move(opening)).join_blocking();
  ASSERT_TRUE(opened && *opened) << (opened ? opened->error().to_string() : "aborted");
  // Reading one response shows the ReadBlock call survived the loss of its client.
  auto first = run((*opened)->responses->read());
  EXPECT_TRUE(first.has_value()) << "the block's data flows";
}

TEST(WorkerAddressTest, WritesHostAndPortWithDefaults) {
  struct Case {
    std::optional<std::string> host;
    std::optional<int32_t> port;
    std::string expected;
  };
  // Only an absent host or port gets the default. An empty host and a negative port are written as
  // they are.
  for (const auto& c : std::vector<Case>{{"w1", 800, "w1:800"},
                                         {std::nullopt, 800, "127.0.0.1:800"},
                                         {"w1", std::nullopt, "w1:9203"},
                                         {"", 1, ":1"},
                                         {"w1", -1, "w1:-1"}}) {
    block_pb::WorkerNetAddress a;
    if (c.host) a.set_host(*c.host);
    if (c.port) a.set_rpc_port(*c.port);
    EXPECT_EQ(worker_address(a), c.expected);
  }
}

TEST(IsLocalHostTest, KnowsThisMachine) {
  EXPECT_TRUE(is_local_host("127.0.0.1"));
  EXPECT_TRUE(is_local_host("localhost"));
  EXPECT_FALSE(is_local_host("192.0.2.1"));  // TEST-NET-1, never assigned to a machine
  EXPECT_FALSE(is_local_host("no-such-host.invalid"));
}

// ---- Pool ----

class PoolTest : public WorkerTest {
 protected:
  std::shared_ptr<WorkerClientPool> make_pool(std::uint64_t size) {
    // `worker_connection_pool_size` becomes the pool's slots per Worker.
    config_.worker_connection_pool_size = size;
    return WorkerClientPool::create(config_);
  }
  // A connector that counts connects and holds each one at a gate until it is opened.
  void gate_connects(WorkerClientPool& pool) {
    // Every connect, counted or not, goes through this connector, so the count equals the connects
    // the pool started.
    pool.set_connector([this](std::string addr, ZembrixConfig config) -> rt::Task<Result<WorkerClient>> {
      connects_.fetch_add(1);
      auto gate = gate_.second;
      // Each connect takes its own copy of the receiver; nothing is ever sent, so all copies wait
      // until the gate closes.
      co_await gate.recv();  // returns once the gate's sender is gone
      co_return co_await WorkerClient::connect(std::move(addr), std::move(config));
    });
  }
  // Replacing the sender destroys the only original sender, which closes the channel and releases
  // every waiting connect at once.
  void open_gate() { gate_.first = rt::Sender<int>(); }

  std::atomic<int> connects_{0};
  // Capacity 1 does not matter: the gate is only ever closed, never written to.
  std::pair<rt::Sender<int>, rt::Receiver<int>> gate_ = rt::channel<int>(1);
};

TEST_F(PoolTest, ConcurrentFirstRequestsMakeOneConnect) {
  auto pool = make_pool(1);
  gate_connects(*pool);
  std::vector<rt::JoinHandle<Result<WorkerClient>>> waiting;
  for (int i = 0; i < 8; ++i) waiting.push_back(start(pool->get_or_create(worker_.address())));
  // Every request is in: one holds the slot lock inside its connect, the others wait for it.
  while (connects_.load() == 0) std::this_thread::yield();
  open_gate();
  for (auto& w : waiting) {
    auto client = w.join_blocking().value();
    ASSERT_TRUE(client) << client.error();
    // Every request gets the one client. Pool generations start at 1.
    EXPECT_EQ(client->generation(), 1u);
  }
  EXPECT_EQ(connects_.load(), 1);
  EXPECT_EQ(authentications(), 1u);
  EXPECT_EQ(pool->clients().size(), 1u);
  EXPECT_EQ(pool->clients().begin()->first, worker_.address()) << "pool size 1: the slot key is the address";
}

TEST_F(PoolTest, AConnectMisreportedAsFailedStillGetsTheLiveWorker) {
  // gRPC takes the first connection attempt, still under way, for a failed one (as when errno
  // changed under it): the live Worker is connected all the same.
  auto pool = make_pool(2);
  const int before = rpc::testing::misreported_connects();
  rpc::testing::misreport_next_connects(1);
  auto client = run(pool->get_or_create(worker_.address()));
  rpc::testing::misreport_next_connects(0);
  ASSERT_EQ(rpc::testing::misreported_connects() - before, 1) << "the hook did not reach gRPC's connect";
  ASSERT_TRUE(client) << client.error();
  EXPECT_TRUE(run(client->check_blocks({1})));
  EXPECT_EQ(pool->clients().size(), 1u);
}

// With three slots, each new client takes the next generation: 1, 2 and 3. The fourth request
// wraps round to slot 0 and gets its existing client.
TEST_F(PoolTest, SlotsRotateAndEachHasItsOwnConnection) {
  auto pool = make_pool(3);
  const std::string a = worker_.address();
  std::vector<WorkerClient> got;
  for (int i = 0; i < 4; ++i) got.push_back(run(pool->get_or_create(a)).value());
  EXPECT_EQ(got[0].generation(), 1u);
  EXPECT_EQ(got[1].generation(), 2u);
  EXPECT_EQ(got[2].generation(), 3u);
  EXPECT_EQ(got[3].generation(), 1u) << "the fourth request is slot 0 again";
  auto clients = pool->clients();
  // With more than one slot, each slot's key is the address, "#" and the slot number.
  for (int slot = 0; slot < 3; ++slot) EXPECT_TRUE(clients.contains(a + "#" + std::to_string(slot)));
  // Use every client so the Worker sees each connection.
  for (auto& c : got) ASSERT_TRUE(run(c.check_blocks({1})));
  EXPECT_EQ(worker_.connection_count(), 3u);
}

TEST_F(PoolTest, ConcurrentReconnectsOfOneGenerationCoalesce) {
  auto pool = make_pool(1);
  auto first = run(pool->get_or_create(worker_.address())).value();
  // The counters are process-wide, so the test compares them to their values before the
  // reconnects.
  auto total = MetricsRegistry::counter("Client.WorkerReconnectsTotal");
  auto coalesced = MetricsRegistry::counter("Client.WorkerReconnectsCoalesced");
  const int64_t total_before = total.get(), coalesced_before = coalesced.get();
  gate_connects(*pool);
  // Both callers report the same failed generation, 1, while the slot lock lets only one of them
  // connect.
  auto a = start(pool->reconnect_stale(worker_.address(), first.generation()));
  auto b = start(pool->reconnect_stale(worker_.address(), first.generation()));
  while (connects_.load() == 0) std::this_thread::yield();
  open_gate();
  auto ra = a.join_blocking().value(), rb = b.join_blocking().value();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->generation(), 2u);
  EXPECT_EQ(rb->generation(), 2u);
  EXPECT_EQ(connects_.load(), 1);
  EXPECT_EQ(total.get(), total_before + 1);
  // One reconnect ran. The other caller found a client newer than generation 1 in the slot and
  // took that one.
  EXPECT_EQ(coalesced.get(), coalesced_before + 1);
  // An older generation than the slot's coalesces; the current one reconnects.
  auto older = run(pool->reconnect_single_flight(worker_.address(), worker_.address(), 1));
  ASSERT_TRUE(older);
  EXPECT_EQ(older->generation(), 2u);
  auto current = run(pool->reconnect_single_flight(worker_.address(), worker_.address(), 2));
  ASSERT_TRUE(current);
  EXPECT_EQ(current->generation(), 3u);
}

// `force_reconnect` ignores generations: each call adds one authentication and the next generation
// number.
TEST_F(PoolTest, ForcedReconnectAlwaysConnects) {
  auto pool = make_pool(1);
  auto first = run(pool->get_or_create(worker_.address())).value();
  auto again = run(pool->force_reconnect(worker_.address())).value();
  auto third = run(pool->force_reconnect(worker_.address())).value();
  EXPECT_EQ(first.generation(), 1u);
  EXPECT_EQ(again.generation(), 2u);
  EXPECT_EQ(third.generation(), 3u) << "even though the slot held the newest client";
  EXPECT_EQ(authentications(), 3u);
}

// After two requests with two slots, the next round-robin slot is 0 again.
TEST_F(PoolTest, StaleGenerationNoSlotHoldsTakesTheNextSlot) {
  auto pool = make_pool(2);
  run(pool->get_or_create(worker_.address())).value();
  run(pool->get_or_create(worker_.address())).value();
  auto coalesced = MetricsRegistry::counter("Client.WorkerReconnectsCoalesced");
  const int64_t before = coalesced.get();
  // No slot holds generation 99, so the call takes the client of the next slot, 0, which is
  // generation 1, without connecting.
  auto got = run(pool->reconnect_stale(worker_.address(), 99));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->generation(), 1u);
  EXPECT_EQ(authentications(), 2u) << "no connect";
  EXPECT_EQ(coalesced.get(), before + 1);
}

// With the Worker stopped, the reconnect fails as a transport error and the old client is dropped,
// not kept.
TEST_F(PoolTest, FailedReconnectLeavesTheSlotEmpty) {
  auto pool = make_pool(1);
  auto first = run(pool->get_or_create(worker_.address())).value();
  worker_.stop();
  auto failed = run(pool->reconnect_stale(worker_.address(), first.generation()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), SdkError::Kind::Transport);
  EXPECT_TRUE(pool->clients().empty());
  worker_.restart();
  auto next = run(pool->get_or_create(worker_.address()));
  ASSERT_TRUE(next) << next.error();
  // Generation 2: the failed connect did not use a generation number.
  EXPECT_EQ(next->generation(), 2u);
}

TEST_F(PoolTest, InvalidateForgetsClientsLocksAndPosition) {
  auto pool = make_pool(2);
  logging::ScopedCapture capture("debug");
  // Invalidating a Worker the pool never saw logs nothing.
  pool->invalidate("127.0.0.1:1");
  EXPECT_TRUE(capture.events().empty()) << "nothing to forget";
  run(pool->get_or_create(worker_.address())).value();  // slot 0
  run(pool->get_or_create(worker_.address())).value();  // slot 1
  pool->invalidate(worker_.address());
  EXPECT_TRUE(pool->clients().empty());
  EXPECT_EQ(capture.find("invalidated WorkerClient from pool").size(), 2u);
  EXPECT_EQ(capture.find("removed reconnect lock for invalidated worker").size(), 2u);
  auto next = run(pool->get_or_create(worker_.address())).value();
  // Invalidate resets the round-robin position but not the generation counter. The next client is
  // generation 3 and lands in slot 0.
  EXPECT_EQ(next.generation(), 3u);
  EXPECT_TRUE(pool->clients().contains(worker_.address() + "#0")) << "the next request starts at slot 0";
}

// After a Worker restart forgets the channel, the read fails as an authentication failure and one
// reconnect through the pool brings a client that reads again.
TEST_F(PoolTest, AuthenticationFailureRecoversThroughAReconnect) {
  auto pool = make_pool(1);
  worker_.put_block(3, "abcdef");
  auto client = run(pool->get_or_create(worker_.address())).value();
  worker_.forget_channel_ids();
  // The Worker has forgotten the channel id the pooled client carries, so the read fails as an
  // authentication failure.
  auto failed = run(io::GrpcBlockReader::positioned_read(client, 3, 0, 6, 1 << 20));
  ASSERT_FALSE(failed);
  ASSERT_EQ(failed.error().kind(), SdkError::Kind::AuthenticationFailed);
  // Giving the failed client's generation makes the pool replace exactly that client. The new one
  // reads the block's six bytes.
  auto fresh = run(pool->reconnect_stale(worker_.address(), client.generation()));
  ASSERT_TRUE(fresh);
  auto read = run(io::GrpcBlockReader::positioned_read(*fresh, 3, 0, 6, 1 << 20));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->view(), "abcdef");
}

}  // namespace
}  // namespace zembrix_sdk::client::worker
