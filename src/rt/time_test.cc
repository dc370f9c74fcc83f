#include "rt/time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rt/runtime_testing.h"
#include "rt/sync.h"

namespace zembrix_sdk::rt {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

struct Cleanup {
  std::atomic<bool>* flag;
  ~Cleanup() { flag->store(true); }
};

class TimeTest : public ::testing::Test {
 protected:
  Runtime rt_{{.worker_threads = 2, .max_blocking_threads = 1}};
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST_F(TimeTest, ManualClockWakesSleepersOnlyWhenAdvancedToTheirDeadline) {
  TimePoint start = clock_->now();
  auto sleeper = rt_.spawn([](std::shared_ptr<ManualClock> c) -> Task<TimePoint> {
    co_await c->sleep_for(60s);
    co_return c->now();
  }(clock_));
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(59s);
  EXPECT_EQ(clock_->sleepers(), 1u);
  EXPECT_FALSE(sleeper.is_finished());
  clock_->advance(1s);
  EXPECT_EQ(*sleeper.join_blocking(), start + 60s);
  EXPECT_EQ(clock_->sleepers(), 0u);
}

TEST_F(TimeTest, AnAbortedSleeperLeavesTheClock) {
  std::atomic<bool> cleaned{false};
  auto sleeper = rt_.spawn([](std::shared_ptr<ManualClock> c, std::atomic<bool>* cleaned) -> Task<void> {
    Cleanup guard{cleaned};
    co_await c->sleep_for(1h);
  }(clock_, &cleaned));
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  sleeper.abort();
  EXPECT_TRUE(sleeper.join_blocking().error().is_aborted());
  EXPECT_TRUE(cleaned.load());
  EXPECT_EQ(clock_->sleepers(), 0u);
}

// Takes the interval's next tick if it is due now; otherwise (it would sleep) gives up and
// returns nullopt, leaving the interval as it was.
std::optional<Duration> tick_if_due(Runtime& rt, ManualClock& clock, Interval& iv, TimePoint origin) {
  auto h = rt.spawn(iv.tick());
  while (!h.is_finished() && clock.sleepers() == 0) std::this_thread::yield();
  if (h.is_finished()) return *h.join_blocking() - origin;
  h.abort();
  EXPECT_TRUE(h.join_blocking().error().is_aborted());
  return std::nullopt;
}

struct MissedTickCase {
  std::string name;
  MissedTickBehavior behavior;
  std::vector<std::optional<Duration>> due_after_stall;  // ticks due right after a 35 s stall
  Duration next_tick_at;                                 // the schedule once caught up
};

class IntervalTest : public TimeTest, public ::testing::WithParamInterface<MissedTickCase> {};

TEST_P(IntervalTest, MissedTicksFollowTheChosenBehavior) {
  const auto& c = GetParam();
  TimePoint origin = clock_->now();
  Interval iv(10s, c.behavior, clock_);
  EXPECT_EQ(tick_if_due(rt_, *clock_, iv, origin), Duration(0s)) << "the first tick is immediate";
  EXPECT_EQ(tick_if_due(rt_, *clock_, iv, origin), std::nullopt) << "the second waits a period";
  clock_->advance(35s);  // the owner was busy past three ticks
  for (const auto& want : c.due_after_stall) EXPECT_EQ(tick_if_due(rt_, *clock_, iv, origin), want);
  // Advance to just before the next scheduled tick, then onto it.
  Duration now = clock_->now() - origin;
  clock_->advance(c.next_tick_at - now - 1s);
  EXPECT_EQ(tick_if_due(rt_, *clock_, iv, origin), std::nullopt);
  clock_->advance(1s);
  EXPECT_EQ(tick_if_due(rt_, *clock_, iv, origin), c.next_tick_at);
}

INSTANTIATE_TEST_SUITE_P(
    Behaviors, IntervalTest,
    ::testing::Values(
        // Burst: the missed ticks fire at once, on their original instants, then the schedule goes on.
        MissedTickCase{"Burst", MissedTickBehavior::burst, {10s, 20s, 30s, std::nullopt}, 40s},
        // Delay: one late tick, then a full period from the moment it was taken.
        MissedTickCase{"Delay", MissedTickBehavior::delay, {10s, std::nullopt}, 45s},
        // Skip: one late tick, then the next instant of the original schedule.
        MissedTickCase{"Skip", MissedTickBehavior::skip, {10s, std::nullopt}, 40s}),
    [](const auto& info) { return info.param.name; });

TEST_F(TimeTest, TimeoutDropsTheOperationWhenTheLimitExpires) {
  std::atomic<bool> cleaned{false};
  Notify never;
  auto h = rt_.spawn([](Notify* n, std::atomic<bool>* cleaned, std::shared_ptr<Clock> c) -> Task<bool> {
    auto op = [](Notify* n, std::atomic<bool>* cleaned) -> Task<int> {
      Cleanup guard{cleaned};
      co_await n->notified();
      co_return 1;
    };
    auto r = co_await timeout(60s, op(n, cleaned), c);
    co_return r.has_value();
  }(&never, &cleaned, clock_));
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  EXPECT_FALSE(cleaned.load());
  clock_->advance(60s);
  EXPECT_EQ(h.join_blocking(), false);
  EXPECT_TRUE(cleaned.load()) << "the dropped operation unwound before timeout returned";
  EXPECT_EQ(never.waiting(), 0u);
}

TEST_F(TimeTest, TimeoutReturnsTheValueWhenTheOperationIsInTime) {
  auto r = rt_.block_on([](std::shared_ptr<Clock> c) -> Task<std::expected<int, Elapsed>> {
    co_return co_await timeout(
        60s, []() -> Task<int> { co_return 7; }(), c);
  }(clock_));
  EXPECT_EQ(r, 7);
  EXPECT_EQ(clock_->sleepers(), 0u) << "the timer was cancelled";
}

TEST_F(TimeTest, RealSleepAndTimeoutWork) {
  auto elapsed = rt_.block_on([]() -> Task<bool> {
    auto r = co_await timeout(5ms, sleep_for(1h));
    co_return !r.has_value();
  }());
  EXPECT_TRUE(elapsed);
  auto begin = std::chrono::steady_clock::now();
  rt_.block_on(sleep_for(2ms));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 2ms);
}

// A wait that is never satisfied and answers its cancellation with a value (7) instead of
// throwing, as a stream's readiness wait does.
Task<int> answers_cancel_with_value() {
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(int)>(
      [](auto handler) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto parked = std::make_shared<std::optional<decltype(handler)>>(std::move(handler));
        slot.assign([parked](boost::asio::cancellation_type) {
          if (!*parked) return;
          auto h = std::move(**parked);
          parked->reset();
          auto ex = boost::asio::get_associated_executor(h);
          boost::asio::post(ex, [h = std::move(h)]() mutable { std::move(h)(7); });
        });
      },
      boost::asio::use_awaitable);
}

