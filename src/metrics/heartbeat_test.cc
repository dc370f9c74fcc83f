/*
 * Tests the metrics heartbeat at three levels. First, MetricsReporter's collection of counter
 * growth and gauges, WarnLimiter's 30 s warning window, and resolve_app_id. Second, the spawned
 * task, driven by a manual clock and a fake client whose calls succeed, fail or wait at a gate in
 * a scripted order. Third, the task as started and closed by a connected FileSystemContext against
 * fake masters. Task tests step the clock and then wait until the task sleeps on it again, so each
 * check sees finished cycles. shut_down does what close does: set the stop flag, send one flush
 * message and join the task.
 */
#include "metrics/heartbeat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/master_testing.h"
#include "cluster/fake_master.h"
#include "config_test_env.h"
#include "context.h"
#include "logging/logging.h"
#include "metrics/reporter.h"
#include "metrics_registry.h"
#include "rt/channel.h"
#include "rt/runtime.h"
#include "rt/time.h"

namespace zembrix_sdk::metrics::heartbeat {
namespace {

using namespace std::chrono_literals;
using client::metrics_master::ClientMetrics;
using client::metrics_master::HeartbeatClient;
using client::metrics_master::Metric;
using reporter::MetricsReporter;
using reporter::WarnLimiter;
using zembrix_sdk::testing::kMetricsHeartbeatPath;
using zembrix_sdk::testing::MasterGroup;

// Runs `f` on a thread of `runtime` (tasks are spawned from there) and returns its result.
template <typename F>
auto on_runtime(rt::Runtime& runtime, F f) {
  // Wraps f in a coroutine so that block_on runs it on a runtime thread; spawn_heartbeat spawns
  // its task from there.
  auto task = [](F f) -> rt::Task<decltype(f())> { co_return f(); };
  return runtime.block_on(task(std::move(f)));
}

// ---- Reports ----

struct Seen {
  double value;
  std::int32_t type;
};

// Every metric must carry the instance "Client" whatever its registry name. The name is the
// registry name after its first dot, or the whole name when it has none: "A.B.C" gives "B.C" and
// "NoDot" stays "NoDot". A name seen twice fails the test.
std::map<std::string, Seen> by_name(const std::vector<Metric>& metrics) {
  std::map<std::string, Seen> out;
  for (const auto& m : metrics) {
    EXPECT_EQ(m.instance(), "Client");
    EXPECT_FALSE(out.contains(m.name())) << m.name();
    out[m.name()] = Seen{m.value(), m.metric_type()};
  }
  return out;
}

TEST(MetricsReporter, ReportsCounterGrowthOnceAndEveryGauge) {
  MetricsRegistry registry(4);
  registry.find_or_create_counter("Client.Growing").add(5);
  registry.find_or_create_counter("Client.Idle");  // 0: never reported
  registry.find_or_create_counter("A.B.C").add(2);
  registry.find_or_create_counter("NoDot").add(1);
  registry.find_or_create_gauge("Client.Zero");
  registry.find_or_create_gauge("Client.Level").set(-4);
  MetricsReporter reporter(registry);

  auto first = reporter.collect();
  // Counters come first, then gauges.
  ASSERT_EQ(first.size(), 5u);
  // Three counters grew ("Growing", "A.B.C", "NoDot"), so indices 0 to 2 carry type 1 and the two
  // gauges type 0. collect sets no source and no tags; the heartbeat adds the source.
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].metric_type(), i < 3 ? 1 : 0) << i;
    EXPECT_FALSE(first[i].has_source());
    EXPECT_EQ(first[i].tags_size(), 0);
  }
  auto seen = by_name(first);
  EXPECT_EQ(seen["Growing"].value, 5.0);
  EXPECT_EQ(seen["B.C"].value, 2.0);
  EXPECT_EQ(seen["NoDot"].value, 1.0);
  EXPECT_EQ(seen["Zero"].value, 0.0);
  EXPECT_EQ(seen["Zero"].type, 0);
  EXPECT_EQ(seen["Level"].value, -4.0);
  // A counter that has not grown since the last collection, here since zero, is left out, while a
  // gauge is sent even at zero.
  EXPECT_FALSE(seen.contains("Idle"));

  registry.find_or_create_counter("Client.Growing").add(7);  // 5 -> 12
  registry.find_or_create_counter("Client.Late").add(3);     // new since the last collection
  // Each counter reports its growth since the previous collect: "Growing" 12 - 5 = 7 and "Late" 3
  // - 0 = 3, while "A.B.C" and "NoDot" did not grow.
  seen = by_name(reporter.collect());
  EXPECT_EQ(seen.size(), 4u);  // Growing, Late and the two gauges
  EXPECT_EQ(seen["Growing"].value, 7.0);
  EXPECT_EQ(seen["Growing"].type, 1);
  EXPECT_EQ(seen["Late"].value, 3.0);
  EXPECT_FALSE(seen.contains("B.C"));

  // A report that is then lost does not make the next one repeat its growth.
  seen = by_name(reporter.collect());
  // Nothing grew since the previous collect, so only the two gauges remain.
  EXPECT_EQ(seen.size(), 2u);
}

