/*
 * Implements the runtime declared in rt/runtime.h: the thread-locals that mark runtime threads and
 * carry the running task's context, the pools' setup and shutdown, the registry of live tasks, and
 * the lifecycle of a task's shared state. The constructor tags every pool thread with its runtime.
 * The destructor aborts every registered task, waits a bounded time for the registry to empty,
 * stops and joins both pools, and keeps the pools alive if an executor still refers to them. A
 * task state registers itself when spawned, and `finish` wakes its joiners, runs its callback and
 * unregisters it.
 */
#include "rt/runtime.h"

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <latch>
#include <unordered_map>
#include <vector>

#include "rt/time.h"

namespace zembrix_sdk::rt {
namespace {

// Set only by mark_threads, so it stays null on plain threads; both `current` and
// `is_runtime_thread` rely on that.
thread_local Runtime* t_runtime = nullptr;
// Swapped in and out by ContextScope each time a ContextExecutor runs work on this thread.
thread_local TaskContextPtr t_context;

// Marks every thread of `pool` as a thread of `rt` before any task runs on it. Each mark
// holds its thread until all are placed, so every thread takes exactly one.
void mark_threads(boost::asio::thread_pool& pool, std::size_t count, Runtime* rt) {
  // Each mark blocks until all `count` have arrived, so a thread already holding one cannot take a
  // second. With count 4, four marks are posted and all four threads wait until the fourth
  // arrives.
  std::latch placed(static_cast<std::ptrdiff_t>(count));
  std::vector<std::future<void>> marks;
  for (std::size_t i = 0; i < count; ++i) {
    marks.push_back(boost::asio::post(pool, boost::asio::use_future([&placed, rt] {
                                        t_runtime = rt;
                                        placed.arrive_and_wait();
                                      })));
  }
  // The constructor returns only after every thread is marked, so nothing spawned later can run on
  // an unmarked thread.
  for (auto& m : marks) m.wait();
}

// A count of zero becomes one, so each pool has a thread and the latch count is positive.
std::size_t at_least_one(std::size_t n) { return n == 0 ? 1 : n; }

}  // namespace

struct Runtime::Registry {
  std::mutex mu;
  std::condition_variable empty_cv;
  bool shutting_down = false;
  // Keyed by raw pointer so that `unregister_task` can erase an entry with the `this` of `finish`;
  // the shared_ptr keeps the state alive until then.
  std::unordered_map<detail::TaskStateBase*, std::shared_ptr<detail::TaskStateBase>> live;
};

const TaskContextPtr& current_context() { return t_context; }

detail::ContextScope::ContextScope(const TaskContextPtr& ctx)
    : previous_(std::exchange(t_context, ctx)),
      previous_span_(logging::exchange_current_span(ctx ? ctx->span.data().get() : nullptr)) {}

detail::ContextScope::~ContextScope() {
  logging::exchange_current_span(previous_span_);
  t_context = std::move(previous_);
}

Runtime::Runtime(RuntimeOptions options)
    : options_{at_least_one(options.worker_threads), at_least_one(options.max_blocking_threads),
               options.shutdown_grace},
      registry_(std::make_unique<Registry>()),
      pools_(std::make_unique<Pools>(options_.worker_threads, options_.max_blocking_threads)),
      anchor_(std::make_shared<const char>('\0')) {
  mark_threads(pools_->workers, options_.worker_threads, this);
  mark_threads(pools_->blocking, options_.max_blocking_threads, this);
}

Runtime::~Runtime() {
  // States are copied under the lock and aborted after it is released. From here on,
  // `shutting_down` makes `register_task` abort a late task at once.
  std::vector<std::shared_ptr<detail::TaskStateBase>> live;
  {
    std::lock_guard lock(registry_->mu);
    registry_->shutting_down = true;
    for (auto& [_, s] : registry_->live) live.push_back(s);
  }
  for (auto& s : live) s->abort();
  live.clear();
  {
    std::unique_lock lock(registry_->mu);
    // Ends when the last task unregisters or when the grace period runs out, whichever comes
    // first.
    registry_->empty_cv.wait_until(
        lock, saturating_deadline(std::chrono::steady_clock::now(), options_.shutdown_grace),
        [&] { return registry_->live.empty(); });
  }
  pools_->workers.stop();
  pools_->blocking.stop();
  pools_->workers.join();
  pools_->blocking.join();
  // Dropping the runtime's own reference leaves the weak pointer live only while an executor copy
  // exists. In that case the stopped pools are retired rather than freed.
  std::weak_ptr<const void> anchor = std::exchange(anchor_, nullptr);
  if (!anchor.expired()) retire(std::move(pools_));
}

void Runtime::retire(std::unique_ptr<Pools> pools) {
  // Kept, not leaked: reachable from here for the rest of the process.
  static std::mutex mu;
  // Heap-allocated and never deleted, so static destruction at exit never tears down retired
  // pools.
  static auto* retired = new std::vector<std::unique_ptr<Pools>>();
  std::lock_guard lock(mu);
  retired->push_back(std::move(pools));
}

Executor Runtime::executor() { return ContextExecutor(worker_pool(), nullptr, anchor_); }

Executor Runtime::blocking_executor() { return ContextExecutor(blocking_pool(), nullptr, anchor_); }

Executor with_context(const Executor& ex, TaskContextPtr ctx) {
  // A ContextExecutor keeps its place and anchor. Any other executor gets a new strand of the
  // calling runtime's worker pool.
  if (auto* cx = ex.target<ContextExecutor>()) return cx->with(cx->target()->where, std::move(ctx));
  Runtime* rt = Runtime::current();
  if (!rt) detail::fatal_no_runtime();
  return ContextExecutor(detail::PoolStrand(boost::asio::make_strand(rt->worker_pool())), std::move(ctx),
                         rt->anchor());
}

Runtime* Runtime::current() { return t_runtime; }

void Runtime::register_task(const std::shared_ptr<detail::TaskStateBase>& state) {
  bool abort_now = false;
  {
    std::lock_guard lock(registry_->mu);
    // An already-finished state has passed its `unregister_task` call, so an entry added now would
    // never be erased.
    if (state->is_finished()) return;
    abort_now = registry_->shutting_down;
    registry_->live.emplace(state.get(), state);
  }
  if (abort_now) state->abort();
}

void Runtime::unregister_task(detail::TaskStateBase* state) {
  std::lock_guard lock(registry_->mu);
  // Notifies only when the last entry leaves. Erasing a state that was never registered notifies
  // no one.
  if (registry_->live.erase(state) > 0 && registry_->live.empty()) registry_->empty_cv.notify_all();
}

bool is_runtime_thread() { return t_runtime != nullptr; }

namespace detail {

void fatal_block_on_runtime_thread() {
  std::fprintf(stderr, "zembrix runtime: block_on called on a runtime thread (it would deadlock)\n");
  std::abort();
}

void fatal_no_runtime() {
  std::fprintf(stderr, "zembrix runtime: no runtime on this thread to spawn on\n");
  std::abort();
}

JoinError error_from_exception(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const boost::system::system_error& e) {
    // An abort unwinds as operation_aborted, so it is reported as `aborted` rather than `failed`.
    if (e.code() == boost::asio::error::operation_aborted) return {JoinError::Kind::aborted, "task aborted"};
    return {JoinError::Kind::failed, e.what()};
  } catch (const std::exception& e) {
    return {JoinError::Kind::failed, e.what()};
  } catch (...) {
    return {JoinError::Kind::failed, "unknown exception"};
  }
}

void TaskStateBase::abort() {
  std::shared_ptr<AbortLink> l;
  {
    std::lock_guard lock(mu_);
    // The first request wins: later calls, or calls after the task is done, do nothing.
    if (done_ || abort_requested_) return;
    abort_requested_ = true;
    l = link.lock();
  }
  if (!l) return;
  // Emitted on the task's strand, never concurrently with the task; the posted function keeps
  // the signal alive until then.
  Executor ex = l->ex;
  boost::asio::post(ex, [l = std::move(l)] { l->signal.emit(boost::asio::cancellation_type::all); });
}

bool TaskStateBase::is_finished() const {
  std::lock_guard lock(mu_);
  return done_;
}

void TaskStateBase::wait_blocking() {
  std::unique_lock lock(mu_);
  done_cv_.wait(lock, [&] { return done_; });
}

Task<void> TaskStateBase::wait() {
  auto self = shared_from_this();
  co_await wait_on<bool>(self, mu_, joiners_, [this]() -> std::optional<bool> {
    return done_ ? std::optional<bool>(true) : std::nullopt;
  });
}

void TaskStateBase::set_on_finish(std::move_only_function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!done_) {
      on_finish_ = std::move(fn);
      return;
    }
  }
  // Already finished: `fn` runs at once on the calling thread, outside the lock.
  fn();
}

