#pragma once

// `SharedRuntime`, the one process-wide runtime on which every operation of the module runs,
// and `guarded_block_on`, the blocking bridge of the synchronous classes.
//
// The runtime is built by the first operation that needs it, from the settings that module
// initialisation stored, and then lives until the process exits (it is never shut down: its
// threads may still be finishing operations that Python has forgotten). Importing the module
// starts no thread.
//
// Threads and the interpreter: operations run without the interpreter lock and hold no Python
// object, but for the `bytes` a whole read writes into (made under the lock by a blocking-pool
// thread, let go of through `release_later_from_any_thread`); Python objects are made only by
// threads that hold the lock. Every thread that takes
// the lock from outside the interpreter (a caller back from a blocking wait, the asyncio
// completer, a runtime thread letting go of a buffer) passes `InterpreterEntry`, which is shut
// when the interpreter runs its exit functions: from then on such a thread never touches the
// interpreter again (see `InterpreterEntry`).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "errors.h"
#include "glue.h"
#include "rt/runtime.h"

namespace zembrix_py {

// The name of the asynchronous runtime, as it appears in the environment variables and texts.
inline constexpr const char* kRuntimeName = "asio";
inline constexpr const char* kWorkerThreadsVar = "ZEMBRIX_ASIO_WORKER_THREADS";
inline constexpr const char* kMaxBlockingThreadsVar = "ZEMBRIX_ASIO_MAX_BLOCKING_THREADS";

struct RuntimeSettings {
  std::size_t worker_threads = 16;
  std::size_t max_blocking_threads = 64;
};

// Reads a decimal unsigned integer from the environment: trimmed of white space, an optional
// single "+", at least one digit, no overflow. Anything else counts as unset.
std::optional<std::uint64_t> env_usize(const char* name);

// The settings computed from the two environment variables and the processor count.
RuntimeSettings runtime_settings_from_env();

// Replaces the stored settings. Has no effect on a runtime already built.
void store_runtime_settings(RuntimeSettings settings);

// The shared runtime, built from the stored settings on the first call (any thread). Fails with
// a RuntimeError in a child process forked after the runtime was built (its threads did not
// survive the fork), and with an internal fault when the runtime cannot be built.
std::expected<zembrix_sdk::rt::Runtime*, PendingError> shared_runtime();

// True once the interpreter has begun to shut down (its exit functions run).
bool python_finalizing();
// Registers the shutdown hook that shuts `InterpreterEntry` (called by module initialisation).
bool install_finalize_hook();

// The way into the interpreter for a thread that does not hold its lock and would take it.
//
// Once the interpreter has begun to finalise, taking its lock ends the calling thread with
// `pthread_exit`, a forced unwind through whatever C++ frames the thread is in (destructors that
// release Python objects without the lock, `noexcept` frames that terminate the process). So the
// lock is never taken once finalisation may have begun: the exit hook, run with the lock released,
// shuts the entry and waits until every thread inside has left; a thread that finds it shut takes
// another way (drops its results, or parks). The thread that ran the hook (the one finalising)
// keeps going through.
//
// A thread counts as inside from `InterpreterEntry` to its end, and must not wait there on
// anything the finalising thread may hold. Taking the lock inside and keeping it after leaving
// is safe until the thread next gives it up; a thread that runs code inside which may give the
// lock up and take it back (Python code, such as the completer's call into an event loop) stays
// inside until it is done with the lock.
class InterpreterEntry {
 public:
  // Enters unless the entry is shut; `entered()` tells which.
  InterpreterEntry();
  ~InterpreterEntry();
  InterpreterEntry(const InterpreterEntry&) = delete;
  InterpreterEntry& operator=(const InterpreterEntry&) = delete;
  bool entered() const { return entered_; }

 private:
  bool entered_;
};

// Blocks the calling thread until the process ends. For a thread that comes back from a blocking
// call after finalisation began: it may not take the interpreter lock (see `InterpreterEntry`)
// and cannot return to Python without it, so it stops where it is, keeping whatever it holds.
[[noreturn]] void park_thread();

// The refusal texts of one family of blocking callers. A family without the event-loop text is
// not refused inside a running event loop: its calls block the loop's thread.
struct RefusalTexts {
  const char* inside_runtime;
  const char* inside_event_loop;
};

// The refusals of the `Zembrix` client.
extern const RefusalTexts kZembrixRefusals;

namespace detail {
// The two refusals and the fork test; returns false with a Python error set.
bool may_block(const RefusalTexts& texts);

// Whether the calling thread is the interpreter's main thread, the only one on which Python
// runs signal handlers. Needs the interpreter lock; runs no Python code after its first call.
bool on_main_thread();

// How many threads `park_thread` holds (for tests).
std::size_t parked_threads();

// The interpreter lock released by the calling thread for a blocking wait; retaken when the
// object goes, on every way out (a C++ exception from the operation included).
class ReleasedLock {
 public:
  ReleasedLock() : saved_(PyEval_SaveThread()) {}
  ~ReleasedLock() { retake(); }
  ReleasedLock(const ReleasedLock&) = delete;
  ReleasedLock& operator=(const ReleasedLock&) = delete;