TEST(MetricsReporter, GrowthAcrossTheSignBitIsTheWrappedDifference) {
  MetricsRegistry registry(1);
  auto big = registry.find_or_create_counter("Client.Big");
  big.add(std::numeric_limits<std::int64_t>::max() - 1);
  MetricsReporter reporter(registry);
  (void)reporter.collect();
  big.add(3);  // the cell passes 2^63 and reads negative
  auto metrics = reporter.collect();
  ASSERT_EQ(metrics.size(), 1u);
  // The difference is taken in wrapping arithmetic: (INT64_MIN + 1) - (INT64_MAX - 1) wraps to 3.
  EXPECT_EQ(metrics[0].value(), 3.0);
}

TEST(WarnLimiter, OneWarningPer30SecondsForFailuresAndTimeoutsTogether) {
  auto clock = std::make_shared<rt::ManualClock>();
  WarnLimiter limiter(clock);
  struct Step {
    rt::Duration advance;
    bool warns;
  };
  // From the task's start: first failure at 0 s warns; 1 s, 2 s and 10 s are quiet; 30 s after
  // the warning warns again; so does the next one only 30 s after that.
  const std::vector<Step> steps = {{0s, true},       {1s, false}, {1s, false},  {8s, false},
                                   {19999ms, false}, {1ms, true}, {29s, false}, {1s, true}};
  // The clock advances before each check, giving cumulative times of 0, 1, 2, 10, 29.999, 30, 59
  // and 60 s. Warnings come at 0, 30 and 60 s, so the window runs from the last warning and
  // exactly 30 s is enough.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    clock->advance(steps[i].advance);
    EXPECT_EQ(limiter.should_warn(), steps[i].warns) << "step " << i;
  }
}

TEST(ResolveAppId, ConfiguredThenHostName) {
  auto config = ZembrixConfig::defaults();
  config.app_id = "my-app";
  EXPECT_EQ(resolve_app_id(config), "my-app");
  // An empty configured id falls through to the host name.
  config.app_id = "";  // ignored in favour of the host name
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  // This reads the host name the same way, so the check holds only where it is non-empty valid
  // UTF-8.
  EXPECT_EQ(resolve_app_id(config), std::string(host));
}

// ---- The task ----

// A heartbeat client whose calls succeed, fail or wait at a gate, in a scripted order (then
// succeed). It records every report and counts the calls dropped before they ended.
class FakeHeartbeatClient : public HeartbeatClient {
 public:
  // ok succeeds, fail returns an internal error, and gate waits for open_gate and then succeeds.
  enum class Answer { ok, fail, gate };

  FakeHeartbeatClient() {
    auto [tx, rx] = rt::channel<int>(16);
    gate_tx_ = std::move(tx);
    gate_rx_ = std::move(rx);
  }

  // Takes the next scripted answer, or ok once the script is used up, and records the report
  // before it may suspend. That way wait_reports sees a held call as already made.
  rt::Task<Result<void>> metrics_heartbeat(std::vector<ClientMetrics> report) override {
    Answer answer = Answer::ok;
    {
      std::lock_guard lock(mu_);
      if (!script_.empty()) {
        answer = script_.front();
        script_.pop_front();
      }
      if (on_call) on_call();
      reports_.push_back(std::move(report));
    }
    changed_.notify_all();
    // The destructor runs when the coroutine frame is destroyed; a call dropped before reaching
    // the end, such as one held at the gate when a timeout fires, adds one to dropped.
    struct DropCounter {
      FakeHeartbeatClient* self;
      bool ended = false;
      ~DropCounter() {
        if (!ended) self->dropped_.fetch_add(1);
      }
    } guard{this};
    // The token itself is ignored; only its arrival releases the call.
    if (answer == Answer::gate) (void)co_await gate_rx_.recv();
    guard.ended = true;
    if (answer == Answer::fail) co_return std::unexpected(SdkError::internal("scripted failure"));
    co_return Result<void>{};
  }

