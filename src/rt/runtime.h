#pragma once

// The asynchronous runtime: every operation of the library is a coroutine (`Task<T>`) on one
// multi-threaded executor built on Boost.Asio.
//
// Tasks. `spawn` starts a coroutine as a task of its own and returns a `JoinHandle`. A task
// runs on a strand of the worker pool: it never runs on two threads at once, but it may
// resume on any worker. `JoinHandle::abort` cancels the task at its next suspension point:
// the suspended operation (or the next one it starts) throws operation_aborted, which unwinds
// the coroutine frame (destructors run); the join then reports `JoinError::aborted`. An
// exception that escapes a task is caught at the task boundary and reported as
// `JoinError::failed`; nothing escapes to the joiner. Dropping a handle detaches the task.
//
// Ownership. The runtime owns every task it spawned until the task ends: the coroutine frame is
// kept by the task's pending operation, and the runtime's registry keeps its state so that
// shutdown can abort it. A `JoinHandle` owns only the right to await the outcome and to abort;
// whoever holds it (the spawner, a `JoinSet`, a component's member) decides when the task is
// cancelled, and a detached task runs until it ends on its own or the runtime shuts down. A task
// ends when its coroutine returns, when an exception escapes it, or when an abort unwinds it. A
// coroutine awaited in place (not spawned) belongs to its awaiter: it ends before the co_await
// returns and is cancelled together with the awaiter.
//
// Cancellation points. Every wait of this runtime (primitives, channels, sleeps, joins) is
// one: a cancelled waiter leaves the wait at once and takes nothing, and one that was handed a
// value, permit or wake-up just before its cancellation arrived gives it back or passes it on
// to the next waiter before it unwinds. Code that finished a wait that ignores cancellation can
// ask `this_task_cancelled`.
//
// Task context. Each task carries an immutable context: its current logging span and its
// task-local values (`TaskLocal`). The context is installed on the thread whenever the task
// runs, so `logging::Span::current()` and `TaskLocal::get()` work in plain (non-coroutine)
// code called by the task. `spawn` hands the spawner's context to the new task;
// `instrument` and `TaskLocal::scope` run a coroutine with a derived context.
//
// Cancellation travels as an exception (operation_aborted) through the coroutine frames. A
// coroutine must not swallow it (no `catch (...)` without rethrow); errors of the library
// itself are values, never exceptions.
//
// Shutdown. Destroying a `Runtime` aborts every task spawned through it, waits (bounded, see
// `RuntimeOptions::shutdown_grace`) for them to unwind, then stops and joins both pools. Work
// running on the blocking pool cannot be interrupted: the destructor waits for it. If anything
// still holds an executor of the runtime then (a task that did not unwind in time, a call whose
// completion gRPC delivers later, a waiter parked on a primitive that outlives the runtime), the
// stopped pools are kept for the rest of the process instead of destroyed: what is posted to them
// later is never run and never freed, and nothing touches freed memory. Never destroy a runtime
// on one of its own threads.
//
// g++ 12 note (applies to every coroutine in this code base): a temporary that is
// aggregate-initialised and has a member with a destructor -- a lambda capturing a
// shared_ptr/string, or `Agg{...}` -- destroys that member twice when it appears inside a
// co_await expression. Name such temporaries first:
//   auto work = [buf] { return parse(buf); };           co_await spawn_blocking(std::move(work));
//   not:  co_await spawn_blocking([buf] { return parse(buf); });   // double destruction
// Types with a constructor (std::string, std::optional, awaitables, ...) are not affected.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "logging/logging.h"
#include "rt/wait.h"