// A limit on the real clock runs its operation under a cancellation of its own: the deadline,
// an enclosing limit and an abort of the caller each unwind the operation before the limit
// returns, and leave nothing waiting.
TEST_F(TimeTest, RealClockLimitUnwindsItsOperationOnEveryWayOut) {
  auto op = [](Notify* n, std::atomic<bool>* cleaned) -> Task<int> {
    Cleanup guard{cleaned};
    co_await n->notified();
    co_return 1;
  };
  {
    SCOPED_TRACE("the deadline passes");
    Notify never;
    std::atomic<bool> cleaned{false};
    auto r =
        rt_.block_on([](auto op, Notify* n, std::atomic<bool>* cleaned) -> Task<std::expected<int, Elapsed>> {
          co_return co_await timeout(5ms, op(n, cleaned));
        }(op, &never, &cleaned));
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(cleaned.load()) << "the operation unwound before the limit returned";
    EXPECT_EQ(never.waiting(), 0u);
  }
  {
    SCOPED_TRACE("the operation answers its cancellation with a value");
    auto r = rt_.block_on([]() -> Task<std::expected<int, Elapsed>> {
      co_return co_await timeout(5ms, answers_cancel_with_value());
    }());
    EXPECT_FALSE(r.has_value()) << "the value given on cancellation is not the operation's outcome";
  }
  {
    SCOPED_TRACE("an enclosing limit passes first");
    Notify never;
    std::atomic<bool> cleaned{false};
    auto r = rt_.block_on([](auto op, Notify* n, std::atomic<bool>* cleaned) -> Task<std::pair<bool, bool>> {
      auto inner = [](auto op, Notify* n, std::atomic<bool>* cleaned) -> Task<bool> {
        auto got = co_await timeout(1h, op(n, cleaned));
        co_return got.has_value();
      };
      auto outer = co_await timeout(5ms, inner(op, n, cleaned));
      co_return std::pair{outer.has_value(), cleaned->load()};
    }(op, &never, &cleaned));
    EXPECT_FALSE(r.first) << "the outer limit reports its own expiry";
    EXPECT_TRUE(r.second) << "the inner operation unwound before the outer limit returned";
    EXPECT_EQ(never.waiting(), 0u);
  }
  {
    SCOPED_TRACE("the caller is aborted");
    Notify never;
    std::atomic<bool> cleaned{false};
    auto h = rt_.spawn([](auto op, Notify* n, std::atomic<bool>* cleaned) -> Task<int> {
      auto r = co_await timeout(1h, op(n, cleaned));
      co_return r ? *r : -1;
    }(op, &never, &cleaned));
    ASSERT_TRUE(eventually([&] { return never.waiting() == 1; }));
    h.abort();
    auto joined = h.join_blocking();
    ASSERT_FALSE(joined.has_value());
    EXPECT_TRUE(joined.error().is_aborted()) << "the abort is not turned into an expiry";
    EXPECT_TRUE(cleaned.load());
    EXPECT_EQ(never.waiting(), 0u);
  }
}

