#pragma once

// What the stream classes share on their way to the runtime: the blocking bridge's refusals for
// `FileReader` and `FileWriter`, which point callers in asynchronous code to the awaitable twins,
// the blocking call that uses them, and the awaitable of an `__aenter__`.

#include <sys/types.h>

#include <expected>
#include <type_traits>
#include <utility>

#include "errors.h"
#include "glue.h"
#include "rt/runtime.h"
#include "runtime.h"

namespace zembrix_py {

extern const RefusalTexts kStreamRefusals;

// Blocks on `op` through `guarded_block_on` with `texts` (the streaming refusals by default) and
// turns its value into the method's result with `make` (interpreter lock held again).
template <typename T, typename Make>
PyObject* block_on_stream(zembrix_sdk::rt::Task<std::expected<T, PendingError>> op, Make&& make,
                          const RefusalTexts& texts = kStreamRefusals) {
  auto out = guarded_block_on(std::move(op), texts);
  if (!out) return nullptr;
  if (!*out) return raise(out->error());
  if constexpr (std::is_void_v<T>) {
    return make();
  } else {
    return make(std::move(**out));
  }
}

// The last chance of a blocking call's signal handlers before its result takes effect: the
// operation has finished, and the call has not changed its object yet. On the main thread, runs
// the pending handlers (interpreter lock held); true with the exception of one that raised set,
// and the call then raises it with no effect of its own (a reader unmoved, a writer poisoned). A
// signal that arrives after this check is handled once the call has returned.
bool signal_handler_raised();

// The calling process's id, without a system call: read once, and again by a forked child as it
// starts. The stream and worker-client objects test it on every call to refuse use after fork.
pid_t current_pid();

// The process that made a stream or worker-client object, and the class's name for its texts.
// Such an object serves only that process: its connections and the runtime's threads did not
// survive into a forked child.
class ObjectOwner {
 public:
  explicit ObjectOwner(const char* class_name) : pid_(current_pid()), class_name_(class_name) {}
  bool in_forked_child() const { return current_pid() != pid_; }
  // True in the owning process; false with the RuntimeError set in a forked child.
  bool usable() const;
  const char* class_name() const { return class_name_; }

 private:
  pid_t pid_;
  const char* class_name_;
};

// The RuntimeError "{class} is closed".
PendingError closed_error(const char* class_name);

// An awaitable that resolves to `self` (nullptr with the error set, e.g. without a running loop).
PyObject* awaitable_of_self(PyObject* self);

}  // namespace zembrix_py