namespace zembrix_sdk::rt {

template <typename T = void>
using Task = boost::asio::awaitable<T>;

using Executor = boost::asio::any_io_executor;

class Runtime;

// ---------------------------------------------------------------------------------------------
// Task context

namespace detail {
struct LocalBinding {
  const void* key;
  std::shared_ptr<const void> value;
  std::shared_ptr<const LocalBinding> next;
};
}  // namespace detail

// What a task carries from thread to thread. Immutable; derived contexts share their tail.
struct TaskContext {
  logging::Span span;
  std::shared_ptr<const detail::LocalBinding> locals;
};
using TaskContextPtr = std::shared_ptr<const TaskContext>;

// The context of the task running on this thread (null outside tasks).
const TaskContextPtr& current_context();

namespace detail {
// Installs `ctx` (and its span) on this thread for its lifetime.
class ContextScope {
 public:
  explicit ContextScope(const TaskContextPtr& ctx);
  ~ContextScope();
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  TaskContextPtr previous_;
  const logging::SpanData* previous_span_;
};
}  // namespace detail

namespace detail {
using PoolExecutor = boost::asio::thread_pool::executor_type;
using PoolStrand = boost::asio::strand<PoolExecutor>;

// Where a task's work runs (a strand of the worker pool, or a pool itself) and the context it
// runs with. Shared by every copy of the task's executor. `anchor` is the runtime's liveness
// token: while any executor of a runtime exists, something may still post to its pools.
struct ExecutorTarget {
  std::variant<PoolExecutor, PoolStrand> where;
  TaskContextPtr ctx;
  std::shared_ptr<const void> anchor;
};
}  // namespace detail

// An executor that installs a task context around everything it runs. Tasks are spawned on
// one of these wrapping a strand, so every resumption of the task sees its context.
//
// It is one shared pointer wide, so the runtime's type-erased `Executor` stores it inline.
// Preferences (work tracking, relationship) are not forwarded: the runtime's pools run until
// the runtime stops them, so work counting has no effect on them.
class ContextExecutor {
 public:
  explicit ContextExecutor(std::shared_ptr<const detail::ExecutorTarget> target,
                           bool never_blocking = false) noexcept
      : target_(std::move(target)), never_(never_blocking) {}
  ContextExecutor(std::variant<detail::PoolExecutor, detail::PoolStrand> where, TaskContextPtr ctx,
                  std::shared_ptr<const void> anchor)
      : ContextExecutor(std::make_shared<const detail::ExecutorTarget>(
            detail::ExecutorTarget{std::move(where), std::move(ctx), std::move(anchor)})) {}
  // Another context, same place and runtime.
  ContextExecutor with(std::variant<detail::PoolExecutor, detail::PoolStrand> where,
                       TaskContextPtr ctx) const {
    return ContextExecutor(std::move(where), std::move(ctx), target_->anchor);
  }

  const std::shared_ptr<const detail::ExecutorTarget>& target() const noexcept { return target_; }
  const TaskContextPtr& context() const noexcept { return target_->ctx; }
  bool on_strand() const noexcept { return target_->where.index() == 1; }

  template <typename F>
  void execute(F&& f) const {
    auto run = [ctx = target_->ctx, f = std::forward<F>(f)]() mutable {
      detail::ContextScope scope(ctx);
      std::move(f)();
    };
    std::visit(
        [&](const auto& ex) {
          if (never_) {
            boost::asio::require(ex, boost::asio::execution::blocking.never).execute(std::move(run));
          } else {
            ex.execute(std::move(run));
          }
        },
        target_->where);
  }

  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
    return std::visit(
        [](const auto& ex) -> boost::asio::execution_context& {
          return boost::asio::query(ex, boost::asio::execution::context);
        },
        target_->where);
  }
  boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) const noexcept {
    if (never_) return boost::asio::execution::blocking.never;
    return boost::asio::execution::blocking.possibly;
  }
  ContextExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept {
    return ContextExecutor(target_, true);
  }
  ContextExecutor prefer(boost::asio::execution::blocking_t::possibly_t) const noexcept {
    return ContextExecutor(target_, false);
  }

  friend bool operator==(const ContextExecutor& a, const ContextExecutor& b) noexcept {
    return a.target_ == b.target_ && a.never_ == b.never_;
  }
  friend bool operator!=(const ContextExecutor& a, const ContextExecutor& b) noexcept { return !(a == b); }

 private:
  std::shared_ptr<const detail::ExecutorTarget> target_;
  bool never_;
};

// The same place of execution as `ex` with another context; when `ex` is no runtime executor,
// a strand of the calling runtime's pool.
Executor with_context(const Executor& ex, TaskContextPtr ctx);

// ---------------------------------------------------------------------------------------------
// Join handles

struct JoinError {
  enum class Kind { aborted, failed };
  Kind kind;
  std::string message;  // for `failed`: what the escaping exception said

  bool is_aborted() const { return kind == Kind::aborted; }
};

template <typename T>
using JoinResult = std::expected<T, JoinError>;

