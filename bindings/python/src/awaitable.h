#pragma once

// `into_awaitable`, the asyncio bridge: every awaitable of the module is an asyncio future of the
// caller's running event loop whose operation runs as a task of the shared runtime.
//
// How to use it (a method of an asynchronous class):
//   1. convert the arguments and take the handles (errors raised at the call);
//   2. build the operation, a `rt::Task<std::expected<T, PendingError>>` that owns copies of
//      everything it uses and holds no Python object (a whole read's `bytes` destination
//      excepted, see fs_ops.h);
//   3. `return into_awaitable(std::move(op), make);` where `make(T&&)` turns the value into a new
//      Python reference (or nullptr with an error set). An operation of `void` resolves to `()`.
// `into_awaitable` looks for the running loop last, so argument, value and handle errors win
// over "no running event loop".
//
// Ownership and lifetime. The operation is started at once, whether or not the future is ever
// awaited (the calls of a burst are spawned together by one job on a worker thread); the runtime
// owns the task until it ends. The task ends when the operation returns, or at its next
// suspension point once the future is cancelled (the future's done callback aborts it, or has
// the task aborted as soon as it exists: a gRPC call in flight is cancelled, a block stream
// ended, a writer dropped). Work already sent to the cluster is not undone. Cancellation reaches
// the task only when the loop runs the future's done callbacks, on its next iteration.
//
// Results that change their object. An operation whose result moves its object on (a reader's
// position) returns the change unapplied, and `make` returns a `StagedResult`: the change is
// applied on the loop's thread in the same step that gives the future its value, so it takes
// place exactly when the future gets the result. A future cancelled before that never gets it,
// and the change is dropped unapplied (the staged object's destructor says what that leaves).
// Cancelling after the future has its value cancels nothing: the operation happened.
//
// Ends of futures. `OnDone` runs what an object needs when one of its futures ends, on the
// loop's thread, in the very step that ends it: such a future (a `ReportingFuture`, an
// `asyncio.Future` subclass) runs the bridge's callback from `cancel` itself, and the delivery
// that gives it its result or exception runs it right after (a staged change applied first). Its
// done callbacks, which asyncio runs a turn later, find it already run. So a coroutine that sees
// the future done (by awaiting it, or by polling `done()`) finds its object already told, even
// one that cancelled the future itself and awaited it at once.
//
// Completion. No runtime worker thread ever waits for the interpreter lock: a finished task only
// queues its outcome. One completer at a time, on the runtime's blocking pool, takes the lock and
// delivers everything queued (so completions do not convoy on the lock): for each outcome whose
// future is not cancelled it makes the Python result (`make`, or the exception) and schedules the
// futures of one loop with one `call_soon_threadsafe`. An operation that ended with a C++
// exception (an internal fault, not an error of the operation), or whose `make` threw, fails its
// future with `AsyncInternalFault`, carrying the fault's text or "unknown error" when it has
// none. On the loop's thread each future is completed unless it was cancelled meanwhile. A loop
// that is closed before it runs the delivery (or by the time it is scheduled, its error then
// printed) never completes those futures: their outcomes are dropped there and then, their
// `OnDone` lets go of what it holds (its `cancelled` is not run) and a staged change is dropped
// unapplied. Outcomes that arrive after the interpreter began to shut down are dropped without
// touching Python.

#include <cxxabi.h>

#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "errors.h"
#include "glue.h"
#include "rt/runtime.h"

namespace zembrix_py {

// A result whose change to its object is applied as the future gets `value` (see the header
// comment). `value` is a new reference; `commit` runs at most once, on the loop's thread with the
// interpreter lock held, and must not block. Dropped unrun, it releases what it holds.
struct StagedResult {
  PyObject* value;
  std::move_only_function<void()> commit;
};

// What an object asks of the end of one of its futures (loop's thread, interpreter lock held,
// before any awaiting coroutine resumes). Neither may block or raise.
struct OnDone {
  // Runs when the future was cancelled.
  std::move_only_function<void()> cancelled;
  // Let go as the future gets its outcome or is cancelled (or when it is dropped undone).
  std::shared_ptr<void> held;

  // Whether anything is asked: the future is then a reporting one.
  bool wanted() const { return cancelled || held; }
};

namespace detail {

// One finished (or aborted) operation waiting for the completer. Holds strong references to its
// loop, its future and the future's `OnDone` callback if any (and `make` may hold more), released
// only by the completer with the interpreter lock held; one that arrives after the interpreter
// began to shut down is leaked.
class Completion {
 public:
  Completion(PyObject* loop, PyObject* future, PyObject* on_done)
      : loop_(loop), future_(future), on_done_(on_done) {}
  virtual ~Completion() = default;
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;

  PyObject* loop() const { return loop_; }
  PyObject* future() const { return future_; }
  // The future's `OnDone` callback (see `end_on_done`), or nullptr when it has none.
  PyObject* on_done() const { return on_done_; }
  // With the lock held: the result object (a new reference), or nullptr with the exception set;
  // a staged result's change goes to `commit`.
  virtual PyObject* make_result(std::move_only_function<void()>& commit) = 0;
  // Drops the references to loop and future (lock held).
  void release_python() {
    Py_XDECREF(loop_);
    Py_XDECREF(future_);
    Py_XDECREF(on_done_);
    loop_ = future_ = on_done_ = nullptr;
  }

  Completion* next = nullptr;