  // Parks the thread (see `park_thread`) when the interpreter is finalising.
  void retake() {
    if (saved_ == nullptr) return;
    InterpreterEntry entry;
    if (!entry.entered()) park_thread();
    PyEval_RestoreThread(std::exchange(saved_, nullptr));
  }
  void release() {
    if (saved_ == nullptr) saved_ = PyEval_SaveThread();
  }

 private:
  PyThreadState* saved_;
};

// The end of one operation run by the bridge: signalled once by the runtime thread that
// finishes the operation, awaited by the blocked caller.
class OperationEnd {
 public:
  void signal();
  void wait();
  // True once signalled, false when `limit` passed first.
  bool wait_for(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
};

// How often a caller blocked on the main thread gives Python's signal handlers a chance to run.
inline constexpr std::chrono::milliseconds kSignalPollInterval{50};
// How long an interrupted caller waits for the aborted operation to unwind. An operation parked
// in a cancellable wait ends within it; work already running on the blocking pool cannot be
// interrupted and finishes on its own after the caller has gone.
inline constexpr std::chrono::milliseconds kAbortGrace{250};

// Waits, with `lock` released, for `end`. When `check_signals`, every kSignalPollInterval
// without an end retakes the lock only to run the pending signal handlers; when one raises,
// calls `abort`, waits up to kAbortGrace for the end and returns false with the handler's
// exception pending. Returns true once the operation has ended. The lock is released on return.
bool wait_interruptibly(OperationEnd& end, ReleasedLock& lock, bool check_signals,
                        const std::function<void()>& abort);

// What the bridge keeps of one operation: its outcome and the exception that escaped it.
// Shared by the caller and the task, which may outlive an interrupted caller.
template <typename T>
struct BlockedCall {
  OperationEnd end;
  std::optional<zembrix_sdk::rt::JoinResult<T>> result;
  std::exception_ptr failure;
};

// Runs `op` and keeps the exception that escapes it for the caller to rethrow as it was (the
// join reports only its text). Owns the operation and a share of the call.
template <typename T>
zembrix_sdk::rt::Task<T> keep_failure(zembrix_sdk::rt::Task<T> op, std::shared_ptr<BlockedCall<T>> call) {
  try {
    co_return co_await std::move(op);
  } catch (...) {
    call->failure = std::current_exception();
    throw;
  }
}
}  // namespace detail

// Runs `op` to completion on the shared runtime with the interpreter lock released, and
// returns its output with the lock held again. Refuses (RuntimeError, nullopt) on a runtime
// thread and, when `texts` has the event-loop text, inside a running asyncio event loop of the
// calling thread; the operation is then dropped without having run. `op` must hold no Python object.
//
// On the main thread the wait gives Python's signal handlers a chance to run every
// kSignalPollInterval. When a handler raises (KeyboardInterrupt on Ctrl-C), the operation is
// aborted at its next suspension point and the caller gets nullopt with that exception pending,
// once the operation has unwound or kAbortGrace has passed (blocking-pool work in progress ends
// later, on its own). An operation that ended before the handler ran is dropped with its output,
// before the call returns.
// The operation runs as a task of the shared runtime, which the bridge owns while it waits: the
// task ends with the operation, or at its next suspension point once aborted. An interrupted
// caller leaves it to end on its own; it owns everything it uses, so it may outlive the call.
// A caller (other than the finalising thread) whose operation ends after the interpreter began
// to finalise never returns: it parks until the process ends (see `InterpreterEntry`).
template <typename T>
std::optional<T> guarded_block_on(zembrix_sdk::rt::Task<T> op, const RefusalTexts& texts) {
  if (!detail::may_block(texts)) return std::nullopt;
  const bool check_signals = detail::on_main_thread();
  auto call = std::make_shared<detail::BlockedCall<T>>();
  detail::ReleasedLock lock;
  auto runtime = shared_runtime();
  if (!runtime) {
    lock.retake();
    raise(runtime.error());
    return std::nullopt;
  }
  auto task = (*runtime)->spawn(detail::keep_failure(std::move(op), call));
  task.on_finish([call](zembrix_sdk::rt::JoinResult<T> result) {
    call->result.emplace(std::move(result));
    call->end.signal();
  });
  const bool ended = detail::wait_interruptibly(call->end, lock, check_signals, [&task] { task.abort(); });
  lock.retake();
  if (!ended) {
    // An operation that ended all the same has its output dropped here, before the caller goes
    // on, not later by whichever thread lets go of the call last.
    if (call->end.wait_for(std::chrono::milliseconds(0))) call->result.reset();
    return std::nullopt;
  }
  auto& result = *call->result;
  if (!result) {
    if (call->failure) std::rethrow_exception(call->failure);
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  return std::move(*result);
}

}  // namespace zembrix_py
