#pragma once

// Time for tasks: an injectable monotonic clock (real or manual), sleeps, intervals with a
// choice of behaviour for missed ticks, selection over several awaitables in a fixed order,
// and time limits around an operation.
//
// Components that wait for long fixed periods (cool-downs, refreshes) take a `Clock` so tests
// can drive them with a `ManualClock` instead of sleeping.

#include <algorithm>
#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <ratio>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "rt/runtime.h"
#include "rt/wait.h"

namespace zembrix_sdk::rt {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

// `span` in the units of `To`, clamped to `To`'s range instead of wrapping (a span of
// 10^13 ms does not fit in 64-bit nanoseconds). Integral counts only.
template <typename To, typename Rep, typename Period>
constexpr To saturating_duration_cast(std::chrono::duration<Rep, Period> span) noexcept {
  static_assert(std::is_integral_v<Rep> && std::is_integral_v<typename To::rep>);
  using Factor = std::ratio_divide<Period, typename To::period>;
  using ToRep = typename To::rep;
  const ToRep limit =
      span.count() < 0 ? std::numeric_limits<ToRep>::min() : std::numeric_limits<ToRep>::max();
  if constexpr (Factor::num == 1) {
    // Coarser or equal units: the count cannot grow (beyond a narrower representation).
    const auto q = span.count() / Factor::den;
    if (std::cmp_greater(q, std::numeric_limits<ToRep>::max()) ||
        std::cmp_less(q, std::numeric_limits<ToRep>::min()))
      return To(limit);
    return To(static_cast<ToRep>(q));
  } else {
    if (std::cmp_greater(span.count(), std::numeric_limits<ToRep>::max()) ||
        std::cmp_less(span.count(), std::numeric_limits<ToRep>::min()))
      return To(limit);
    ToRep scaled;
    if (__builtin_mul_overflow(static_cast<ToRep>(span.count()), static_cast<ToRep>(Factor::num), &scaled))
      return To(limit);
    return To(scaled / static_cast<ToRep>(Factor::den));
  }
}

// `now + span`, clamped to the time points the clock can represent. A span too long for the
// clock gives `time_point::max()`, which every wait of this runtime (sleeps, timeouts,
// intervals, the manual clock) treats as "no deadline": it never passes. Use it for every
// deadline computed from a configured span, with any clock:
//   auto deadline = rt::saturating_deadline(std::chrono::system_clock::now(), config.timeout);
//   if (!rt::is_unbounded(deadline)) ctx.set_deadline(deadline);
template <typename C, typename D, typename Rep, typename Period>
constexpr std::chrono::time_point<C, D> saturating_deadline(
    std::chrono::time_point<C, D> now, std::chrono::duration<Rep, Period> span) noexcept {
  using Point = std::chrono::time_point<C, D>;
  const D step = saturating_duration_cast<D>(span);
  typename D::rep sum;
  if (__builtin_add_overflow(now.time_since_epoch().count(), step.count(), &sum))
    return step.count() > 0 ? Point::max() : Point::min();
  return Point(D(sum));
}

// Whether `deadline` is the "no deadline" point `saturating_deadline` gives for a span beyond
// the clock's range.
template <typename C, typename D>
constexpr bool is_unbounded(std::chrono::time_point<C, D> deadline) noexcept {
  return deadline == std::chrono::time_point<C, D>::max();
}

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time.
  virtual TimePoint now() const = 0;
  // Returns once `now() >= deadline`; never for `TimePoint::max()`. Cancellable (throws the
  // runtime's cancellation).
  virtual Task<void> sleep_until(TimePoint deadline) = 0;
  // A span beyond the clock's range sleeps for ever.
  template <typename Rep, typename Period>
  Task<void> sleep_for(std::chrono::duration<Rep, Period> d) {
    return sleep_until(saturating_deadline(now(), d));
  }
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

  // Moves time forward (stopping short of `TimePoint::max()`) and wakes the sleepers that are due.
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

// Real-time sleeps. `TimePoint::max()`, and a span beyond the clock's range, sleep for ever.
Task<void> sleep_until(TimePoint deadline);
template <typename Rep, typename Period>
Task<void> sleep_for(std::chrono::duration<Rep, Period> d) {
  return sleep_until(saturating_deadline(std::chrono::steady_clock::now(), d));
}

// What an interval does when a tick comes late (the task was busy past one or more periods).
enum class MissedTickBehavior {
  burst,  // fire the missed ticks at once, then keep the original schedule
  delay,  // fire now, then one period from now (the schedule shifts; no burst)
  skip,   // fire now, then at the next multiple of the period on the original schedule
};

// Periodic ticks. The first tick completes at once; each later one a period after the
// previous per the missed-tick behaviour. Owned by one task. A schedule that would pass the
// clock's range stops there: the tick after it never comes.
class Interval {
 public:
  template <typename Rep, typename Period>
  explicit Interval(std::chrono::duration<Rep, Period> period,
                    MissedTickBehavior behavior = MissedTickBehavior::burst,
                    std::shared_ptr<Clock> clock = system_clock())
      : Interval(clock->now(), period, behavior, clock) {}
  template <typename Rep, typename Period>
  Interval(TimePoint start, std::chrono::duration<Rep, Period> period,
           MissedTickBehavior behavior = MissedTickBehavior::burst,
           std::shared_ptr<Clock> clock = system_clock())
      : clock_(std::move(clock)),
        period_(std::max(saturating_duration_cast<Duration>(period), Duration(1))),
        behavior_(behavior),
        next_(start) {}

