#include "rt/time.h"

#include <boost/asio/steady_timer.hpp>
#include <map>
#include <thread>
#include <vector>

namespace zembrix_sdk::rt {
namespace {

class SystemClock : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  Task<void> sleep_until(TimePoint deadline) override { return rt::sleep_until(deadline); }
};

constexpr Duration kOnTimeTolerance = std::chrono::milliseconds(5);

std::int64_t ticks(TimePoint t) { return t.time_since_epoch().count(); }

}  // namespace

Executor detail::serial_executor(const Executor& ex) {
  if (auto* cx = ex.target<ContextExecutor>()) {
    if (cx->on_strand()) return ex;
    return cx->with(PoolStrand(boost::asio::make_strand(std::get<PoolExecutor>(cx->target()->where))),
                    cx->context());
  }
  if (ex.target<boost::asio::strand<Executor>>()) return ex;
  return boost::asio::make_strand(ex);
}

namespace {

// The state and thread behind `DeadlineWatch`. Never destroyed: its thread may still be waiting
// while static objects are torn down at exit.
class Watcher {
 public:
  static Watcher& instance() {
    static Watcher* const watcher = new Watcher();
    return *watcher;
  }

  detail::DeadlineWatch::Key add(TimePoint deadline, std::function<void()> fire) {
    bool earlier = false;
    detail::DeadlineWatch::Key key{deadline, 0};
    {
      std::lock_guard lock(mu_);
      key.id = ++last_id_;
      entries_.emplace(key, std::move(fire));
      if (deadline < wake_at_) {
        wake_at_ = deadline;
        earlier = true;
      }
    }
    if (earlier) cv_.notify_one();
    return key;
  }

  void remove(const detail::DeadlineWatch::Key& key) {
    std::function<void()> dropped;  // released outside the lock
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) {
      dropped = std::move(it->second);
      entries_.erase(it);
    }
  }

 private:
  Watcher() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::vector<std::function<void()>> due;
    std::unique_lock lock(mu_);
    for (;;) {
      const TimePoint now = std::chrono::steady_clock::now();
      while (!entries_.empty() && entries_.begin()->first.deadline <= now) {
        due.push_back(std::move(entries_.begin()->second));
        entries_.erase(entries_.begin());
      }
      if (!due.empty()) {
        lock.unlock();
        for (auto& fire : due) fire();
        due.clear();
        lock.lock();
        continue;
      }
      // Deadlines added later than this one need no wake-up; one removed meanwhile costs one.
      wake_at_ = entries_.empty() ? TimePoint::max() : entries_.begin()->first.deadline;
      if (wake_at_ == TimePoint::max()) {
        cv_.wait(lock);
      } else {
        cv_.wait_until(lock, wake_at_);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<detail::DeadlineWatch::Key, std::function<void()>> entries_;
  std::uint64_t last_id_ = 0;
  TimePoint wake_at_ = TimePoint::max();  // what the watcher waits for (max: a notification)
};

}  // namespace

detail::DeadlineWatch::Key detail::DeadlineWatch::add(TimePoint deadline, std::function<void()> fire) {
  return Watcher::instance().add(deadline, std::move(fire));
}

void detail::DeadlineWatch::remove(const Key& key) { Watcher::instance().remove(key); }

std::shared_ptr<Clock> system_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

Task<void> sleep_until(TimePoint deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

ManualClock::ManualClock(TimePoint start) : core_(std::make_shared<Core>()) { core_->now = start; }

TimePoint ManualClock::now() const {
  std::lock_guard lock(core_->mu);
  return core_->now;
}

Task<void> ManualClock::sleep_until(TimePoint deadline) {
  auto core = core_;
  const std::function<void()> on_cancel = [core] { core->sleeper_added.notify_all(); };
  co_await detail::wait_on<bool>(
      core, core->mu, core->sleepers,
      [&]() -> std::optional<bool> {
        if (core->now >= deadline && !is_unbounded(deadline)) return true;
        core->sleeper_added.notify_all();  // the sleeper is queued before the lock is released
        return std::nullopt;
      },
      ticks(deadline), &on_cancel);
}

void ManualClock::advance(Duration d) {
  std::unique_lock lock(core_->mu);
  // Short of max(): time never reaches the point that stands for "no deadline".
  core_->now = std::min(saturating_deadline(core_->now, d), TimePoint::max() - Duration(1));
  auto now = ticks(core_->now);
  auto due = core_->sleepers.pop_if([now](const detail::WaitOp<bool>& op) { return op.key <= now; });
  lock.unlock();
  // Earlier deadlines first (each sleeper still resumes on its own task).
  std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a->key < b->key; });
  for (auto& op : due) detail::wake(op, true);
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(core_->mu);
  return core_->sleepers.size();
}

bool ManualClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(core_->mu);
  return core_->sleeper_added.wait_until(lock, saturating_deadline(std::chrono::steady_clock::now(), limit),
                                         [&] { return core_->sleepers.size() >= n; });
}

Task<TimePoint> Interval::tick() {
  if (detail::is_cancelled(co_await boost::asio::this_coro::cancellation_state)) detail::throw_aborted();
  if (clock_->now() < next_) co_await clock_->sleep_until(next_);
  TimePoint scheduled = next_;
  TimePoint now = clock_->now();
  // A tick taken within a small tolerance of its instant is on time whatever the behaviour;
  // it keeps the schedule from drifting by the wake-up latency.
  if (now <= saturating_deadline(scheduled, kOnTimeTolerance)) {
    next_ = saturating_deadline(scheduled, period_);
    co_return scheduled;
  }
  switch (behavior_) {
    case MissedTickBehavior::burst:
      next_ = saturating_deadline(scheduled, period_);
      break;
    case MissedTickBehavior::delay:
      next_ = saturating_deadline(now, period_);
      break;
    case MissedTickBehavior::skip: {
      next_ = saturating_deadline(scheduled, period_);
      // next_ <= now, so the whole missed periods fit; the step to the one after may not.
      if (next_ <= now) next_ = saturating_deadline(next_ + period_ * ((now - next_) / period_), period_);
      break;
    }
  }
  co_return scheduled;
}

void Interval::reset() { next_ = saturating_deadline(clock_->now(), period_); }

}  // namespace zembrix_sdk::rt
