/*
 * Tests drive FileSystemContext::connect, get_status, close and the two refresh-task bodies
 * against an in-process group of fake Masters, using a manual clock so that background timing
 * moves only when a test advances it. The fixture starts one or more Masters that list two Workers
 * and connects through a runtime that blocks until each task ends. It also captures debug logs, so
 * tests can check the exact lines and fields the context emits. Most tests wait for both refresh
 * tasks to reach their first sleep before moving the clock, so that a wake-up is never missed.
 * Table-driven cases clear the log capture and the shared gauges before each run, so each case
 * sees only its own output.
 */
#include "context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "block/router.h"
#include "client/master_testing.h"
#include "cluster/fake_master.h"
#include "config_test_env.h"
#include "logging/logging.h"
#include "metrics_registry.h"
#include "pagecache/page_store.h"
#include "rt/runtime.h"
#include "rt/time.h"

namespace zembrix_sdk::context {
namespace {

using namespace std::chrono_literals;
using zembrix_sdk::testing::kAuthenticatePath;
using zembrix_sdk::testing::kGetWorkerInfoListPath;
using zembrix_sdk::testing::master_path;
using zembrix_sdk::testing::MasterGroup;
using zembrix_sdk::testing::SaslMode;
namespace block_pb = ::com::vantel::lum::zembrix::grpc::block;

// Reads a named counter from the static registry. Callers subtract an earlier reading, so
// increments made by other tests or earlier steps do not matter.
std::int64_t counter(std::string_view name) { return MetricsRegistry::counter(name).get(); }

block_pb::WorkerInfo worker(std::int64_t id) {
  block_pb::WorkerInfo info;
  info.set_id(id);
  info.mutable_address()->set_host("127.0.0." + std::to_string(id + 1));
  info.mutable_address()->set_rpc_port(29000 + static_cast<int>(id));
  info.set_virtual_node_num(4);
  return info;
}

// Lists every Master of the group, so one address yields the single-Master inquiry and several
// yield polling.
ZembrixConfig config_for(const MasterGroup& masters) {
  return client::testing::client_config(masters.addresses());
}

// Members are built in declaration order and torn down in reverse. So the runtime and its tasks go
// first, before the Masters, the clock and the log capture they use.
class ContextTest : public ::testing::Test {
 protected:
  // One Master by default; MultiMasterContextTest asks for three. Every namespace lists Workers 1
  // and 2, so a plain connect learns an initial list of two.
  explicit ContextTest(std::size_t masters_count = 1) : masters(masters_count) {
    masters.ns().set_workers({worker(1), worker(2)});
  }

  // Passing the fixture clock makes every refresh interval and every bounded wait of close follow
  // the manual clock rather than real time.
  Result<std::shared_ptr<FileSystemContext>> try_connect(ZembrixConfig config) {
    return runtime.block_on(FileSystemContext::connect(std::move(config), clock));
  }
  // A failure is recorded as a non-fatal expectation and returned as null, so the caller's
  // ASSERT_TRUE is what stops the test.
  std::shared_ptr<FileSystemContext> connect(ZembrixConfig config) {
    auto context = try_connect(std::move(config));
    EXPECT_TRUE(context) << context.error();
    return context ? *context : nullptr;
  }
  std::shared_ptr<FileSystemContext> connect() { return connect(config_for(masters)); }
  // Counts only calls seen by the first Master. Tests where another Master is primary read that
  // server directly instead.
  std::size_t worker_list_calls() { return masters.server(0).calls(kGetWorkerInfoListPath).size(); }
  std::size_t get_status_calls() { return masters.server(0).calls(master_path("GetStatus")).size(); }
  // Moves the clock on and waits until the `sleepers` background tasks sleep again.
  void advance(rt::Duration d, std::size_t sleepers) {
    // Waiting for the sleepers to return means each task has finished the work of its wake-up
    // before the test asserts on it; without the wait, the checks would race the tasks.
    clock->advance(d);
    ASSERT_TRUE(clock->wait_for_sleepers(sleepers));
  }

