#include "runtime.h"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "config.h"

namespace zembrix_py {
namespace {

namespace rt = zembrix_sdk::rt;

// The settings slot and the runtime cell. The mutex guards the settings and the build; the
// runtime, once published, is read without it. The runtime is deliberately leaked: it lives
// until the process exits.
std::mutex g_mutex;
RuntimeSettings g_settings;
std::atomic<rt::Runtime*> g_runtime{nullptr};
// Set in a child process forked after the runtime was built.
std::atomic<bool> g_forked_after_build{false};
std::once_flag g_atfork_once;

// The interpreter's main thread (`PyThread_get_thread_ident`), 0 until first asked.
std::atomic<unsigned long> g_main_thread{0};

// The state of `InterpreterEntry`. Never destroyed: threads may pass it while the process exits.
struct Entry {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t inside = 0;
  bool shut = false;
  std::size_t parked = 0;
};
Entry& g_entry = *new Entry;
std::atomic<bool> g_finalizing{false};
// Set on the thread that shut the entry: the one that finalises the interpreter.
thread_local bool t_finalizer = false;

void atfork_prepare() {
  g_mutex.lock();
  g_entry.mu.lock();
}
void atfork_parent() {
  g_entry.mu.unlock();
  g_mutex.unlock();
}
void atfork_child() {
  g_entry.mu.unlock();
  g_mutex.unlock();
  if (g_runtime.load(std::memory_order_acquire) != nullptr) g_forked_after_build.store(true);
  // Python makes the forking thread the child's main thread.
  g_main_thread.store(PyThread_get_thread_ident(), std::memory_order_relaxed);
  // The parent's threads inside the entry, or parked, did not come along.
  g_entry.inside = 0;
  g_entry.parked = 0;
}

void register_atfork() {
  std::call_once(g_atfork_once, [] { pthread_atfork(atfork_prepare, atfork_parent, atfork_child); });
}

std::size_t default_worker_threads() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  if (n <= 0) return 16;
  return std::max<std::size_t>(16, static_cast<std::size_t>(n));
}

// Shuts the entry and waits, with the interpreter lock released, for the threads inside to give
// it back: none of them is then left to take it once finalisation begins.
PyObject* on_interpreter_exit(PyObject* /*self*/, PyObject* /*unused*/) {
  PyThreadState* saved = PyEval_SaveThread();
  {
    std::unique_lock lock(g_entry.mu);
    g_entry.shut = true;
    g_finalizing.store(true, std::memory_order_release);
    t_finalizer = true;
    g_entry.cv.wait(lock, [] { return g_entry.inside == 0; });
  }
  PyEval_RestoreThread(saved);
  Py_RETURN_NONE;
}

PyMethodDef g_exit_hook_def = {"_zembrix_atexit", on_interpreter_exit, METH_NOARGS, nullptr};

}  // namespace

const RefusalTexts kZembrixRefusals = {
    "Zembrix sync methods cannot be invoked from inside a asio runtime; use `AsyncZembrix` from your async "
    "code instead",
    "Zembrix sync methods cannot be invoked from inside an asyncio event loop; use `AsyncZembrix` and "
    "`await` instead",
};

