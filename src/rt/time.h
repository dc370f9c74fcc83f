#pragma once

// Time for tasks: an injectable monotonic clock (real or manual), sleeps, intervals with a
// choice of behaviour for missed ticks, selection over several awaitables in a fixed order,
// and time limits around an operation.
//
// Components that wait for long fixed periods (cool-downs, refreshes) take a `Clock` so tests
// can drive them with a `ManualClock` instead of sleeping.

#include <array>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>
#include <variant>

#include "rt/runtime.h"
#include "rt/wait.h"

namespace zembrix_sdk::rt {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time.
  virtual TimePoint now() const = 0;
  // Returns once `now() >= deadline`. Cancellable (throws the runtime's cancellation).
  virtual Task<void> sleep_until(TimePoint deadline) = 0;
  Task<void> sleep_for(Duration d) { return sleep_until(now() + d); }
};

// The process's monotonic clock (a shared instance).
std::shared_ptr<Clock> system_clock();

// A clock that moves only when a test advances it. Sleepers wake when an advance reaches their
// deadline.
class ManualClock : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint{} + std::chrono::hours(1));
  TimePoint now() const override;
  Task<void> sleep_until(TimePoint deadline) override;

  // Moves time forward and wakes the sleepers that are due.
  void advance(Duration d);
  // The number of tasks sleeping on this clock right now.
  std::size_t sleepers() const;
  // Blocks a plain thread until at least `n` tasks sleep on this clock (false after `limit`
  // of real time): lets a test advance only once a task has reached its sleep.
  bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Core {
    mutable std::mutex mu;
    mutable std::condition_variable sleeper_added;
    TimePoint now;
    detail::WaitList<bool> sleepers;  // key: deadline in ticks since the epoch
  };
  std::shared_ptr<Core> core_;
};

// Real-time sleeps.
Task<void> sleep_for(Duration d);
Task<void> sleep_until(TimePoint deadline);

// What an interval does when a tick comes late (the task was busy past one or more periods).
enum class MissedTickBehavior {
  burst,  // fire the missed ticks at once, then keep the original schedule
  delay,  // fire now, then one period from now (the schedule shifts; no burst)
  skip,   // fire now, then at the next multiple of the period on the original schedule
};

// Periodic ticks. The first tick completes at once; each later one a period after the
// previous per the missed-tick behaviour. Owned by one task.
class Interval {
 public:
  Interval(Duration period, MissedTickBehavior behavior = MissedTickBehavior::burst,
           std::shared_ptr<Clock> clock = system_clock());
  Interval(TimePoint start, Duration period, MissedTickBehavior behavior = MissedTickBehavior::burst,
           std::shared_ptr<Clock> clock = system_clock());

  // Waits for the next tick; returns the instant it was scheduled for.
  Task<TimePoint> tick();
  // Restarts the schedule: the next tick is one period from now.
  void reset();
  void set_missed_tick_behavior(MissedTickBehavior b) { behavior_ = b; }
  MissedTickBehavior missed_tick_behavior() const { return behavior_; }
  Duration period() const { return period_; }

 private:
  std::shared_ptr<Clock> clock_;
  Duration period_;
  MissedTickBehavior behavior_;
  TimePoint next_;
};

namespace detail {
// `ex` when it already runs its work one at a time (a task's strand), else a strand of it.
Executor serial_executor(const Executor& ex);

// A select branch. It first yields to the strand so that every branch is launched (and can be
// cancelled) before any of them runs; a branch that finds itself cancelled then takes nothing.
template <typename T>
Task<ValueOf<T>> as_value(Task<T> task) {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(task);
  }
}

template <typename Variant, std::size_t I, typename Tuple>
void take_if_winner(std::size_t winner, Tuple& results, std::optional<Variant>& out) {
  if (winner != I) return;
  // results: (completion order, exception 0, value 0, exception 1, value 1, ...)
  if (auto& ep = std::get<1 + 2 * I>(results)) std::rethrow_exception(ep);
  out.emplace(std::in_place_index<I>, std::move(std::get<2 + 2 * I>(results)));
}

template <typename Variant, std::size_t... I, typename Tuple>
Variant pick_winner(std::size_t winner, Tuple& results, std::index_sequence<I...>) {
  std::optional<Variant> out;
  (take_if_winner<Variant, I>(winner, results, out), ...);
  return std::move(*out);
}
}  // namespace detail

// Runs the awaitables concurrently (in the task's strand) and returns the result of the first
// to complete, by position; the others are cancelled and awaited before this returns. They
// start in the given order, so among events that are ready at once the earlier one wins.
// A void awaitable contributes std::monostate. An exception of the winner is rethrown.
template <typename... T>
Task<std::variant<detail::ValueOf<T>...>> select(Task<T>... tasks) {
  Executor ex = detail::serial_executor(co_await boost::asio::this_coro::executor);
  auto results = co_await boost::asio::experimental::make_parallel_group(
                     boost::asio::co_spawn(ex, detail::as_value(std::move(tasks)), boost::asio::deferred)...)
                     .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  std::size_t winner = std::get<0>(results)[0];
  co_return detail::pick_winner<std::variant<detail::ValueOf<T>...>>(winner, results,
                                                                     std::index_sequence_for<T...>{});
}

// The time limit expired.
struct Elapsed {};

// Runs `task` with a time limit: its value, or Elapsed once `limit` has passed (then the task
// has been cancelled at its suspension point and has unwound).
template <typename T>
Task<std::expected<T, Elapsed>> timeout(Duration limit, Task<T> task,
                                        std::shared_ptr<Clock> clock = system_clock()) {
  auto r = co_await select(std::move(task), clock->sleep_for(limit));
  if (r.index() == 1) co_return std::unexpected(Elapsed{});
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, Elapsed>{};
  } else {
    co_return std::move(std::get<0>(r));
  }
}

}  // namespace zembrix_sdk::rt
