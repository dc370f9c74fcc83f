#include "bytes_like.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime.h"

namespace zembrix_py {
namespace {

using zembrix_sdk::io::Bytes;

constexpr const char* kStrRefused =
    "`data` must be a bytes-like object (bytes, bytearray, memoryview); got str. Encode it explicitly "
    "with `s.encode(\"utf-8\")` first.";
constexpr const char* kNotBytesLike = "`data` must be a bytes-like object (bytes, bytearray, memoryview)";

// A reported length only sizes the first allocation; a larger one (which may be a lie) grows the
// buffer as elements arrive instead.
constexpr Py_ssize_t kMaxReserve = Py_ssize_t{64} << 20;

// Replaces the pending error by the not-bytes-like TypeError, except an interrupt or exhausted
// memory, which must reach the caller as they are. Returns nullopt.
std::optional<Bytes> not_bytes_like() {
  if (PyErr_Occurred() != nullptr &&
      (PyErr_ExceptionMatches(PyExc_MemoryError) || !PyErr_ExceptionMatches(PyExc_Exception))) {
    return std::nullopt;
  }
  PyErr_Clear();
  PyErr_SetString(PyExc_TypeError, kNotBytesLike);
  return std::nullopt;
}

// `array.array`, looked up once.
std::atomic<PyObject*> g_array_type{nullptr};
PyObject* array_type() {
  if (PyObject* t = g_array_type.load(std::memory_order_acquire)) return t;
  Ref module = Ref::steal(PyImport_ImportModule("array"));
  Ref type = module ? Ref::steal(PyObject_GetAttrString(module.get(), "array")) : Ref();
  if (!type) {
    PyErr_Clear();
    return nullptr;
  }
  return publish_once(g_array_type, type.release());
}

// NumPy's array type, recognised by its module and name so that NumPy is never imported.
bool is_numpy_array(PyObject* obj) {
  if (type_name(obj) != "ndarray") return false;
  Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__module__"));
  if (!module) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_Check(module.get()) && PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0;
}

// Types whose iteration yields exactly the items of their buffer. Subclasses are left out: they
// may iterate differently.
bool iterates_as_its_buffer(PyObject* obj) {
  if (PyMemoryView_Check(obj)) return true;
  PyObject* array = array_type();
  if (array != nullptr && reinterpret_cast<PyObject*>(Py_TYPE(obj)) == array) return true;
  return is_numpy_array(obj);
}

bool unsigned_byte_format(const char* format) {
  if (format == nullptr) return true;  // no format means unsigned bytes
  std::string_view f(format);
  if (f.size() == 2 && std::string_view("@=<>!").find(f[0]) != std::string_view::npos) f.remove_prefix(1);
  return f == "B";
}

// Python objects whose bytes the runtime no longer references. The last reference to a buffer may
// go on any thread, with or without the interpreter lock, so the objects wait here and are let go
// under the lock: by a pending call of the interpreter's main thread, or by the next conversion.
struct Releases {
  std::mutex mu;
  std::vector<PyObject*> objects;
  bool scheduled = false;  // a pending call is queued
};
// Never destroyed: buffers may be dropped while the process exits.
Releases& g_releases = *new Releases;

// A child forked while another thread held the list's lock must not find it locked.
void guard_releases_across_fork() {
  static std::once_flag once;
  std::call_once(once, [] {
    pthread_atfork([] { g_releases.mu.lock(); }, [] { g_releases.mu.unlock(); },
                   [] { g_releases.mu.unlock(); });
  });
}

// Drops the waiting references. Called with the interpreter lock held.
int release_waiting(void* /*unused*/) {
  std::vector<PyObject*> objects;
  {
    std::lock_guard lock(g_releases.mu);
    objects.swap(g_releases.objects);
    g_releases.scheduled = false;
  }
  for (PyObject* obj : objects) Py_DECREF(obj);
  return 0;
}

// Lets go of `obj` from any thread. Once the interpreter is finalizing it is left alone.
void release_later(PyObject* obj) {
  // Py_AddPendingCall uses the interpreter's state, which finalisation frees.
  InterpreterEntry entry;
  if (!entry.entered()) return;
  bool schedule = false;
  {
    std::lock_guard lock(g_releases.mu);
    g_releases.objects.push_back(obj);
    schedule = !std::exchange(g_releases.scheduled, true);
  }
  if (schedule && Py_AddPendingCall(release_waiting, nullptr) != 0) {
    // The interpreter's queue is full: the next conversion or release lets it go.
    std::lock_guard lock(g_releases.mu);
    g_releases.scheduled = false;
  }
}

// From this size on, the contents of a `bytes` object, or of a read-only memoryview over one, are
// referenced instead of copied (a chunk, 1 MiB by default, is the usual piece of a streamed write).
constexpr std::size_t kReferenced = std::size_t{1} << 20;

// `size` bytes at `data` inside the `bytes` object `obj`, without a copy: they cannot change, and
// the buffer holds a reference to the object until the runtime has no more use for the bytes.
Bytes view_of(PyObject* obj, const char* data, Py_ssize_t size) {
  guard_releases_across_fork();
  Py_INCREF(obj);
  std::shared_ptr<const void> owner(
      obj, [](const void* held) { release_later(static_cast<PyObject*>(const_cast<void*>(held))); });
  return Bytes(std::move(owner), data, static_cast<std::size_t>(size));
}

// The `bytes` object under a large read-only memoryview, whose memory the view's buffer lies in;
// none for anything else (its memory may change or go).
Ref immutable_base(PyObject* obj, const Py_buffer& view) {
  if (!PyMemoryView_Check(obj) || !view.readonly || static_cast<std::size_t>(view.len) < kReferenced)
    return {};
  Ref base = Ref::steal(PyObject_GetAttrString(obj, "obj"));
  if (!base) {
    PyErr_Clear();
    return {};
  }
  return PyBytes_CheckExact(base.get()) ? std::move(base) : Ref();
}

// The one-copy road: the bytes of a one-dimensional C-contiguous buffer of unsigned bytes.
// nullopt (and no error) when `obj` has no such buffer, so the element rule decides.
std::optional<Bytes> copy_byte_buffer(PyObject* obj) {
  if (!iterates_as_its_buffer(obj)) return std::nullopt;
  Py_buffer view;
  if (PyObject_GetBuffer(obj, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::optional<Bytes> out;
  if (view.ndim == 1 && view.itemsize == 1 && unsigned_byte_format(view.format)) {
    if (Ref base = immutable_base(obj, view)) {
      out = view_of(base.get(), static_cast<const char*>(view.buf), view.len);
    } else {
      out = Bytes::copy_of(
          std::string_view(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len)));
    }
  }
  PyBuffer_Release(&view);
  return out;
}

// The element rule: every item of the iteration an integer 0..255.
std::optional<Bytes> copy_elements(PyObject* obj) {
  std::string out;
  Py_ssize_t hint = PyObject_Size(obj);
  if (hint < 0) {
    PyErr_Clear();
  } else {
    out.reserve(static_cast<std::size_t>(std::min(hint, kMaxReserve)));
  }
  Ref it = Ref::steal(PyObject_GetIter(obj));
  if (!it) return not_bytes_like();
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    Ref index = PyLong_Check(item.get()) ? std::move(item) : Ref::steal(PyNumber_Index(item.get()));
    if (!index) return not_bytes_like();
    long value = PyLong_AsLong(index.get());
    if (value == -1 && PyErr_Occurred() != nullptr) return not_bytes_like();
    if (value < 0 || value > 255) return not_bytes_like();
    out.push_back(static_cast<char>(static_cast<unsigned char>(value)));
  }
  if (PyErr_Occurred() != nullptr) return not_bytes_like();
  return Bytes::from_string(std::move(out));
}

// From this size on, a copy into a new `bytes` object runs without the interpreter lock, so that
// other Python threads go on while a large read lands.
constexpr std::size_t kLargeCopy = std::size_t{4} << 20;

// `size` bytes at `data` into a new buffer. `immutable` says that no other thread can change or
// free them meanwhile (the contents of a `bytes` object), so a large copy may run without the
// interpreter lock; a `bytearray` can be resized by any thread that holds it, so its copy keeps
// the lock.
std::optional<Bytes> copy_contents(const char* data, Py_ssize_t size, bool immutable) {
  if (data == nullptr) return std::nullopt;
  const std::string_view contents(data, static_cast<std::size_t>(size));
  if (!immutable || contents.size() < kLargeCopy) return Bytes::copy_of(contents);
  detail::ReleasedLock unlocked;
  return Bytes::copy_of(contents);
}

}  // namespace

PyObject* new_bytes(const Bytes& buffer) {
  const std::size_t size = buffer.size();
  if (size < kLargeCopy) return PyBytes_FromStringAndSize(buffer.data(), static_cast<Py_ssize_t>(size));
  Ref out = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
  if (!out) return nullptr;
  char* dst = PyBytes_AsString(out.get());
  if (dst == nullptr) return nullptr;
  {
    detail::ReleasedLock unlocked;
    std::memcpy(dst, buffer.data(), size);
  }
  return out.release();
}

void release_later_from_any_thread(PyObject* obj) {
  guard_releases_across_fork();
  release_later(obj);
}

std::optional<Bytes> extract_bytes_like(PyObject* data) {
  if (PyUnicode_Check(data)) {
    PyErr_SetString(PyExc_TypeError, kStrRefused);
    return std::nullopt;
  }
  release_waiting(nullptr);
  if (PyBytes_Check(data)) {
    char* p = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(data, &p, &n) != 0) return std::nullopt;
    if (static_cast<std::size_t>(n) >= kReferenced) return view_of(data, p, n);
    return copy_contents(p, n, /*immutable=*/true);
  }
  if (PyByteArray_Check(data)) {
    Py_ssize_t n = PyByteArray_Size(data);
    if (n == 0) return Bytes{};
    return copy_contents(PyByteArray_AsString(data), n, /*immutable=*/false);
  }
  if (!PySequence_Check(data)) return not_bytes_like();
  if (auto fast = copy_byte_buffer(data)) return fast;
  return copy_elements(data);
}

}  // namespace zembrix_py
