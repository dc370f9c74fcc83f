/*
 * Implements the task primitives on shared `Core` objects, each holding a mutex, its count or flag
 * and a wait list. Each method locks the core, changes its state and pops the waiters to wake,
 * then unlocks before waking them, so `mu` is never held across a wake. `Mutex` and `RwLock` are
 * built on a `Semaphore`: a mutex takes its only permit, a reader takes one of `kMaxReaders` and a
 * writer takes all of them, so the semaphore's FIFO queue gives both locks their fairness. A
 * waiter is woken with a value that says how it was released.
 */
#include "rt/sync.h"

namespace zembrix_sdk::rt {

Task<void> Notify::notified() {
  // The copied `shared_ptr` keeps the core alive while this coroutine is suspended.
  auto core = core_;
  // `by_one` is true when the wait ended through the stored permit or `notify_one`, and false
  // through `notify_waiters`. Clearing `permit` when taking it lets only one `notified()` consume
  // it.
  bool by_one = co_await detail::wait_on<bool>(core, core->mu, core->waiters, [&]() -> std::optional<bool> {
    if (!core->permit) return std::nullopt;
    core->permit = false;
    return true;
  });
  if (detail::is_cancelled(co_await boost::asio::this_coro::cancellation_state)) {
    // Only a `notify_one` wake-up is passed on. `notify_waiters` already reached everyone, so
    // there is nothing to hand over.
    if (by_one) notify_one();  // pass the wake-up on rather than lose it
    detail::throw_aborted();
  }
}

void Notify::notify_one() {
  std::unique_lock lock(core_->mu);
  if (auto op = core_->waiters.pop()) {
    lock.unlock();
    detail::wake(op, true);
  } else {
    // `permit` is a flag, not a count, so repeated calls with nobody waiting still store only one
    // wake-up.
    core_->permit = true;
  }
}

void Notify::notify_waiters() {
  std::unique_lock lock(core_->mu);
  auto ops = core_->waiters.pop_all();
  lock.unlock();
  // These waiters are woken with false, and no permit is stored for later callers.
  for (auto& op : ops) detail::wake(op, false);
}

std::size_t Notify::waiting() const {
  std::lock_guard lock(core_->mu);
  return core_->waiters.size();
}

std::vector<detail::WaitList<Semaphore::Grant>::OpPtr> Semaphore::Core::grant_locked() {
  std::vector<detail::WaitList<Grant>::OpPtr> out;
  // Only the head is tested, so granting stops at the first waiter that wants more than is free.
  // Example: with 2 free and a queue of [3, 1], nothing is granted. After one more permit, 3 goes
  // to the head, leaving 0 for the waiter asking for 1.
  while (auto op = waiters.pop_front_if(
             [&](const detail::WaitOp<Grant>& w) { return permits >= static_cast<std::size_t>(w.key); })) {
    permits -= static_cast<std::size_t>(op->key);
    out.push_back(std::move(op));
  }
  return out;
}

// `release(0)` only re-runs granting. It is used when a head waiter leaves the queue.
void Semaphore::Core::release(std::size_t n) {
  std::unique_lock lock(mu);
  permits += n;
  auto ops = grant_locked();
  lock.unlock();
  for (auto& op : ops) detail::wake(op, Grant::granted);
}

void Semaphore::Permit::release() {
  if (core_ && count_ > 0) core_->release(count_);
  // Zeroing the count and dropping the core make a second call, such as the destructor after
  // `unlock`, do nothing.
  count_ = 0;
  core_.reset();
}

Task<std::expected<Semaphore::Permit, Closed>> Semaphore::acquire(std::size_t n) {
  // A cancelled task must not take anything, even what is free right now.
  if (detail::is_cancelled(co_await boost::asio::this_coro::cancellation_state)) detail::throw_aborted();
  // The fast path fails whenever anyone is queued, so it never jumps the queue.
  if (auto permit = try_acquire(n)) co_return std::move(*permit);
  auto core = core_;
  // A waiter that left the head of the queue may have held back the next ones.
  const std::function<void()> on_cancel = [weak = std::weak_ptr<Core>(core)] {
    // A weak pointer keeps the callback from extending the core's life. Example: with 1 permit
    // free, a head wanting 2 and a next waiter wanting 1, aborting the head re-runs granting and
    // the next waiter gets its 1.
    if (auto c = weak.lock()) c->release(0);
  };
  Grant grant = co_await detail::wait_on<Grant>(
      core, core->mu, core->waiters,
      [&]() -> std::optional<Grant> {
        if (core->closed) return Grant::closed;
        // Requiring an empty queue keeps a new request behind earlier waiters, even when enough
        // permits are free.
        if (core->waiters.empty() && core->permits >= n) {
          core->permits -= n;
          return Grant::granted;
        }
        return std::nullopt;
      },
      static_cast<std::int64_t>(n), &on_cancel);
  if (grant == Grant::closed) co_return std::unexpected(Closed{});
  Permit permit(core, n);
  // Handed the permits but cancelled meanwhile: the permit's destructor gives them back.
  if (detail::is_cancelled(co_await boost::asio::this_coro::cancellation_state)) detail::throw_aborted();
  co_return permit;
}

std::optional<Semaphore::Permit> Semaphore::try_acquire(std::size_t n) {
  std::lock_guard lock(core_->mu);
  // Fails when the semaphore is closed, when anyone is queued, or when too few permits are free.
  // Permits added after `close` therefore can never be taken.
  if (core_->closed || !core_->waiters.empty() || core_->permits < n) return std::nullopt;
  core_->permits -= n;
  return Permit(core_, n);
}

void Semaphore::add_permits(std::size_t n) { core_->release(n); }

std::size_t Semaphore::available_permits() const {
  std::lock_guard lock(core_->mu);
  return core_->permits;
}

std::size_t Semaphore::queued() const {
  std::lock_guard lock(core_->mu);
  return core_->waiters.size();
}

void Semaphore::close() {
  std::unique_lock lock(core_->mu);
  core_->closed = true;
  auto ops = core_->waiters.pop_all();
  lock.unlock();
  // Every queued waiter is woken with `closed`. The permit count is left unchanged.
  for (auto& op : ops) detail::wake(op, Grant::closed);
}

bool Semaphore::is_closed() const {
  std::lock_guard lock(core_->mu);
  return core_->closed;
}

Task<Mutex::Guard> Mutex::lock() {
  auto permit = co_await sem_.acquire(1);
  co_return Guard(std::move(*permit));  // never closed
}

std::optional<Mutex::Guard> Mutex::try_lock() {
  auto permit = sem_.try_acquire(1);
  if (!permit) return std::nullopt;
  return Guard(std::move(*permit));
}

Task<RwLock::ReadGuard> RwLock::read() {
  auto permit = co_await sem_.acquire(1);
  co_return ReadGuard(std::move(*permit));
}

Task<RwLock::WriteGuard> RwLock::write() {
  // A writer needs all `kMaxReaders` permits, so it waits until every reader has released its one.
  // While a writer is queued at the head, it holds back every later reader.
  auto permit = co_await sem_.acquire(kMaxReaders);
  co_return WriteGuard(std::move(*permit));
}

std::optional<RwLock::ReadGuard> RwLock::try_read() {
  auto permit = sem_.try_acquire(1);
  if (!permit) return std::nullopt;
  return ReadGuard(std::move(*permit));
}

std::optional<RwLock::WriteGuard> RwLock::try_write() {
  auto permit = sem_.try_acquire(kMaxReaders);
  if (!permit) return std::nullopt;
  return WriteGuard(std::move(*permit));
}

}  // namespace zembrix_sdk::rt