// An operation that ends within its real-clock limit returns its value (or its exception) as if
// there were no limit, many times over on one task.
TEST_F(TimeTest, RealClockLimitReturnsWhatTheOperationGave) {
  Notify gate;
  auto h = rt_.spawn([](Notify* gate) -> Task<int> {
    auto op = [](Notify* gate) -> Task<int> {
      co_await gate->notified();
      co_return 7;
    };
    auto r = co_await timeout(1h, op(gate));
    int sum = r ? *r : -1;
    for (int i = 0; i < 1000; ++i) {
      auto v = co_await timeout(1h, []() -> Task<void> { co_return; }());
      if (!v) co_return -1;
    }
    try {
      (void)co_await timeout(1h, []() -> Task<int> {
        throw std::runtime_error("boom");
        co_return 0;
      }());
    } catch (const std::runtime_error& e) {
      sum += std::string(e.what()) == "boom" ? 100 : 0;
    }
    co_return sum;
  }(&gate));
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; }));
  gate.notify_one();
  EXPECT_EQ(*h.join_blocking(), 107);
}

// Deadlines from configured spans: a span the clock cannot hold means "no deadline", whatever
// the clock and the unit; nothing wraps round to the past.
TEST(SaturatingDeadline, ClampsInsteadOfWrapping) {
  using std::chrono::milliseconds;
  using Sys = std::chrono::system_clock;
  const auto steady_now = std::chrono::steady_clock::now();
  const auto sys_now = Sys::now();
  const milliseconds connect_limit(10'000'000'000'000);  // beyond 64-bit nanoseconds
  const milliseconds widest(std::numeric_limits<milliseconds::rep>::max());

  EXPECT_EQ(saturating_deadline(steady_now, 250ms), steady_now + 250ms);
  EXPECT_EQ(saturating_deadline(sys_now, 3s), sys_now + 3s);
  EXPECT_EQ(saturating_deadline(steady_now, -5s), steady_now - 5s) << "a negative span is in the past";
  for (auto span : {connect_limit, widest}) {
    EXPECT_TRUE(is_unbounded(saturating_deadline(steady_now, span))) << span.count();
    EXPECT_TRUE(is_unbounded(saturating_deadline(sys_now, span))) << span.count();
  }
  EXPECT_EQ(saturating_deadline(TimePoint{} - 1s, -widest), TimePoint::min());
  // Fits as a span but not added to now.
  EXPECT_TRUE(is_unbounded(saturating_deadline(steady_now, Duration::max() - Duration(1))));
  EXPECT_FALSE(is_unbounded(saturating_deadline(TimePoint{}, Duration::max() - Duration(1))));

  EXPECT_EQ(saturating_duration_cast<Duration>(connect_limit), Duration::max());
  EXPECT_EQ(saturating_duration_cast<Duration>(-connect_limit), Duration::min());
  EXPECT_EQ(saturating_duration_cast<Duration>(1500ms), 1500ms);
  EXPECT_EQ(saturating_duration_cast<milliseconds>(std::chrono::nanoseconds(2'999'999)), 2ms);
}