  ScopedConfigEnv env;
  // Debug level is needed because lines such as "initial worker list fetched" are not logged at
  // higher levels.
  logging::ScopedCapture capture{"zembrix_sdk=debug"};
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  MasterGroup masters;
  rt::Runtime runtime;
};

TEST_F(ContextTest, ConnectBuildsEveryPartAndStartsBothRefreshTasks) {
  // Forcing the gauge to 0 first means the later reading of 1 proves this connect set it.
  const auto enabled_before = MetricsRegistry::gauge("Client.MetadataCacheEnabled");
  enabled_before.set(0);
  auto config = config_for(masters);
  config.master_connection_pool_size = 0;  // counts as 1
  auto context = connect(config);
  ASSERT_TRUE(context);

  EXPECT_EQ(context->master_pool->clients().size(), 1u);
  // Exactly one pool line: the pool connects once and reports the size it used, here 1.
  auto pool_line = capture.find("MasterClientPool connected");
  ASSERT_EQ(pool_line.size(), 1u);
  EXPECT_EQ(pool_line[0].field("pool_size"), "1");
  EXPECT_TRUE(capture.contains("using SingleMasterInquireClient"));

  // The worker manager is kept because the initial list held two Workers. That list cost exactly
  // one GetWorkerInfoList call.
  ASSERT_TRUE(context->worker_manager);
  EXPECT_EQ(context->router->worker_count(), 2u);
  EXPECT_EQ(worker_list_calls(), 1u);
  auto fetched = capture.find("initial worker list fetched");
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].target, kTarget);
  EXPECT_EQ(fetched[0].field("count"), "2");

  ASSERT_TRUE(context->metadata_cache);
  EXPECT_EQ(MetricsRegistry::gauge("Client.MetadataCacheEnabled").get(), 1);
  // The default settings build the cache: 600 s shows as "600s" in the message and as 600000 in
  // the ttl_ms field, with capacity 100000.
  auto cache_line = capture.find("metadata cache enabled, ttl=600s");
  ASSERT_EQ(cache_line.size(), 1u);
  EXPECT_EQ(cache_line[0].field("ttl_ms"), "600000");
  EXPECT_EQ(cache_line[0].field("capacity"), "100000");

  // Both slots are filled before connect returns, while the tasks may still be starting.
  EXPECT_TRUE(context->worker_refresh_handle.value);
  EXPECT_TRUE(context->config_refresh_handle.value);
  EXPECT_FALSE(capture.contains("worker refresh task skipped: no WorkerManager available"));
  // Both tasks reach their first sleep; the config task has reported the switches first.
  ASSERT_TRUE(clock->wait_for_sleepers(2));
  EXPECT_TRUE(capture.contains("config refresh: initial load completed"));
  EXPECT_FALSE(context->is_closed());
  // Closed at the end so that no refresh task outlives the fixture's runtime.
  runtime.block_on(context->close());
}