namespace detail {

template <typename T>
using ValueOf = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// The task's cancellation signal and strand. Owned by the running task (and by an abort in
// flight); never by a join handle, so nothing tied to the runtime's pools outlives them.
struct AbortLink {
  explicit AbortLink(Executor strand) : ex(std::move(strand)) {}
  boost::asio::cancellation_signal signal;
  Executor ex;
};

// Shared between a running task, its join handle and the runtime's task registry.
class TaskStateBase : public std::enable_shared_from_this<TaskStateBase> {
 public:
  virtual ~TaskStateBase() = default;

  void abort();
  bool is_finished() const;
  // Blocks the calling (plain) thread until the task has finished.
  void wait_blocking();
  // Parks the calling coroutine until the task has finished.
  Task<void> wait();
  // Runs `fn` once the task has finished: at once when it has, else on the finishing thread.
  void set_on_finish(std::move_only_function<void()> fn);

  std::weak_ptr<AbortLink> link;  // expires once the task is gone
  Runtime* runtime = nullptr;

 protected:
  // Records the outcome; called once, on the task's strand or at its destruction.
  void finish(std::optional<JoinError> error);

  mutable std::mutex mu_;
  bool done_ = false;
  bool abort_requested_ = false;
  std::optional<JoinError> error_;
  std::condition_variable done_cv_;
  WaitList<bool> joiners_;
  std::move_only_function<void()> on_finish_;
};

template <typename T>
class TaskState : public TaskStateBase {
 public:
  // Called with the task's outcome (or nullopt + error when it never completed).
  void complete(std::exception_ptr ep, std::optional<ValueOf<T>> value);

  JoinResult<T> take_result() {
    std::lock_guard lock(mu_);
    if (error_) return std::unexpected(*error_);
    if (!value_) return std::unexpected(JoinError{JoinError::Kind::failed, "join result already taken"});
    auto v = std::move(*value_);
    value_.reset();
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return v;
    }
  }

 private:
  std::optional<ValueOf<T>> value_;
};

JoinError error_from_exception(std::exception_ptr ep);

}  // namespace detail

// Owns the right to await and to abort a spawned task. Movable; dropping it detaches the task.
template <typename T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  // Waits for the task and returns its value, or why it has none. Consumes the result: call
  // once. Cancelling the joiner does not abort the task, and a cancelled join leaves the result
  // for the next one.
  Task<JoinResult<T>> join() {
    auto state = state_;
    co_await state->wait();
    if (detail::is_cancelled(co_await boost::asio::this_coro::cancellation_state)) detail::throw_aborted();
    co_return state->take_result();
  }
  // Blocks a plain thread until the task ends (never call it on a runtime thread).
  JoinResult<T> join_blocking() {
    state_->wait_blocking();
    return state_->take_result();
  }
  // Hands the task's result to `callback` once it has finished (value, aborted or failed):
  // at once on this thread when it has, else on the runtime thread that finishes it. Consumes
  // the result like `join`. For bridges that must not block or await (e.g. an event loop).
  void on_finish(std::move_only_function<void(JoinResult<T>)> callback) {
    state_->set_on_finish([state = state_, cb = std::move(callback)]() mutable { cb(state->take_result()); });
  }
  // Cancels the task at its next suspension point; no effect once it has finished.
  void abort() const {
    if (state_) state_->abort();
  }
  bool is_finished() const { return !state_ || state_->is_finished(); }
  bool valid() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

// ---------------------------------------------------------------------------------------------
// Runtime

struct RuntimeOptions {
  std::size_t worker_threads = 4;
  std::size_t max_blocking_threads = 64;
  // How long the destructor waits for aborted tasks to unwind before it stops the pools (a task
  // still running then is dropped where it stands; see Shutdown above).
  std::chrono::milliseconds shutdown_grace{5000};
};