  // Waits for the next tick; returns the instant it was scheduled for. A cancelled tick leaves
  // the schedule as it was.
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
// to complete, by position; the others are cancelled and awaited before this returns. The
// branches belong to the select: none outlives it, and cancelling the select cancels them all.
// A branch that loses after its wait was satisfied gives back what it was handed (see the
// primitives), so selecting over a receive, a notification or a join loses nothing. They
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

namespace detail {

// Deadlines of the real clock's time limits, watched by one thread for the whole process.
// Adding and removing a deadline takes a lock and wakes nobody unless the new deadline is
// earlier than every one the watcher is waiting for; the watcher wakes at the earliest deadline
// it knew of when it went to sleep (one that was removed meanwhile costs it one idle wake-up).
// So a limit around a wait that ends well in time (a stream's next message within a limit of
// minutes) costs no thread wake-up and no timer on the runtime.
class DeadlineWatch {
 public:
  struct Key {
    TimePoint deadline;
    std::uint64_t id = 0;
    auto operator<=>(const Key&) const = default;
  };
  // Calls `fire` on the watcher's thread once `deadline` has passed, unless `remove` came first.
  // `fire` must be quick and must not block (it posts to an executor).
  static Key add(TimePoint deadline, std::function<void()> fire);
  // Forgets the deadline; `fire` may already be running or have run.
  static void remove(const Key& key);
};

// What a time limit and its operation share; touched only on the operation's strand.
struct LimitState {
  boost::asio::cancellation_signal signal;  // cancels the operation
  bool ended = false;                       // the operation has returned or unwound
  bool expired = false;                     // the deadline cancelled it
};

// Runs `task` and marks its end on `state` (on the operation's strand, even when it unwinds).
template <typename T>
Task<T> run_marked(Task<T> task, std::shared_ptr<LimitState> state) {
  struct Mark {
    LimitState* s;
    ~Mark() { s->ended = true; }
  } mark{state.get()};
  co_return co_await std::move(task);
}

// `timeout` on the real clock: the operation runs as a coroutine of its own on the caller's
// strand, with a cancellation signal that the deadline or the caller's own cancellation emits
// there. The deadline goes to the `DeadlineWatch`, not to a timer of the runtime.
template <typename T>
Task<std::expected<T, Elapsed>> real_timeout(TimePoint deadline, Task<T> task) {
  const Executor ex = serial_executor(co_await boost::asio::this_coro::executor);
  auto state = std::make_shared<LimitState>();
  auto cancel_on_strand = [ex, state](boost::asio::cancellation_type type) {
    boost::asio::post(ex, [state, type] {
      if (!state->ended) state->signal.emit(type);
    });
  };
  auto on_deadline = [ex, state] {
    boost::asio::post(ex, [state] {
      if (state->ended) return;
      state->expired = true;
      state->signal.emit(boost::asio::cancellation_type::terminal);
    });
  };
  // The caller's cancellation reaches the operation through this coroutine's child slot, which
  // nothing else uses while the operation runs.
  boost::asio::cancellation_state caller = co_await boost::asio::this_coro::cancellation_state;
  boost::asio::cancellation_slot caller_slot = caller.slot();
  if (caller_slot.is_connected()) caller_slot.assign(cancel_on_strand);
  const DeadlineWatch::Key key = DeadlineWatch::add(deadline, std::move(on_deadline));
  struct Unwatch {
    DeadlineWatch::Key key;
    boost::asio::cancellation_slot slot;
    ~Unwatch() {
      DeadlineWatch::remove(key);
      if (slot.is_connected()) slot.clear();
    }
  } unwatch{key, caller_slot};
  auto token = boost::asio::bind_cancellation_slot(state->signal.slot(), boost::asio::use_awaitable);
  std::optional<ValueOf<T>> value;
  std::exception_ptr failed;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await boost::asio::co_spawn(ex, run_marked(std::move(task), state), token);
      value.emplace();
    } else {
      value.emplace(co_await boost::asio::co_spawn(ex, run_marked(std::move(task), state), token));
    }
  } catch (...) {
    failed = std::current_exception();
  }
  // The operation has ended. Once the deadline cancelled it, the limit has passed whatever the
  // operation made of its cancellation (a wait may answer it with a value instead of throwing);
  // the caller's own cancellation, and any other failure, go on up.
  if (state->expired && !is_cancelled(caller)) co_return std::unexpected(Elapsed{});
  if (failed) std::rethrow_exception(failed);
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, Elapsed>{};
  } else {
    co_return std::move(*value);
  }
}

}  // namespace detail

// Runs `task` with a time limit: its value, or Elapsed once `limit` has passed (then the task
// has been cancelled at its suspension point and has unwound). `task` belongs to the timeout
// and never outlives it; cancelling the timeout cancels `task`. A limit beyond the clock's range
// is no limit.
template <typename T, typename Rep, typename Period>
Task<std::expected<T, Elapsed>> timeout(std::chrono::duration<Rep, Period> limit, Task<T> task,
                                        std::shared_ptr<Clock> clock = system_clock()) {
  const TimePoint deadline = saturating_deadline(clock->now(), limit);
  if (is_unbounded(deadline)) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      co_return std::expected<void, Elapsed>{};
    } else {
      co_return co_await std::move(task);
    }
  }
  if (clock == system_clock()) co_return co_await detail::real_timeout(deadline, std::move(task));
  auto r = co_await select(std::move(task), clock->sleep_until(deadline));
  if (r.index() == 1) co_return std::unexpected(Elapsed{});
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, Elapsed>{};
  } else {
    co_return std::move(std::get<0>(r));
  }
}

}  // namespace zembrix_sdk::rt