TEST_F(ContextTest, ConnectFailuresStartNothing) {
  struct Case {
    std::string name;
    std::function<void(ZembrixConfig&, MasterGroup&)> arrange;
    SdkError::Kind kind;
    // The message is matched exactly only for the validation cases; the gRPC rejection text is not
    // checked.
    std::string message;  // empty: not checked
    // Whether Authenticate reached the Master. Validation failures stop before any request, while
    // a rejected authentication fails after reaching it but before the worker list is asked for.
    bool reaches_master;
  };
  const std::vector<Case> cases = {
      {"no master address",
       [](ZembrixConfig& c, MasterGroup&) {
         c.master_addr.clear();
         c.master_addrs.clear();
       },
       SdkError::Kind::InvalidArgument,
       "at least one master address must be provided (master_addr or master_addrs)", false},
      {"broken rule", [](ZembrixConfig& c, MasterGroup&) { c.block_size = 0; },
       SdkError::Kind::InvalidArgument, "block_size must be > 0", false},
      {"master refuses authentication",
       [](ZembrixConfig& c, MasterGroup& m) {
         c.master_connection_pool_size = 3;
         m.set_sasl_mode(SaslMode::Reject);
       },
       SdkError::Kind::Grpc, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh group per case keeps the call counts of earlier cases out of this one.
    MasterGroup group;
    group.ns().set_workers({worker(1)});
    auto config = config_for(group);
    c.arrange(config, group);
    capture.sink().clear();
    auto context = try_connect(config);
    ASSERT_FALSE(context);
    EXPECT_EQ(context.error().kind(), c.kind) << context.error();
    if (!c.message.empty()) {
      EXPECT_EQ(context.error().message(), c.message);
    }
    EXPECT_EQ(!group.server(0).calls(kAuthenticatePath).empty(), c.reaches_master);
    EXPECT_TRUE(group.server(0).calls(kGetWorkerInfoListPath).empty());
    EXPECT_FALSE(capture.contains("config refresh: initial load completed"));
    EXPECT_FALSE(capture.contains("worker refresh task skipped: no WorkerManager available"));
    // Zero sleepers shows that no refresh task was started, or that any started task is gone.
    EXPECT_EQ(clock->sleepers(), 0u);
  }
}

// A connect cancelled while it waits (both branches still authenticating, or the worker list
// outstanding) ends at once and leaves nothing running.
TEST_F(ContextTest, CancelledConnectEndsPromptlyAndLeavesNothingRunning) {
  struct Case {
    std::string name;
    std::string path;
    // How many requests on `path` are hung. Two Authenticate calls come from the master pool and
    // worker-manager connects, which run side by side.
    std::size_t calls;
  };
  const std::vector<Case> cases = {{"branches", kAuthenticatePath, 2},
                                   {"worker list", kGetWorkerInfoListPath, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier calls are cleared so wait_for_calls counts only this case's requests.
    masters.server(0).clear_calls();
    masters.server(0).hang_next(c.path, static_cast<int>(c.calls));
    capture.sink().clear();
    auto connecting = runtime.spawn(FileSystemContext::connect(config_for(masters), clock));
    // The abort must land while connect is actually waiting on the hung requests, so the test
    // first waits until they arrived.
    ASSERT_TRUE(masters.server(0).wait_for_calls(c.calls, 30s, c.path));
    // Measured on the steady clock because the bound is about real time. Ten seconds is well under
    // the 30 s the hung requests would otherwise take.
    const auto start = std::chrono::steady_clock::now();
    connecting.abort();
    auto outcome = connecting.join_blocking();
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().is_aborted());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "sooner than the 30 s time limits";
    EXPECT_EQ(clock->sleepers(), 0u);
    EXPECT_FALSE(capture.contains("config refresh: initial load completed"));
    // Leftover hang scripts are cleared so the next case, or a later connect, is not stalled by
    // them.
    masters.server(0).clear_scripts();
  }
}

// A worker manager that cannot list Workers leaves a context without Worker discovery: no
// refresh task, an empty router, and master-only operations still work.
TEST_F(ContextTest, WithoutWorkerDiscoveryTheContextStillServesTheMaster) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string warning_prefix;
  };
  const std::vector<Case> cases = {
      {"list fails",
       [&] { masters.server(0).fail_next(kGetWorkerInfoListPath, 1, grpc::StatusCode::INTERNAL, "boom"); },
       "GetWorkerInfoList failed ("},
      {"empty list", [&] { masters.ns().set_workers({}); },
       "WorkerManager returned empty worker list — proceeding without worker discovery"},
  };
  // Added once before the loop. Both cases read it after connecting without Worker discovery.
  masters.ns().add_file("/f", 10);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    capture.sink().clear();
    auto context = connect(config_for(masters));
    ASSERT_TRUE(context);
    EXPECT_FALSE(context->worker_manager);
    EXPECT_EQ(context->router->worker_count(), 0u);
    EXPECT_FALSE(context->worker_refresh_handle.value);
    EXPECT_TRUE(capture.contains("worker refresh task skipped: no WorkerManager available"));
    // Only warnings from the context's own target count, and there must be exactly one per case.
    std::vector<std::string> warnings;
    for (const auto& e : capture.events()) {
      if (e.level == logging::Level::warn && e.target == kTarget) warnings.push_back(e.message);
    }
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with(c.warning_prefix)) << warnings[0];
    // Only the failed listing carries the fixed tail and the server's "boom" text; the empty list
    // has its own complete message.
    if (c.name == "list fails") {
      EXPECT_TRUE(warnings[0].ends_with(
          "), proceeding without worker discovery. Master-only operations (CreateFile, GetStatus, etc.) will "
          "still work."))
          << warnings[0];
      EXPECT_NE(warnings[0].find("boom"), std::string::npos);
    }

    // GetStatus still works, showing that master-only operations survive the missing worker
    // manager.
    auto status = runtime.block_on(context->get_status("/f"));
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->length(), 10);

    capture.sink().clear();
    runtime.block_on(context->close());
    // No worker task was started, so close logs only the config task's abort.
    EXPECT_FALSE(capture.contains("worker refresh task aborted"));
    EXPECT_TRUE(capture.contains("config refresh task aborted"));
  }
}