// A multi-threaded executor for coroutines plus a separate pool for blocking work.
class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The worker pool. Work posted here runs outside any task context.
  Executor executor();
  // The blocking pool (for `spawn_blocking`): long or blocking calls that must not hold a worker.
  Executor blocking_executor();
  const RuntimeOptions& options() const { return options_; }

  // Starts `task` as a task of this runtime, with the calling task's context (if any).
  template <typename T>
  JoinHandle<T> spawn(Task<T> task);

  // Runs `task` on the runtime as a task of its own and waits for it from a plain (non-runtime)
  // thread; only the runtime's shutdown aborts it. An aborted
  // or failed task rethrows here (operation_aborted, or the task's exception); see
  // `try_block_on` for the value form. Calling either from a runtime thread is a fatal error.
  template <typename T>
  T block_on(Task<T> task);
  template <typename T>
  JoinResult<T> try_block_on(Task<T> task);

  // The runtime of the calling thread (null on plain threads).
  static Runtime* current();

  // Internal: the pools themselves, and the liveness token every executor of them holds.
  detail::PoolExecutor worker_pool() { return pools_->workers.get_executor(); }
  detail::PoolExecutor blocking_pool() { return pools_->blocking.get_executor(); }
  const std::shared_ptr<const void>& anchor() const { return anchor_; }

  // Internal: the registry of live tasks, aborted at shutdown. A task registered after the
  // shutdown began is aborted at once.
  void register_task(const std::shared_ptr<detail::TaskStateBase>& state);
  void unregister_task(detail::TaskStateBase* state);

 private:
  struct Registry;
  struct Pools {
    Pools(std::size_t workers, std::size_t blocking) : workers(workers), blocking(blocking) {}
    boost::asio::thread_pool workers;
    boost::asio::thread_pool blocking;
  };
  RuntimeOptions options_;
  std::unique_ptr<Registry> registry_;  // declared first: outlives the pools' teardown
  // Keeps stopped pools that something may still post to for the rest of the process.
  static void retire(std::unique_ptr<Pools> pools);
  std::unique_ptr<Pools> pools_;
  std::shared_ptr<const void> anchor_;
};

// True on a thread that belongs to any runtime's worker or blocking pool.
bool is_runtime_thread();

namespace detail {
[[noreturn]] void fatal_block_on_runtime_thread();
[[noreturn]] void fatal_no_runtime();

template <typename T>
Task<std::optional<ValueOf<T>>> run_to_value(Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(task);
  }
}

template <typename T>
JoinHandle<T> spawn_on(Runtime& rt, PoolExecutor pool, TaskContextPtr ctx, Task<T> task) {
  auto state = std::make_shared<TaskState<T>>();
  state->runtime = &rt;
  Executor ex = ContextExecutor(PoolStrand(boost::asio::make_strand(pool)), std::move(ctx), rt.anchor());
  auto link = std::make_shared<AbortLink>(ex);
  state->link = link;

  // Completes the state even if the runtime destroys the task without running it to the end.
  struct Completer {
    std::shared_ptr<TaskState<T>> state;
    std::shared_ptr<AbortLink> link;  // the signal lives as long as the task
    Completer(std::shared_ptr<TaskState<T>> s, std::shared_ptr<AbortLink> l)
        : state(std::move(s)), link(std::move(l)) {}
    Completer(Completer&& o) noexcept = default;
    ~Completer() {
      if (state)
        state->complete(
            std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)),
            std::nullopt);
    }
    void operator()(std::exception_ptr ep, std::optional<ValueOf<T>> v) {
      auto s = std::move(state);
      s->complete(ep, std::move(v));
    }
  };
  boost::asio::co_spawn(ex, run_to_value(std::move(task)),
                        boost::asio::bind_cancellation_slot(
                            link->signal.slot(), boost::asio::bind_executor(ex, Completer(state, link))));
  rt.register_task(state);
  return JoinHandle<T>(std::move(state));
}
}  // namespace detail

template <typename T>
JoinHandle<T> Runtime::spawn(Task<T> task) {
  return detail::spawn_on(*this, worker_pool(), current_context(), std::move(task));
}

template <typename T>
JoinResult<T> Runtime::try_block_on(Task<T> task) {
  if (is_runtime_thread()) detail::fatal_block_on_runtime_thread();
  return spawn(std::move(task)).join_blocking();
}

