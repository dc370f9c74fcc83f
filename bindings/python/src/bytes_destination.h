#pragma once

// `BytesDestination`: where a whole read of the binding (`read_file`, `read_range`, a reader's read
// to the end) writes its result, so that the received messages are copied once, straight into the
// `bytes` object that Python gets.
//
// A result of 1 MiB or more goes into a new `bytes` object of its exact size, made before the first
// byte arrives: the operation (on a runtime thread, without the interpreter lock) has a thread of
// the blocking pool take the lock for the allocation, then fills the object's memory, which no other
// thread sees until the result is handed to Python. A smaller result goes into a library buffer and
// is copied into its `bytes` when handed over: there one copy costs less than the hand-off to the
// blocking pool. So does any result once the interpreter has begun to shut down.
//
// Lifetime. The destination holds a strong reference to its object. The read holds a share of the
// destination until its task has ended, so an interrupted, cancelled or failed read never frees
// memory that is still being written. A destination dropped without handing its object over (the
// read failed, was aborted, or its result was dropped) lets go of the object the way the write path
// lets go of the objects it references (bytes_like.h): under the interpreter lock, later, whatever
// the thread. The half-filled object was never visible to Python.

#include <cstddef>
#include <memory>

#include "glue.h"
#include "io/read_destination.h"

namespace zembrix_py {

class BytesDestination final : public zembrix_sdk::io::ReadDestination {
 public:
  BytesDestination() = default;
  BytesDestination(const BytesDestination&) = delete;
  BytesDestination& operator=(const BytesDestination&) = delete;
  ~BytesDestination() override;

  // At most once. An allocation that fails throws std::bad_alloc, as the library's own buffers do.
  zembrix_sdk::rt::Task<zembrix_sdk::Result<char*>> reserve(std::size_t size) override;

  // The first `size` bytes (at most the reserved size) as a `bytes` object: a new reference, or
  // nullptr with the error set. The destination's own object when it holds exactly those bytes
  // (handed over: the memory then belongs to Python, and views of it taken before must not be read
  // any more), otherwise a copy. Interpreter lock held.
  PyObject* to_py(std::size_t size);

  // Whether the reserved memory is a `bytes` object (false before a reservation).
  bool is_object() const { return object_ != nullptr; }

 private:
  PyObject* object_ = nullptr;      // the `bytes` object, or null
  std::shared_ptr<char[]> buffer_;  // the library buffer of a small result
  char* data_ = nullptr;            // the reserved memory
  std::size_t capacity_ = 0;
};

// The outcome of a whole read on its way to Python: where it was written, and its size.
struct ReadBytes {
  std::shared_ptr<BytesDestination> destination;  // null for an empty result
  std::size_t size = 0;
};

// The `bytes` of a whole read (interpreter lock held; nullptr with the error set).
PyObject* read_bytes_to_py(ReadBytes read);

// From this size on, a whole read writes into a `bytes` object of its own.
inline constexpr std::size_t kDirectBytesFrom = std::size_t{1} << 20;

}  // namespace zembrix_py
