#pragma once

// `Zembrix`: the blocking client. The constructor connects a client context; every method parses
// its arguments, takes clones of the client's two handles, and blocks on one operation of the
// context's `BaseFileSystem` through `guarded_block_on` with the interpreter lock released.

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors.h"
#include "glue.h"
#include "uri_status.h"

namespace zembrix_sdk::context {
class FileSystemContext;
}
namespace zembrix_sdk::fs {
class BaseFileSystem;
}

namespace zembrix_py {

extern TypeCell zembrix_cell;

// The two shared handles of an open client; the file system is built over the context.
struct ClientHandles {
  std::shared_ptr<zembrix_sdk::context::FileSystemContext> context;
  std::shared_ptr<zembrix_sdk::fs::BaseFileSystem> fs;
};

// The instance state of a `Zembrix` and of an `AsyncZembrix`: the handles behind a lock, and the
// process that made them.
//
// The lock is held only to clone or take the handles and to read the master address for the
// representation, never across I/O. A fault thrown while it is held poisons it for good: from
// then on the handles are no longer handed out and close does nothing.
//
// Destroying an open client drops its references without the orderly close (the context stops its
// own background tasks when its last reference goes). In a process forked from the creator the
// handles are leaked instead: their destruction would touch locks and threads of the parent that
// the child does not have.
class PyZembrix {
 public:
  // `class_name` ("Zembrix", "AsyncZembrix") names the client in its refusals and representation.
  PyZembrix(ClientHandles handles, pid_t creator, const char* class_name = "Zembrix");
  // Only for placing the state into its new Python object, before anyone else can see it.
  PyZembrix(PyZembrix&& other) noexcept;
  PyZembrix(const PyZembrix&) = delete;
  PyZembrix& operator=(const PyZembrix&) = delete;
  ~PyZembrix();

  // Clones of the handles, or the RuntimeError of a forked child, a poisoned lock or a closed
  // client.
  std::expected<ClientHandles, PendingError> handle();

  // Takes the handles out, so the client counts as closed from here on. Nothing (and success)
  // when the client was closed already or its lock is poisoned; the RuntimeError of a forked
  // child, which leaves the client open there.
  std::expected<std::optional<ClientHandles>, PendingError> take_for_close();

  // "Zembrix(master=...)", "Zembrix(<closed>)" or "Zembrix(<poisoned>)".
  std::string repr();

  // Runs `fn(poisoned, handles)` under the lock; a C++ exception escaping it poisons the lock and
  // propagates.
  template <typename F>
  auto locked(F&& fn) {
    std::lock_guard lock(mutex_);
    Poisoner poisoner{poisoned_};
    return std::forward<F>(fn)(std::as_const(poisoned_), handles_);
  }

 private:
  struct Poisoner {
    bool& poisoned;
    int exceptions_at_entry = std::uncaught_exceptions();
    ~Poisoner() {
      if (std::uncaught_exceptions() > exceptions_at_entry) poisoned = true;
    }
  };

  std::mutex mutex_;
  bool poisoned_ = false;
  std::optional<ClientHandles> handles_;
  pid_t creator_;
  const char* class_name_;
};

// The refusal texts of `PyZembrix` in a forked child (`creator` first, `current` second): the
// long one for the methods, the short one for close.
std::string fork_refusal_text(pid_t creator, pid_t current, std::string_view class_name = "Zembrix");
std::string fork_close_refusal_text(pid_t creator, pid_t current, std::string_view class_name = "Zembrix");

// An ordered list of records as a Python list of `URIStatus` objects, each record moved into its
// object. Runs with the interpreter lock held; on failure nothing is left of the partial list.
PyObject* status_list_to_py(std::vector<zembrix_sdk::URIStatus> statuses);

}  // namespace zembrix_py