  void script(std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    script_.insert(script_.end(), answers.begin(), answers.end());
  }
  // The gate channel buffers up to 16 tokens, so opening it before a call waits still lets that
  // call through.
  void open_gate() { ASSERT_TRUE(gate_tx_.try_send(1)); }
  // Waits up to 10 s for at least n reports and returns false on timeout, so a caller's ASSERT
  // fails instead of hanging.
  bool wait_reports(std::size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return reports_.size() >= n; });
  }
  std::size_t report_count() {
    std::lock_guard lock(mu_);
    return reports_.size();
  }
  std::vector<std::vector<ClientMetrics>> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  int dropped() const { return dropped_.load(); }

  std::function<void()> on_call;  // runs under the client's lock when a call starts

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Answer> script_;
  std::vector<std::vector<ClientMetrics>> reports_;
  std::atomic<int> dropped_{0};
  rt::Sender<int> gate_tx_;
  rt::Receiver<int> gate_rx_;
};

class HeartbeatTaskTest : public ::testing::Test {
 protected:
  // One gauge is always present, so every cycle has something to report and makes a call.
  HeartbeatTaskTest() { registry.find_or_create_gauge("Client.Always").set(1); }

  // The interval is fixed at 10 s and the call limit defaults to 5 s. The task consumes its
  // immediate first tick and then sleeps until t = 10 s, and waiting for that one sleeper gives
  // every test a known start.
  void start(rt::Duration timeout = 5s) {
    HeartbeatSettings settings{
        .app_id = "app-1", .interval = 10s, .timeout = std::chrono::duration_cast<Duration>(timeout)};
    auto spawn = [&] {
      return spawn_heartbeat(settings, stop, client, clock, std::make_shared<MetricsReporter>(registry));
    };
    handle = on_runtime(runtime, spawn);
    ASSERT_TRUE(clock->wait_for_sleepers(1));
  }
  // Moves the clock and waits until the task waits on the clock again.
  void advance(rt::Duration d) {
    clock->advance(d);
    ASSERT_TRUE(clock->wait_for_sleepers(1));
  }
  // What close does: stop flag, one flush message, then wait for the task.
  void shut_down() {
    stop->store(true);
    // The task runs on the runtime because sending and joining are awaited. join is moved out of
    // the handle and awaited only when the handle still holds one.
    auto task = [](std::shared_ptr<context::MetricsTaskHandle> h) -> rt::Task<void> {
      (void)co_await h->shutdown_tx.send(std::monostate{});
      auto join = std::move(h->join.value);
      if (join) (void)co_await join->join();
    };
    runtime.block_on(task(handle));
  }
  // Counts the flush events logged so far; the task logs one per flush message it serves.
  std::size_t flushes() { return capture.find("metrics heartbeat: flush signal received").size(); }

  // Members are destroyed in reverse order, so the runtime and its tasks go before the client,
  // clock and capture they use.
  logging::ScopedCapture capture{"zembrix_sdk=debug"};
  MetricsRegistry registry{1};
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  std::shared_ptr<FakeHeartbeatClient> client = std::make_shared<FakeHeartbeatClient>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<context::MetricsTaskHandle> handle;
  rt::Runtime runtime;
};

TEST_F(HeartbeatTaskTest, ReportsOneIntervalAfterStartThenEveryIntervalAndOnceMoreAtClose) {
  start();
  // t = 9.999 s: the first tick is not yet due.
  advance(9999ms);
  EXPECT_EQ(client->report_count(), 0u) << "no report at start";
  clock->advance(1ms);
  ASSERT_TRUE(client->wait_reports(1));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // The tick at 10 s was served on time, so the next is due at 20 s.
  clock->advance(10s);
  ASSERT_TRUE(client->wait_reports(2));

  auto report = client->reports()[0];
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0].source(), "app-1");
  ASSERT_EQ(report[0].metrics_size(), 1);
  EXPECT_EQ(report[0].metrics(0).source(), "app-1");
  EXPECT_EQ(report[0].metrics(0).name(), "Always");

  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // The flush wakes the idle task for a third report, and the stop flag then ends its loop.
  shut_down();
  EXPECT_EQ(client->report_count(), 3u);
  EXPECT_EQ(flushes(), 1u);
  EXPECT_TRUE(capture.contains("metrics heartbeat task exited"));
}