 private:
  PyObject* loop_;
  PyObject* future_;
  PyObject* on_done_;
};

// Sets the exception of an operation that ended without an outcome (aborted or failed task).
PyObject* raise_join_error(const zembrix_sdk::rt::JoinError& error);

// Sets the exception of a fault (a C++ exception) met while making an operation's result.
PyObject* raise_result_fault(std::exception_ptr fault);

// The class of the faults above: the bridge's own, derived from Exception (not BaseException,
// like the binding layer's internal fault), so that it fails the awaited future like any error
// of the operation. Borrowed reference, created on first use; nullptr with the error set.
PyObject* async_internal_fault_class();

template <typename T, typename Make>
class CompletionOf final : public Completion {
 public:
  using Output = std::expected<T, PendingError>;
  CompletionOf(PyObject* loop, PyObject* future, PyObject* on_done, Make make)
      : Completion(loop, future, on_done), make_(std::move(make)) {}

  void set(zembrix_sdk::rt::JoinResult<Output> result) { result_.emplace(std::move(result)); }

  PyObject* make_result(std::move_only_function<void()>& commit) override {
    auto& joined = *result_;
    if (!joined) return raise_join_error(joined.error());
    if (!*joined) return raise(joined->error());
    try {
      if constexpr (std::is_void_v<T>) {
        return make_();
      } else if constexpr (std::is_same_v<std::invoke_result_t<Make&, T&&>, StagedResult>) {
        StagedResult staged = make_(std::move(**joined));
        commit = std::move(staged.commit);
        return staged.value;
      } else {
        return make_(std::move(**joined));
      }
    } catch (abi::__forced_unwind&) {
      throw;  // the thread is being ended: let the unwind pass
    } catch (...) {
      return raise_result_fault(std::current_exception());
    }
  }

 private:
  Make make_;
  std::optional<zembrix_sdk::rt::JoinResult<Output>> result_;
};

// The running loop of the calling thread and a new future on it (`reporting`: one that runs the
// bridge's done callback inside `cancel`, for an operation with an `OnDone`); false with the error
// of `asyncio.get_running_loop()` (or of the future's creation) set.
bool new_future(Ref& loop, Ref& future, bool reporting = false);

// What joins a future's cancellation to its task, which may not exist yet when the future is
// cancelled: whichever of `cancel` and `attach` comes second aborts the task.
class CancelLink {
 public:
  using AbortFn = std::move_only_function<void()>;
  void cancel();
  void attach(AbortFn abort);

 private:
  std::mutex mu_;
  bool cancelled_ = false;
  AbortFn abort_;
};

// Registers the future's first done callback: it runs `on_done` and, when the future was
// cancelled, cancels the link; a reporting future also runs it from `cancel`. When `on_done` asks
// for anything, `callback` receives the callback object, for the delivery to end it with
// `end_on_done`. nullptr with the error set (`on_done` is then dropped unrun).
std::shared_ptr<CancelLink> add_cancel_callback(PyObject* future, OnDone on_done, Ref& callback);

// Lets go of what the callback's `OnDone` holds, as its future has just got its outcome (lock
// held); its later run as a done callback finds nothing left to do.
void end_on_done(PyObject* callback);

// Runs `spawn` on a worker thread of `runtime`. Spawns queued together run in one job of the
// worker pool, so a burst of calls costs the calling thread one hand-over, not one per task.
using SpawnFn = std::move_only_function<void(zembrix_sdk::rt::Runtime&)>;
void submit(zembrix_sdk::rt::Runtime& runtime, SpawnFn spawn);

// Hands a finished operation to the completer (any thread, no interpreter lock needed).
void enqueue_completion(Completion* completion);

// The runtime to spawn on; nullptr with the error set.
zembrix_sdk::rt::Runtime* bridge_runtime();

inline PyObject* empty_tuple() { return PyTuple_New(0); }

}  // namespace detail

// Turns `op` into an asyncio future of the calling thread's running loop (a new reference), or
// returns nullptr with the error set (no running loop: the error of `asyncio.get_running_loop()`),
// in which case `op` is dropped unrun. `make` runs on the completer with the interpreter lock
// held and must not block; it returns a new reference, or a `StagedResult`. `on_done` runs as the
// future ends (dropped unrun when no future was made).
template <typename T, typename Make>
PyObject* into_awaitable(zembrix_sdk::rt::Task<std::expected<T, PendingError>> op, Make make,
                         OnDone on_done = {}) {
  namespace rt = zembrix_sdk::rt;
  using Output = std::expected<T, PendingError>;
  Ref loop;
  Ref future;
  if (!detail::new_future(loop, future, on_done.wanted())) return nullptr;
  Ref callback;
  std::shared_ptr<detail::CancelLink> link =
      detail::add_cancel_callback(future.get(), std::move(on_done), callback);
  if (!link) return nullptr;
  rt::Runtime* runtime = detail::bridge_runtime();
  if (runtime == nullptr) return nullptr;

  auto* completion = new detail::CompletionOf<T, Make>(loop.release(), Py_NewRef(future.get()),
                                                       callback.release(), std::move(make));
  detail::submit(*runtime, [op = std::move(op), completion, link = std::move(link)](rt::Runtime& rt) mutable {
    try {
      auto task = rt.spawn(std::move(op));
      task.on_finish([completion](rt::JoinResult<Output> result) {
        completion->set(std::move(result));
        detail::enqueue_completion(completion);
      });
      link->attach([task] { task.abort(); });
    } catch (...) {  // the task could not be made (no memory): the future fails
      completion->set(
          std::unexpected(rt::JoinError{rt::JoinError::Kind::failed, "the operation could not start"}));
      detail::enqueue_completion(completion);
    }
  });
  return future.release();
}

// An operation without a value: the future resolves to a new empty tuple `()`.
inline PyObject* into_awaitable(zembrix_sdk::rt::Task<std::expected<void, PendingError>> op) {
  return into_awaitable(std::move(op), detail::empty_tuple);
}

}  // namespace zembrix_py