TEST_F(ContextTest, MetadataCacheSettings) {
  struct Case {
    std::uint64_t max_size;
    Duration expiration;
    bool built;
    std::string line;  // empty: no line at all
    std::string capacity;
  };
  const std::vector<Case> cases = {
      {10, 0s, false, "", ""},
      {0, 1500ms, true, "metadata cache enabled, ttl=1.5s", "0"},
      {5, 250ms, true, "metadata cache enabled, ttl=250ms", "5"},
      // A span beyond a nanosecond count keeps entries as long as the count can say.
      {5, Duration::max(), true, "metadata cache enabled, ttl=9223372036.854775807s", "5"},
  };
  masters.ns().add_file("/f", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Reset per case so each case's gauge reading reflects only its own connect.
    MetricsRegistry::gauge("Client.MetadataCacheEnabled").set(0);
    capture.sink().clear();
    auto config = config_for(masters);
    config.metadata_cache_max_size = c.max_size;
    config.metadata_cache_expiration = c.expiration;
    auto context = connect(config);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->metadata_cache != nullptr, c.built);
    EXPECT_EQ(MetricsRegistry::gauge("Client.MetadataCacheEnabled").get(), c.built ? 1 : 0);
    std::vector<logging::Event> lines;
    for (const auto& e : capture.events()) {
      if (e.message.starts_with("metadata cache enabled")) lines.push_back(e);
    }
    // Without a cache there are no lookups to compare, so the case ends here.
    if (!c.built) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, c.line);
    EXPECT_EQ(lines[0].field("capacity"), c.capacity);
    // A capacity of 0 still caches one entry.
    const auto before = get_status_calls();
    ASSERT_TRUE(runtime.block_on(context->get_status("/f")));
    ASSERT_TRUE(runtime.block_on(context->get_status("/f")));
    // Two lookups of a completed file cost one GetStatus; the second is a cache hit.
    EXPECT_EQ(get_status_calls() - before, 1u);
  }
}