TEST_F(HeartbeatTaskTest, FlushGoesBeforeADueTickAndALongCycleCausesNoBurst) {
  client->script({FakeHeartbeatClient::Answer::gate});
  std::vector<std::size_t> flushes_at_call;
  client->on_call = [&] { flushes_at_call.push_back(flushes()); };
  start(1h);  // the held call outlasts several intervals without timing out
  clock->advance(10s);
  ASSERT_TRUE(client->wait_reports(1));  // held at the gate
  // While the call is held: three intervals pass and a flush message arrives.
  clock->advance(35s);
  // The flush arrives while the first call is still held; the channel has room for one message.
  ASSERT_TRUE(handle->shutdown_tx.try_send(std::monostate{}));
  client->open_gate();
  // The flush is served first, then the overdue tick right away, then nothing for an interval.
  ASSERT_TRUE(client->wait_reports(3));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  advance(9999ms);
  EXPECT_EQ(client->report_count(), 3u);
  clock->advance(1ms);
  ASSERT_TRUE(client->wait_reports(4));
  // Read at the start of each call: no flush had been logged before the first call, and exactly
  // one before each later call.
  EXPECT_EQ(flushes_at_call, (std::vector<std::size_t>{0, 1, 1, 1}));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  shut_down();
}

TEST_F(HeartbeatTaskTest, TimeoutDropsTheCallAndSharesTheWarningWindowWithFailures) {
  using A = FakeHeartbeatClient::Answer;
  client->script({A::gate, A::fail, A::ok, A::ok, A::fail});
  start();
  // The first call is made at t = 10 s and held at the gate, which is never opened.
  clock->advance(10s);
  ASSERT_TRUE(client->wait_reports(1));
  // The 5 s limit passes at t = 15 s: one warning is logged and the held call is dropped.
  advance(5s);  // the call's time limit passes: t = 15 s
  auto timed_out = capture.find("metrics heartbeat timed out (further timeouts suppressed for 30s)");
  ASSERT_EQ(timed_out.size(), 1u);
  EXPECT_EQ(timed_out[0].level, logging::Level::warn);
  // The field holds the limit in whole milliseconds: 5 s gives 5000.
  EXPECT_EQ(timed_out[0].field("timeout_ms"), "5000");
  EXPECT_EQ(client->dropped(), 1);

  // At t = 20 s the scripted failure comes 5 s after the timeout warning, so the shared limiter
  // keeps it at debug level.
  advance(5s);  // t = 20 s: a failure within 30 s of the warning is quiet
  ASSERT_TRUE(client->wait_reports(2));
  auto quiet = capture.find("metrics heartbeat failed (suppressed)");
  ASSERT_EQ(quiet.size(), 1u);
  EXPECT_EQ(quiet[0].level, logging::Level::debug);
  EXPECT_EQ(quiet[0].field("error"), "internal error: scripted failure");
  EXPECT_FALSE(capture.contains("metrics heartbeat failed (further errors suppressed for 30s)"));

  advance(10s);
  advance(10s);
  // Calls at 30 s and 40 s succeed; the failure at 50 s comes 35 s after the last warning, so it
  // warns.
  advance(10s);  // t = 50 s, 35 s after the warning
  ASSERT_TRUE(client->wait_reports(5));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  auto warned = capture.find("metrics heartbeat failed (further errors suppressed for 30s)");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, logging::Level::warn);
  shut_down();
}

TEST_F(HeartbeatTaskTest, NothingToReportMakesNoCall) {
  MetricsRegistry empty(1);
  auto spawn = [&] {
    return spawn_heartbeat({.app_id = "app-1", .interval = 10s, .timeout = 5s}, stop, client, clock,
                           std::make_shared<MetricsReporter>(empty));
  };
  // With an empty registry, each cycle's collect returns nothing and the cycle ends before any
  // call.
  handle = on_runtime(runtime, spawn);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  shut_down();
  // Even the report forced by the flush at shut_down skips the call.
  EXPECT_EQ(client->report_count(), 0u);
  EXPECT_TRUE(capture.contains("metrics heartbeat: nothing to report, skipping RPC"));
}

