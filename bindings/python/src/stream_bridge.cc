/*
 * Gathers what the stream classes share for crossing into the runtime. It holds the refusal texts
 * that blocking stream calls pass to `guarded_block_on`, a signal check that runs only on the main
 * thread, and a process-id cache that a forked child refreshes. It also holds the owner check that
 * compares the cache with the creating process, and an awaitable that resolves to its receiver.
 */
#include "stream_bridge.h"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include "awaitable.h"
#include "sync_fs.h"

namespace zembrix_py {

const RefusalTexts kStreamRefusals = {
    "sync streaming methods cannot be invoked from inside a asio runtime; use `AsyncFileReader` / "
    "`AsyncFileWriter` from your async code instead",
    "sync streaming methods cannot be invoked from inside an asyncio event loop; use the async streaming "
    "classes and `await` instead",
};

namespace {
// A task that is already finished and has no value, so `into_awaitable` has something to await and
// the result maker alone decides the resolved object.
zembrix_sdk::rt::Task<std::expected<void, PendingError>> nothing() {
  co_return std::expected<void, PendingError>{};
}
}  // namespace

bool signal_handler_raised() { return detail::on_main_thread() && PyErr_CheckSignals() != 0; }

pid_t current_pid() {
  static std::atomic<pid_t> pid{getpid()};
  // Registered once, by the first call: the child handler of `pthread_atfork` stores the child's
  // own id, so later reads stay correct after fork without a `getpid` call on each use.
  [[maybe_unused]] static const int registered =
      pthread_atfork(nullptr, nullptr, [] { pid.store(getpid(), std::memory_order_relaxed); });
  return pid.load(std::memory_order_relaxed);
}

bool ObjectOwner::usable() const {
  const pid_t now = current_pid();
  if (now == pid_) return true;
  raise(PendingError::runtime_error(fork_close_refusal_text(pid_, now, class_name_)));
  return false;
}

PendingError closed_error(const char* class_name) {
  return PendingError::runtime_error(fmt::format("{} is closed", class_name));
}

PyObject* awaitable_of_self(PyObject* self) {
  return into_awaitable(nothing(), [me = Ref::borrow(self)] { return Py_NewRef(me.get()); });
}

}  // namespace zembrix_py
