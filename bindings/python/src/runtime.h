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
// object; Python objects are made only by threads that hold the lock. Runtime threads never
// wait for the lock while the interpreter is finalising (see `python_finalizing`).

#include <cstddef>
#include <expected>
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

// True once the interpreter has begun to shut down. A runtime thread that would take the
// interpreter lock to hand a result to Python checks this first and drops the result instead.
bool python_finalizing();
// Registers the shutdown hook that sets `python_finalizing` (called by module initialisation).
bool install_finalize_hook();

// The refusal texts of one family of blocking callers.
struct RefusalTexts {
  const char* inside_runtime;
  const char* inside_event_loop;
};

// The refusals of the `Zembrix` client.
extern const RefusalTexts kZembrixRefusals;

namespace detail {
// The two refusals and the fork test; returns false with a Python error set.
bool may_block(const RefusalTexts& texts);
}  // namespace detail

// Runs `op` to completion on the shared runtime with the interpreter lock released, and
// returns its output with the lock held again. Refuses (RuntimeError, nullopt) on a runtime
// thread and inside a running asyncio event loop of the calling thread; the operation is then
// dropped without having run. `op` must hold no Python object.
template <typename T>
std::optional<T> guarded_block_on(zembrix_sdk::rt::Task<T> op, const RefusalTexts& texts) {
  if (!detail::may_block(texts)) return std::nullopt;
  // The lock is retaken on every way out, a C++ exception from the operation included.
  struct Released {
    PyThreadState* saved = PyEval_SaveThread();
    ~Released() { PyEval_RestoreThread(saved); }
  };
  std::optional<T> out;
  std::optional<PendingError> failure;
  {
    Released released;
    auto runtime = shared_runtime();
    if (runtime) {
      out.emplace((*runtime)->block_on(std::move(op)));
    } else {
      failure = std::move(runtime).error();
    }
  }
  if (failure) {
    raise(*failure);
    return std::nullopt;
  }
  return out;
}

}  // namespace zembrix_py