// ---- Through a connected context ----

class ContextHeartbeatTest : public ::testing::Test {
 protected:
  ZembrixConfig config() {
    auto c = client::testing::client_config(masters.addresses());
    c.app_id = "test-app";
    c.metrics_enabled = true;
    return c;
  }
  Result<std::shared_ptr<context::FileSystemContext>> connect(ZembrixConfig c,
                                                              std::shared_ptr<rt::Clock> with_clock) {
    return runtime.block_on(context::FileSystemContext::connect(std::move(c), std::move(with_clock)));
  }
  std::map<std::string, Seen> received(std::size_t i) {
    auto all = masters.master(0).heartbeats();
    EXPECT_GT(all.size(), i);
    if (all.size() <= i) return {};
    // Each heartbeat carries exactly one ClientMetrics, whose source and every metric's source are
    // the configured app id.
    EXPECT_EQ(all[i].client_metrics_size(), 1);
    const auto& entry = all[i].client_metrics(0);
    EXPECT_EQ(entry.source(), "test-app");
    for (const auto& m : entry.metrics()) EXPECT_EQ(m.source(), "test-app");
    return by_name({entry.metrics().begin(), entry.metrics().end()});
  }

  ScopedConfigEnv env;
  logging::ScopedCapture capture{"zembrix_sdk=debug"};
  MasterGroup masters;
  rt::Runtime runtime;
};

TEST_F(ContextHeartbeatTest, PeriodicReportsCarryTheGrowthBetweenThemAndEveryGauge) {
  auto growing = MetricsRegistry::counter("Client.HeartbeatGrowing");
  auto steady = MetricsRegistry::counter("Client.HeartbeatSteady");
  MetricsRegistry::gauge("Client.HeartbeatZero").set(0);
  // The counters are process-wide and may hold values from earlier tests; adding the target minus
  // the current value sets them to exactly 5 and 3.
  growing.add(5 - growing.get());
  steady.add(3 - steady.get());
  auto clock = std::make_shared<rt::ManualClock>();
  auto context = connect(config(), clock);
  ASSERT_TRUE(context) << context.error();
  auto started = capture.find("starting metrics heartbeat task");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].field("app_id"), "test-app");
  EXPECT_EQ(started[0].field("interval_ms"), "10000");
  EXPECT_EQ(started[0].field("timeout_ms"), "5000");
  // The config refresh and the heartbeat wait on the clock (no Workers: no worker refresh).
  ASSERT_TRUE(clock->wait_for_sleepers(2));
  clock->advance(10s);
  ASSERT_TRUE(masters.master(0).wait_for_heartbeats(1, 10s));
  auto first = received(0);
  // The first report carries each counter's whole value, so the reporter's baseline starts at zero
  // rather than at the values present when it was created.
  EXPECT_EQ(first["HeartbeatGrowing"].value, 5.0);
  EXPECT_EQ(first["HeartbeatSteady"].value, 3.0);

  growing.add(7);  // 5 -> 12, after the first report was collected
  clock->advance(10s);
  ASSERT_TRUE(masters.master(0).wait_for_heartbeats(2, 10s));
  auto second = received(1);
  EXPECT_EQ(second["HeartbeatGrowing"].value, 7.0);
  EXPECT_EQ(second["HeartbeatGrowing"].type, 1);
  // "HeartbeatSteady" did not grow after the first report, so it is left out, while the zero gauge
  // is still sent.
  EXPECT_FALSE(second.contains("HeartbeatSteady"));
  ASSERT_TRUE(second.contains("HeartbeatZero"));
  EXPECT_EQ(second["HeartbeatZero"].value, 0.0);
  EXPECT_EQ(second["HeartbeatZero"].type, 0);
  runtime.block_on((*context)->close());
  EXPECT_TRUE(capture.contains("metrics heartbeat task exited"));
}