std::optional<std::uint64_t> env_usize(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string_view text(raw);
  if (!zembrix_sdk::is_valid_utf8(text)) return std::nullopt;
  text = zembrix_sdk::trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

RuntimeSettings runtime_settings_from_env() {
  RuntimeSettings s;
  s.worker_threads = default_worker_threads();
  if (auto v = env_usize(kWorkerThreadsVar)) s.worker_threads = std::max<std::uint64_t>(*v, 1);
  s.max_blocking_threads = 64;
  if (auto v = env_usize(kMaxBlockingThreadsVar)) s.max_blocking_threads = std::max<std::uint64_t>(*v, 1);
  return s;
}

void store_runtime_settings(RuntimeSettings settings) {
  register_atfork();
  std::lock_guard lock(g_mutex);
  g_settings = settings;
}

std::expected<rt::Runtime*, PendingError> shared_runtime() {
  if (g_forked_after_build.load(std::memory_order_acquire)) {
    return std::unexpected(PendingError::runtime_error(
        "the zembrix asio runtime was started before this process was forked and cannot be used in the "
        "child process, not even by a new client; the module works in a forked child only when the parent "
        "had not used it before the fork, and in children started with the multiprocessing start method "
        "'forkserver' or 'spawn'"));
  }
  if (rt::Runtime* r = g_runtime.load(std::memory_order_acquire)) return r;
  register_atfork();
  std::lock_guard lock(g_mutex);
  if (rt::Runtime* r = g_runtime.load(std::memory_order_acquire)) return r;
  try {
    auto* r = new rt::Runtime(rt::RuntimeOptions{.worker_threads = g_settings.worker_threads,
                                                 .max_blocking_threads = g_settings.max_blocking_threads});
    g_runtime.store(r, std::memory_order_release);
    return r;
  } catch (const std::exception& e) {
    return std::unexpected(
        PendingError::internal(fmt::format("failed to build the asio runtime: {}", e.what())));
  }
}

bool python_finalizing() { return g_finalizing.load(std::memory_order_acquire); }

InterpreterEntry::InterpreterEntry() {
  std::lock_guard lock(g_entry.mu);
  entered_ = !g_entry.shut || t_finalizer;
  if (entered_) ++g_entry.inside;
}

InterpreterEntry::~InterpreterEntry() {
  if (!entered_) return;
  std::lock_guard lock(g_entry.mu);
  if (--g_entry.inside == 0 && g_entry.shut) g_entry.cv.notify_all();
}

void park_thread() {
  {
    std::lock_guard lock(g_entry.mu);
    ++g_entry.parked;
  }
  for (;;) pause();
}

bool install_finalize_hook() {
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  Ref hook = Ref::steal(PyCFunction_New(&g_exit_hook_def, nullptr));
  if (!hook) return false;
  Ref res = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  return static_cast<bool>(res);
}

namespace detail {
bool may_block(const RefusalTexts& texts) {
  if (rt::is_runtime_thread()) {
    PyErr_SetString(PyExc_RuntimeError, texts.inside_runtime);
    return false;
  }
  if (texts.inside_event_loop == nullptr) return true;
  Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return false;
  Ref loop = Ref::steal(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
  if (loop) {
    PyErr_SetString(PyExc_RuntimeError, texts.inside_event_loop);
    return false;
  }
  PyErr_Clear();  // whatever get_running_loop raised: no loop runs on this thread
  return true;
}

std::size_t parked_threads() {
  std::lock_guard lock(g_entry.mu);
  return g_entry.parked;
}

bool on_main_thread() {
  if (const unsigned long main = g_main_thread.load(std::memory_order_relaxed); main != 0) {
    return main == PyThread_get_thread_ident();
  }
  // Asked once: the answer is kept, so that a blocking call runs no Python code (whose
  // evaluation loop may hand the lock over) before it releases the lock.
  Ref threading = Ref::steal(PyImport_ImportModule("threading"));
  Ref main = threading ? Ref::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr)) : Ref();
  Ref ident = main ? Ref::steal(PyObject_GetAttrString(main.get(), "ident")) : Ref();
  if (!ident) {
    // Unknown: checking costs a lock round trip per interval, and Python runs no handler off
    // the main thread anyway.
    PyErr_Clear();
    return true;
  }
  const unsigned long main_ident = PyLong_AsUnsignedLong(ident.get());
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return true;
  }
  unsigned long unset = 0;
  g_main_thread.compare_exchange_strong(unset, main_ident, std::memory_order_relaxed);
  return main_ident == PyThread_get_thread_ident();
}

void OperationEnd::signal() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

void OperationEnd::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return ended_; });
}

bool OperationEnd::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [this] { return ended_; });
}

bool wait_interruptibly(OperationEnd& end, ReleasedLock& lock, bool check_signals,
                        const std::function<void()>& abort) {
  if (!check_signals) {
    end.wait();
    return true;
  }
  while (!end.wait_for(kSignalPollInterval)) {
    lock.retake();
    const bool raised = PyErr_CheckSignals() != 0;
    lock.release();
    if (raised) {
      abort();
      end.wait_for(kAbortGrace);
      return false;
    }
  }
  return true;
}
}  // namespace detail

}  // namespace zembrix_py