// Waits given such a span neither fire at once nor ever, on the manual clock and the real one.
TEST_F(TimeTest, ASpanBeyondTheClockIsNoDeadline) {
  const std::chrono::milliseconds huge(10'000'000'000'000);
  Notify gate;
  auto limited = rt_.spawn(
      [](Notify* gate, std::shared_ptr<ManualClock> c, std::chrono::milliseconds limit) -> Task<int> {
        auto op = [](Notify* gate) -> Task<int> {
          co_await gate->notified();
          co_return 7;
        };
        auto r = co_await timeout(limit, op(gate), c);
        co_return r ? *r : -1;
      }(&gate, clock_, huge));
  auto sleeper = rt_.spawn([](std::shared_ptr<ManualClock> c, std::chrono::milliseconds d) -> Task<void> {
    co_await c->sleep_for(d);
  }(clock_, huge));
  auto ticks = rt_.spawn([](std::shared_ptr<ManualClock> c, std::chrono::milliseconds d) -> Task<int> {
    Interval iv(d, MissedTickBehavior::skip, c);
    co_await iv.tick();  // the first tick is at once
    co_await iv.tick();
    co_return 2;
  }(clock_, huge));
  ASSERT_TRUE(clock_->wait_for_sleepers(2));
  for (int i = 0; i < 3; ++i) clock_->advance(Duration::max());
  EXPECT_EQ(clock_->sleepers(), 2u) << "advancing time as far as it goes wakes none of them";
  EXPECT_FALSE(sleeper.is_finished());
  EXPECT_FALSE(ticks.is_finished());
  gate.notify_one();
  EXPECT_EQ(*limited.join_blocking(), 7) << "the operation ran to its end without a limit";
  sleeper.abort();
  ticks.abort();
  EXPECT_TRUE(sleeper.join_blocking().error().is_aborted());
  EXPECT_TRUE(ticks.join_blocking().error().is_aborted());

  auto real = rt_.block_on([](std::chrono::milliseconds limit) -> Task<bool> {
    auto r = co_await timeout(5ms, sleep_for(limit));
    co_return !r.has_value();
  }(huge));
  EXPECT_TRUE(real) << "the real sleep did not end at once";
}

TEST_F(TimeTest, SelectReturnsTheFirstEventAndCancelsTheOthers) {
  auto r = rt_.block_on([](std::shared_ptr<ManualClock> c) -> Task<std::size_t> {
    Notify a;
    a.notify_one();
    auto v = co_await select(c->sleep_for(1h), a.notified(), c->sleep_for(2h));
    EXPECT_EQ(c->sleepers(), 0u) << "the losing sleeps were cancelled and left the clock";
    co_return v.index();
  }(clock_));
  EXPECT_EQ(r, 1u);
}

}  // namespace
}  // namespace zembrix_sdk::rt
