#include "bytes_destination.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <new>
#include <utility>

#include "bytes_like.h"
#include "runtime.h"

namespace zembrix_py {
namespace {

namespace rt = zembrix_sdk::rt;

// A new, unfilled `bytes` object and its memory; the reference is let go later unless taken.
class NewObject {
 public:
  NewObject() = default;
  NewObject(PyObject* object, char* data) : object_(object), data_(data) {}
  NewObject(NewObject&& other) noexcept
      : object_(std::exchange(other.object_, nullptr)), data_(std::exchange(other.data_, nullptr)) {}
  NewObject& operator=(NewObject&&) = delete;
  ~NewObject() {
    if (object_ != nullptr) release_later_from_any_thread(object_);
  }

  explicit operator bool() const { return object_ != nullptr; }
  char* data() const { return data_; }
  PyObject* take() { return std::exchange(object_, nullptr); }

 private:
  PyObject* object_ = nullptr;
  char* data_ = nullptr;
};

// From this size on glibc always maps an allocation on its own (its largest mapping threshold), so
// advice about the memory's pages concerns this allocation alone.
constexpr std::size_t kOwnMapping = std::size_t{32} << 20;

// Faults the pages of [data, data + size) in for writing in one call, before the copy needs them: a
// fault taken one page at a time in the middle of the copy costs far more where fresh memory is slow
// to fault in. A memory of its own mapping is also offered huge pages. Both are advice: where the
// kernel refuses, the copy faults the pages in itself. The bytes are left as they are.
void prepare_for_writing(char* data, std::size_t size) {
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t end = begin + size;
  if (size >= kOwnMapping) {
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t last = end & ~(kHuge - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t last = end & ~(page - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
}

// Runs on a thread of the blocking pool, which may wait for the interpreter lock (no worker thread
// of the runtime ever does). Nothing once the interpreter is shutting down: its lock may never come,
// and the caller then reads into memory of its own.
NewObject new_bytes_object(std::size_t size) {
  PyObject* object = nullptr;
  char* data = nullptr;
  {
    InterpreterEntry entry;
    if (!entry.entered()) return {};
    const PyGILState_STATE state = PyGILState_Ensure();
    object = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    data = object != nullptr ? PyBytes_AsString(object) : nullptr;
    if (data == nullptr) {
      Py_XDECREF(object);
      object = nullptr;
      PyErr_Clear();  // reported as the allocation failure below
    }
    PyGILState_Release(state);
  }
  if (object == nullptr) throw std::bad_alloc();
  NewObject made(object, data);
  prepare_for_writing(data, size);
  return made;
}

}  // namespace

BytesDestination::~BytesDestination() {
  if (object_ != nullptr) release_later_from_any_thread(object_);
}

rt::Task<zembrix_sdk::Result<char*>> BytesDestination::reserve(std::size_t size) {
  if (data_ != nullptr) {
    co_return std::unexpected(zembrix_sdk::SdkError::internal("the read's destination was reserved twice"));
  }
  if (size >= kDirectBytesFrom) {
    auto allocate = [size] { return new_bytes_object(size); };
    NewObject made = co_await rt::spawn_blocking(std::move(allocate));
    if (made) {
      data_ = made.data();
      capacity_ = size;
      object_ = made.take();
      co_return data_;
    }
  }
  buffer_ = std::make_shared_for_overwrite<char[]>(size);
  data_ = buffer_.get();
  capacity_ = size;
  co_return data_;
}

PyObject* BytesDestination::to_py(std::size_t size) {
  if (size > capacity_) internal_fault("a read's result is larger than its destination");
  if (size == 0) return PyBytes_FromStringAndSize(nullptr, 0);
  if (object_ != nullptr && size == capacity_) {
    data_ = nullptr;
    capacity_ = 0;
    return std::exchange(object_, nullptr);
  }
  return new_bytes(zembrix_sdk::io::Bytes({}, data_, size));
}

PyObject* read_bytes_to_py(ReadBytes read) {
  if (!read.destination || read.size == 0) return PyBytes_FromStringAndSize(nullptr, 0);
  return read.destination->to_py(read.size);
}

}  // namespace zembrix_py