void TaskStateBase::finish(std::optional<JoinError> error) {
  std::vector<WaitList<bool>::OpPtr> joiners;
  std::move_only_function<void()> on_finish;
  {
    std::lock_guard lock(mu_);
    // The first outcome is the one kept, since the Completer's destructor may call again.
    if (done_) return;
    done_ = true;
    error_ = std::move(error);
    joiners = joiners_.pop_all();
    on_finish = std::move(on_finish_);
    done_cv_.notify_all();
  }
  // Joiners and the callback run after the lock is released, because `take_result` locks `mu_`
  // again.
  for (auto& j : joiners) wake(j, true);
  if (on_finish) on_finish();
  // Unregistering comes last, so shutdown cannot see the registry empty before this task has woken
  // its joiners.
  if (runtime) runtime->unregister_task(this);
}

}  // namespace detail

Task<void> yield_now() {
  auto ex = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(ex, boost::asio::use_awaitable);
  // A post ignores cancellation: an abort that arrived meanwhile takes effect here.
  if (detail::is_cancelled(co_await boost::asio::this_coro::cancellation_state)) detail::throw_aborted();
}

Task<void> cancellation_point() {
  // Two statements: g++ 12 miscompiles this coroutine with the read inside the condition.
  const bool cancelled = detail::is_cancelled(co_await boost::asio::this_coro::cancellation_state);
  if (cancelled) detail::throw_aborted();
}

}  // namespace zembrix_sdk::rt