template <typename T>
T Runtime::block_on(Task<T> task) {
  if (is_runtime_thread()) detail::fatal_block_on_runtime_thread();
  // Keep the original exception for the rethrow: run the task inside a wrapper that captures it.
  std::exception_ptr failure;
  auto wrapped = [](Task<T> t, std::exception_ptr* out) -> Task<T> {
    try {
      co_return co_await std::move(t);
    } catch (...) {
      *out = std::current_exception();
      throw;
    }
  };
  auto result = spawn(wrapped(std::move(task), &failure)).join_blocking();
  if (!result) {
    if (failure) std::rethrow_exception(failure);
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Starts `task` on the runtime of the calling thread (which must be a runtime thread).
template <typename T>
JoinHandle<T> spawn(Task<T> task) {
  Runtime* rt = Runtime::current();
  if (!rt) detail::fatal_no_runtime();
  return rt->spawn(std::move(task));
}

// Runs `f()` on the blocking pool of the calling task's runtime and returns its result. The
// wait is not cancellable: an abort takes effect once `f` has returned (its result is then
// dropped). `f` sees the calling task's context (its span); the blocking pool owns the call.
template <typename F>
auto spawn_blocking(F f) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  Runtime* rt = Runtime::current();
  if (!rt) detail::fatal_no_runtime();
  Executor ex = ContextExecutor(rt->blocking_pool(), current_context(), rt->anchor());
  auto call = [f = std::move(f)]() mutable -> Task<R> { co_return f(); };  // named: see the g++ 12 note
  co_return co_await boost::asio::co_spawn(ex, std::move(call), boost::asio::use_awaitable);
}

// Lets other tasks run before the caller continues.
Task<void> yield_now();

// Whether the calling task has been cancelled (aborted, or the operation awaiting it cancelled).
// A cancelled task ends at its next cancellable suspension; this lets it see so after work that
// completed regardless (a wait that ignores cancellation) and skip what must not follow, or hand
// on what it was given. Pass it the coroutine's cancellation state, read inline:
//   if (rt::this_task_cancelled(co_await boost::asio::this_coro::cancellation_state)) ...
// Reading the state is no suspension point, so it answers in a cancelled coroutine too, where
// awaiting anything else (another coroutine included) throws the cancellation.
inline bool this_task_cancelled(const boost::asio::cancellation_state& state) noexcept {
  return detail::is_cancelled(state);
}

// Ends the calling task with the runtime's cancellation when it has been cancelled; otherwise
// returns at once without suspending.
Task<void> cancellation_point();

// Runs `task` with `span` as its current span; events it emits carry the span's fields. `task`
// runs in place (same strand) and is cancelled with its awaiter.
template <typename T>
Task<T> instrument(logging::Span span, Task<T> task) {
  auto parent = current_context();
  auto ctx = std::make_shared<TaskContext>(TaskContext{std::move(span), parent ? parent->locals : nullptr});
  Executor ex = with_context(co_await boost::asio::this_coro::executor, std::move(ctx));
  co_return co_await boost::asio::co_spawn(ex, std::move(task), boost::asio::use_awaitable);
}

// A value attached to a task and inherited by the tasks it spawns (like a thread-local, per task).
//   static TaskLocal<std::string> request_id;
//   co_await request_id.scope("r-1", handle_request());   // inside: *request_id.get() == "r-1"
template <typename T>
class TaskLocal {
 public:
  TaskLocal() = default;
  TaskLocal(const TaskLocal&) = delete;
  TaskLocal& operator=(const TaskLocal&) = delete;

  // The value bound in the running task (innermost scope), or null.
  const T* get() const {
    const auto& ctx = current_context();
    for (auto* b = ctx ? ctx->locals.get() : nullptr; b; b = b->next.get()) {
      if (b->key == this) return static_cast<const T*>(b->value.get());
    }
    return nullptr;
  }

  // Runs `task` with this key bound to `value`.
  template <typename R>
  Task<R> scope(T value, Task<R> task) const {
    auto parent = current_context();
    auto binding = std::make_shared<const detail::LocalBinding>(detail::LocalBinding{
        this, std::make_shared<const T>(std::move(value)), parent ? parent->locals : nullptr});
    auto ctx = std::make_shared<TaskContext>(TaskContext{parent ? parent->span : logging::Span(), binding});
    Executor ex = with_context(co_await boost::asio::this_coro::executor, std::move(ctx));
    co_return co_await boost::asio::co_spawn(ex, std::move(task), boost::asio::use_awaitable);
  }
};

// ---------------------------------------------------------------------------------------------
// TaskState<T> implementation

template <typename T>
void detail::TaskState<T>::complete(std::exception_ptr ep, std::optional<ValueOf<T>> value) {
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    if (!ep && value) value_ = std::move(value);
  }
  finish(ep ? std::optional<JoinError>(error_from_exception(ep))
            : (value ? std::nullopt
                     : std::optional<JoinError>(JoinError{JoinError::Kind::aborted, "task dropped"})));
}

}  // namespace zembrix_sdk::rt