TEST_F(ContextHeartbeatTest, ClosingAnIdleContextSendsOneLastReport) {
  auto steady = MetricsRegistry::counter("Client.HeartbeatSteady");
  steady.add(3 - steady.get());
  auto clock = std::make_shared<rt::ManualClock>();
  auto context = connect(config(), clock);
  ASSERT_TRUE(context) << context.error();
  // Before its first tick the task waits on the clock and nothing else does but the config refresh.
  ASSERT_TRUE(clock->wait_for_sleepers(2));
  EXPECT_TRUE(masters.master(0).heartbeats().empty());
  // close sets the stop flag and sends the flush, so the task, asleep before its first tick, makes
  // one report and then exits.
  runtime.block_on((*context)->close());
  ASSERT_EQ(masters.master(0).heartbeats().size(), 1u);
  EXPECT_EQ(received(0)["HeartbeatSteady"].value, 3.0);
  EXPECT_TRUE(capture.contains("metrics heartbeat: flush signal received"));
  EXPECT_TRUE(capture.contains("metrics heartbeat task exited"));
  EXPECT_TRUE(capture.contains("metrics heartbeat task shut down"));
}

TEST_F(ContextHeartbeatTest, CloseWaitsAtMostThreeSecondsForAHungMetricsMaster) {
  masters.server(0).hang_next(kMetricsHeartbeatPath, -1);
  auto c = config();
  c.request_timeout = 60s;  // only the heartbeat's own time limit ends the call
  auto context = connect(c, rt::system_clock());
  ASSERT_TRUE(context) << context.error();
  // On the system clock the task is idle at close, so the flush starts a report whose call hangs
  // on the server.
  const auto start = std::chrono::steady_clock::now();
  runtime.block_on((*context)->close());
  const auto took = std::chrono::steady_clock::now() - start;
  // close gives up after about three seconds without aborting the task; the bounds allow 100 ms of
  // slack below and wide room above.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 15s) << "far sooner than the call's own limit";
  EXPECT_TRUE(capture.contains("metrics heartbeat task shut down"));
  // The task was not aborted: it ends by itself once its call's time limit passes.
  EXPECT_FALSE(capture.contains("metrics heartbeat task exited"));
  // The server's call ends only when the heartbeat's 5 s limit drops it; the loop then polls the
  // log for up to 1000 × 10 ms for the exit line.
  ASSERT_TRUE(masters.server(0).wait_for_finished_calls(1, 10s, kMetricsHeartbeatPath));
  for (int i = 0; i < 1000 && !capture.contains("metrics heartbeat task exited"); ++i) {
    std::this_thread::sleep_for(10ms);  // bounded wait for an outcome, not for ordering
  }
  // The timeout warning shows that the call ended through the heartbeat's own limit.
  EXPECT_TRUE(capture.contains("metrics heartbeat timed out (further timeouts suppressed for 30s)"));
  EXPECT_TRUE(capture.contains("metrics heartbeat task exited"));
}

TEST_F(ContextHeartbeatTest, AMetricsMasterThatCannotBeReachedFailsTheConnect) {
  // The master pool and the worker-manager client authenticate first; the metrics channel's
  // authentication is refused.
  masters.server(0).script(zembrix_sdk::testing::kAuthenticatePath,
                           zembrix_sdk::testing::ScriptedReply::delay_then_handle(0ms), 2);
  // The refusal on the next authentication is expected to reach the metrics channel's.
  masters.server(0).fail_next(zembrix_sdk::testing::kAuthenticatePath, 1, grpc::StatusCode::PERMISSION_DENIED,
                              "no metrics for you");
  // connect fails with the refusal's message, and the heartbeat task is never started.
  auto context = connect(config(), rt::system_clock());
  ASSERT_FALSE(context);
  EXPECT_NE(context.error().to_string().find("no metrics for you"), std::string::npos) << context.error();
  EXPECT_FALSE(capture.contains("starting metrics heartbeat task"));
}

TEST_F(ContextHeartbeatTest, DisabledMetricsStartNoTaskAndOpenNoChannel) {
  auto c = config();
  c.metrics_enabled = false;
  auto context = connect(c, rt::system_clock());
  ASSERT_TRUE(context) << context.error();
  EXPECT_TRUE(capture.contains("metrics disabled — heartbeat task not started"));
  // With metrics disabled the context's heartbeat slot stays empty.
  EXPECT_FALSE((*context)->heartbeat_handle.value);
  EXPECT_FALSE(capture.contains("connected to Zembrix MetricsMaster"));
  runtime.block_on((*context)->close());
  // No heartbeat call reaches the server, not even from close.
  EXPECT_TRUE(masters.server(0).calls(kMetricsHeartbeatPath).empty());
}

}  // namespace
}  // namespace zembrix_sdk::metrics::heartbeat