TEST(FormatDuration, LargestUnitWithTrailingZerosDropped) {
  // 999ms stays in milliseconds because it is below one second. 1001us becomes "1.001ms".
  // 1000000001 ns keeps all nine fraction digits because the last one is non-zero.
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {600s, "600s"},      {1500ms, "1.5s"},
      {1s, "1s"},          {999ms, "999ms"},
      {1001us, "1.001ms"}, {20us, "20µs"},
      {7ns, "7ns"},        {std::chrono::nanoseconds(1'000'000'001), "1.000000001s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(format_duration(d), text);
}

// The status lookup answers completed files and known absences from the cache, takes a master
// client on every call, and keeps incomplete files fresh.
TEST_F(ContextTest, GetStatusGoesThroughTheCache) {
  masters.ns().add_file("/done", 10);
  masters.ns().add_directory("/dir");
  auto config = config_for(masters);
  config.master_connection_pool_size = 2;
  auto context = connect(config);
  ASSERT_TRUE(context);
  auto& pool = *context->master_pool;

  // A completed file: one request, then hits.
  const auto hits = counter("Client.MetadataCacheHits");
  // The pool's pick count grows by one per call, hits included. Three lookups give 1 GetStatus, 2
  // hits and 3 picks.
  const auto picks = pool.round_robin_counter();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(runtime.block_on(context->get_status("/done")));
  EXPECT_EQ(get_status_calls(), 1u);
  EXPECT_EQ(counter("Client.MetadataCacheHits") - hits, 2);
  EXPECT_EQ(pool.round_robin_counter() - picks, 3u);

  // A missing path: NotFound with the caller's path, cached as absent.
  auto missing = runtime.block_on(context->get_status("/nope/"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), SdkError::Kind::NotFound);
  auto again = runtime.block_on(context->get_status("/nope"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), SdkError::Kind::NotFound);
  EXPECT_EQ(again.error().message(), "/nope");
  EXPECT_EQ(get_status_calls(), 2u);

  // Other errors are returned and leave no trace.
  masters.server(0).fail_next(master_path("GetStatus"), 1, grpc::StatusCode::INTERNAL, "x");
  EXPECT_FALSE(runtime.block_on(context->get_status("/dir")));
  ASSERT_TRUE(runtime.block_on(context->get_status("/dir")));
  EXPECT_EQ(get_status_calls(), 4u);

  // An incomplete record is always asked for again, and the fresh answer replaces it.
  FileInfo incomplete = *masters.ns().find("/done");
  incomplete.set_completed(false);
  context->metadata_cache->insert("/done", std::make_shared<const FileInfo>(incomplete));
  auto fresh = runtime.block_on(context->get_status("/done"));
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->completed());
  EXPECT_EQ(get_status_calls(), 5u);
  ASSERT_TRUE(context->metadata_cache->get("/done").status()->completed());
  runtime.block_on(context->close());
}

TEST_F(ContextTest, SyncIntervalZeroAsksTheMasterButStillFillsTheCache) {
  masters.ns().add_file("/f", 10);
  auto config = config_for(masters);
  // An interval of 0 makes every lookup ask the Master, two requests for two lookups, while
  // answers are still written to the cache.
  config.file_metadata_sync_interval_ms = 0;
  auto context = connect(config);
  ASSERT_TRUE(context);
  ASSERT_TRUE(runtime.block_on(context->get_status("/f")));
  ASSERT_TRUE(runtime.block_on(context->get_status("/f")));
  EXPECT_EQ(get_status_calls(), 2u);
  EXPECT_TRUE(context->metadata_cache->get("/f").status());
  // A planted absence is not trusted either. The third request goes to the Master, which does not
  // know "/gone" and answers NotFound.
  context->metadata_cache->insert("/gone", nullptr);
  EXPECT_EQ(runtime.block_on(context->get_status("/gone")).error().kind(), SdkError::Kind::NotFound);
  EXPECT_EQ(get_status_calls(), 3u);
  runtime.block_on(context->close());
}

TEST_F(ContextTest, WorkerRefreshAppliesEmptyListsAndCountsFailedFetches) {
  auto context = connect();
  ASSERT_TRUE(context);
  // Both tasks must be asleep before the clock moves, otherwise a 30 s step could pass before the
  // worker task starts its interval.
  ASSERT_TRUE(clock->wait_for_sleepers(2));
  auto& router = *context->router;
  ASSERT_EQ(router.worker_count(), 2u);

  // A refreshed list is applied even when it is empty.
  masters.ns().set_workers({});
  capture.sink().clear();
  advance(30s, 2);
  // The second list call is the first background refresh; the initial connect made the first.
  EXPECT_EQ(worker_list_calls(), 2u);
  EXPECT_EQ(router.worker_count(), 0u);
  EXPECT_TRUE(capture.contains("worker list refreshed by background task"));

  // A failed fetch keeps the list and restarts the interval.
  masters.ns().set_workers({worker(3)});
  advance(30s, 2);
  ASSERT_EQ(router.worker_count(), 1u);
  // Four calls in all: the initial one plus three refreshes, the last of which fails. The list
  // stays at one Worker, and last_refresh equals now, so the failure counts as a refresh and the
  // next attempt waits a full interval.
  masters.server(0).fail_next(kGetWorkerInfoListPath, 1, grpc::StatusCode::INTERNAL, "down");
  capture.sink().clear();
  advance(30s, 2);
  EXPECT_EQ(worker_list_calls(), 4u);
  EXPECT_EQ(router.worker_count(), 1u);
  EXPECT_EQ(router.last_refresh(), clock->now());
  EXPECT_FALSE(router.needs_refresh());
  bool warned = false;
  for (const auto& e : capture.events()) {
    warned |= e.level == logging::Level::warn &&
              e.message.starts_with("worker list refresh failed, keeping stale list: ") &&
              e.message.find("down") != std::string::npos;
  }
  EXPECT_TRUE(warned);
  EXPECT_TRUE(capture.contains("worker list refreshed by background task"));

  // After close nothing is fetched any more and both tasks are gone.
  capture.sink().clear();
  runtime.block_on(context->close());
  EXPECT_TRUE(capture.contains("worker refresh task aborted"));
  EXPECT_TRUE(capture.contains("config refresh task aborted"));
  // Two minutes after close, no further call reaches the Master and nothing sleeps on the clock.
  clock->advance(120s);
  EXPECT_EQ(worker_list_calls(), 4u);
  EXPECT_EQ(clock->sleepers(), 0u);
}

// The tasks also end on their own at their first wake-up after the context was closed.
TEST_F(ContextTest, RefreshTasksEndAtTheirWakeUpOnceClosed) {
  auto closed = std::make_shared<std::atomic<bool>>(false);
  auto router = block::WorkerRouter::create(clock);
  auto config = config_for(masters);
  // The refresher reads time from the manual clock, like the context would.
  auto refresher = ConfigRefresher::for_context(config, [c = clock] { return c->now(); });
  // Run directly with no worker manager. The closed check at the wake-up ends the task before any
  // fetch could use it.
  auto workers = runtime.spawn(worker_refresh_task(closed, router, nullptr, clock));
  auto settings = runtime.spawn(config_refresh_task(refresher, closed, clock, 60s));
  ASSERT_TRUE(clock->wait_for_sleepers(2));
  closed->store(true);
  // One 60 s step passes each task's first wake-up. Each then sees `closed` and returns normally,
  // so join succeeds rather than reporting an abort.
  clock->advance(60s);
  EXPECT_TRUE(workers.join_blocking());
  EXPECT_TRUE(settings.join_blocking());
  EXPECT_TRUE(capture.contains("worker refresh task: context closed, exiting"));
  EXPECT_TRUE(capture.contains("config refresh task: context closed, exiting"));
}

TEST_F(ContextTest, ConfigRefreshReportsConnectSwitchesFirstThenTheFile) {
  const auto file =
      std::filesystem::temp_directory_path() / ("zembrix-context-test-" + std::to_string(::getpid()));
  {
    std::ofstream out(file);
    out << "zembrix.user.client.transparent_acceleration.enabled=true\n"
        << "zembrix.user.client.transparent_acceleration.lumkeeper.enabled=false\n";
  }
  ::setenv("ZEMBRIX_CONFIG_FILE", file.c_str(), 1);
  auto config = config_for(masters);
  config.transparent_acceleration_enabled = false;
  config.lumkeeper_enabled = true;
  auto context = connect(config);
  ASSERT_TRUE(context);
  ASSERT_TRUE(clock->wait_for_sleepers(2));
  auto initial = capture.find("config refresh: initial load completed");
  ASSERT_EQ(initial.size(), 1u);
  // The first report comes from the connect configuration, not the file, so it shows false and
  // true.
  EXPECT_EQ(initial[0].field("transparent_acceleration_enabled"), "false");
  EXPECT_EQ(initial[0].field("lumkeeper_enabled"), "true");

  // Worker task at 30 s, config task at 60 s.
  advance(30s, 2);
  advance(30s, 2);
  // By 60 s exactly one check has run, and it shows the file's values.
  auto checked = capture.find("config refresh check completed");
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_EQ(checked[0].field("transparent_acceleration_enabled"), "true");
  EXPECT_EQ(checked[0].field("lumkeeper_enabled"), "false");
  runtime.block_on(context->close());
  std::filesystem::remove(file);
}

// A metrics task that is asked to stop: the one that listens ends at once; the one that does
// not is waited for its time limit on the context's clock and then left running.
TEST_F(ContextTest, CloseIsIdempotentAndBoundedByItsTimeLimits) {
  auto context = connect();
  ASSERT_TRUE(context);
  ASSERT_TRUE(clock->wait_for_sleepers(2));

  // Loops until its stop flag is set. Each message from close wakes it to look at the flag again.
  auto listening = [](rt::Receiver<std::monostate> rx,
                      std::shared_ptr<std::atomic<bool>> stop) -> rt::Task<void> {
    while (!stop->load()) (void)co_await rx.recv();
  };
  // Ignores its channel and ends only when the test fires `never`, so close can only wait out its
  // time limit.
  auto deaf = [](rt::Receiver<std::monostate> rx, std::shared_ptr<rt::Notify> never) -> rt::Task<void> {
    co_await never->notified();
  };
  auto never = std::make_shared<rt::Notify>();
  auto [heartbeat_tx, heartbeat_rx] = rt::channel<std::monostate>(1);
  auto heartbeat = std::make_shared<MetricsTaskHandle>();
  // The heartbeat shares the context's closed flag, so marking the context closed also sets its
  // stop flag.
  heartbeat->stop = context->closed;
  heartbeat->shutdown_tx = heartbeat_tx;
  heartbeat->join.value = runtime.spawn(deaf(std::move(heartbeat_rx), never));
  auto deaf_task = *heartbeat->join.value;
  context->heartbeat_handle.value = heartbeat;

  auto [push_tx, push_rx] = rt::channel<std::monostate>(1);
  auto push = std::make_shared<MetricsTaskHandle>();
  push->stop = std::make_shared<std::atomic<bool>>(false);
  push->shutdown_tx = push_tx;
  push->join.value = runtime.spawn(listening(std::move(push_rx), push->stop));
  auto push_task = *push->join.value;
  context->pushgateway_handle.value = push;
  // The test drops its own senders, leaving the handles with the only ones.
  heartbeat_tx = {};
  push_tx = {};

  // Copies taken before close empties the slots, so the test can still join the tasks afterwards.
  auto worker_task = *context->worker_refresh_handle.value;
  auto config_task = *context->config_refresh_handle.value;
  capture.sink().clear();
  // Spawned rather than blocked on, because close's wait runs on the manual clock that only this
  // test advances.
  auto closing = runtime.spawn(context->close());
  // Close aborts the refresh tasks first; then the only sleeper is its wait for the heartbeat,
  // which lasts 3 s on the clock, not a moment less.
  EXPECT_FALSE(worker_task.join_blocking());
  EXPECT_FALSE(config_task.join_blocking());
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // 2999 ms leaves close waiting; one more millisecond reaches the 3 s limit and lets it finish.
  clock->advance(2999ms);
  EXPECT_FALSE(closing.is_finished());
  clock->advance(1ms);
  ASSERT_TRUE(closing.join_blocking());
  EXPECT_TRUE(context->is_closed());
  EXPECT_TRUE(push->stop->load());
  EXPECT_TRUE(push_task.is_finished()) << "the listening task ends by itself";
  EXPECT_FALSE(deaf_task.is_finished()) << "a task that does not stop is left running, not aborted";
  std::vector<std::string> lines;
  for (const auto& e : capture.events()) {
    if (e.target == kTarget) lines.push_back(e.message);
  }
  // The order shows the refresh tasks are aborted first, then the heartbeat is handled, then the
  // pushgateway.
  EXPECT_EQ(lines,
            (std::vector<std::string>{"worker refresh task aborted", "config refresh task aborted",
                                      "metrics heartbeat task shut down", "pushgateway task shut down"}));

  // A second close does nothing and says nothing.
  capture.sink().clear();
  runtime.block_on(context->close());
  EXPECT_TRUE(capture.events().empty());
  // Releasing the deaf task lets it end before the fixture's runtime is torn down.
  never->notify_one();
  EXPECT_TRUE(deaf_task.join_blocking());
}

// Dropping the last reference without close aborts the background tasks; nothing waits.
TEST_F(ContextTest, LastReferenceGoneAbortsTheBackgroundTasks) {
  auto context = connect();
  ASSERT_TRUE(context);
  ASSERT_TRUE(clock->wait_for_sleepers(2));
  auto worker_task = *context->worker_refresh_handle.value;
  auto config_task = *context->config_refresh_handle.value;
  // The test held the only reference, so this reset runs the destructor. The copied join handles
  // then report both tasks as aborted.
  context.reset();
  auto worker_end = worker_task.join_blocking();
  auto config_end = config_task.join_blocking();
  ASSERT_FALSE(worker_end);
  EXPECT_TRUE(worker_end.error().is_aborted());
  ASSERT_FALSE(config_end);
  EXPECT_TRUE(config_end.error().is_aborted());
  EXPECT_EQ(clock->sleepers(), 0u);
}

class MultiMasterContextTest : public ContextTest {
 protected:
  // Three Masters. Each test chooses which one acts as primary.
  MultiMasterContextTest() : ContextTest(3) {}
};

TEST_F(MultiMasterContextTest, PollingInquiryFindsThePrimaryForEveryClient) {
  // Server 1 is primary. Every one of the four pool clients must connect to it, and it alone
  // answers the worker list.
  masters.set_primary(1);
  masters.ns().add_file("/f", 3);
  auto config = config_for(masters);
  config.master_connection_pool_size = 4;
  auto context = connect(config);
  ASSERT_TRUE(context);
  EXPECT_TRUE(capture.contains("using PollingMasterInquireClient"));
  ASSERT_EQ(context->master_pool->clients().size(), 4u);
  for (const auto& client : context->master_pool->clients())
    EXPECT_EQ(client->channel()->address, masters.address(1));
  EXPECT_EQ(masters.server(1).calls(kGetWorkerInfoListPath).size(), 1u);
  EXPECT_EQ(context->router->worker_count(), 2u);

  // One address in the list is a single Master.
  capture.sink().clear();
  auto single = config_for(masters);
  // A list with a single address, even in a multi-Master group, selects the single-Master inquiry.
  single.master_addrs = {masters.address(1)};
  single.master_addr = masters.address(1);
  auto one = connect(single);
  ASSERT_TRUE(one);
  EXPECT_TRUE(capture.contains("using SingleMasterInquireClient"));
  runtime.block_on(one->close());
  runtime.block_on(context->close());
}

TEST_F(ContextTest, PageCacheIsBuiltWhenEnabledAndSkippedWhenItCannotBe) {
  const auto dir = env.dir() / "page-cache";
  // A regular file at this path means a cache directory cannot be created there. That makes the
  // third case fail.
  std::ofstream(env.dir() / "plain") << "x";
  struct Case {
    std::string name;
    bool enabled;
    std::vector<std::string> dirs;
    bool built;
    bool without_user_attributes = false;  // the cache directory's file system refuses them
  };
  const std::vector<Case> cases = {
      {"disabled", false, {dir.string()}, false},
      {"enabled", true, {dir.string()}, true},
      {"a directory that cannot be made", true, {dir.string(), (env.dir() / "plain").string()}, false},
      {"a file system without user extended attributes", true, {dir.string()}, false, true},
  };
  // Fails every call with ENOTSUP. It is installed only for the case whose file system must refuse
  // user extended attributes.
  auto refuse = [](int, const char*, const void*, std::size_t, int) -> int {
    errno = ENOTSUP;
    return -1;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture.sink().clear();
    auto config = config_for(masters);
    config.cache_enabled = c.enabled;
    config.cache_dirs = c.dirs;
    config.cache_page_size = 4096;
    config.cache_size = 1 << 20;
    // Set just before connect and cleared right after, so only this connect sees the failing
    // probe.
    pagecache::set_stamp_probe_for_testing(c.without_user_attributes ? +refuse : nullptr);
    auto context = connect(config);
    pagecache::set_stamp_probe_for_testing(nullptr);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->page_cache != nullptr, c.built);
    EXPECT_EQ(capture.contains("client local page cache enabled"), c.built);
    const auto warned = capture.find("failed to init client page cache; continuing without cache");
    // A warning appears only when the cache was enabled but could not be built.
    EXPECT_EQ(warned.size(), c.enabled && !c.built ? 1u : 0u);
    if (c.without_user_attributes && !warned.empty()) {
      // The error names the page-size subdirectory, here dir/4096, and the cause explains the
      // refused attributes.
      EXPECT_EQ(warned[0].field("error"), "internal error: create cache dir " + (dir / "4096").string());
      EXPECT_EQ(warned[0].field("cause"),
                "the file system of the cache directory does not keep user extended attributes");
    }
    if (c.built) {
      // A built cache creates a subdirectory named for its page size, 4096.
      EXPECT_TRUE(std::filesystem::is_directory(dir / "4096"));
      EXPECT_EQ(context->page_cache->page_size(), 4096u);
    }
    runtime.block_on(context->close());
  }
}

}  // namespace
}  // namespace zembrix_sdk::context
