#pragma once

// The binding layer shared by every Python class of `zembrix._zembrix`: owned references,
// entry points with their fault barrier, argument binding and conversion, borrow guards, object
// creation and lazily built type objects. Everything here is written against the stable C API
// (the build defines Py_LIMITED_API), so the extension loads into any CPython >= 3.11.
//
// Conventions of a body (the code behind an entry point):
//  - it runs with the interpreter lock held;
//  - it returns a new reference, or nullptr with a Python exception set;
//  - a failure that is not a Python error (a broken invariant) throws `InternalFault`, which
//    the entry point's guard turns into the internal-fault exception. No C++ exception ever
//    leaves an entry point: `std::bad_alloc` becomes `MemoryError`, anything else the
//    internal-fault exception.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zembrix_py {

inline constexpr const char* kModuleName = "zembrix._zembrix";

// An owned (strong) reference. Null means "no object" and usually "a Python error is set".
class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* o) { return Ref(o); }
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* o) : p_(o) {}
  PyObject* p_ = nullptr;
};

// A failure that is not a Python error. Thrown inside a body, caught by the entry point's guard.
struct InternalFault {
  std::string text;
};
[[noreturn]] void internal_fault(std::string text);

// Raises the internal-fault exception (derived from BaseException, so `except Exception`
// does not swallow it) with `text`, or a generic text when it is empty.
void raise_internal_fault(std::string_view text);
// The internal-fault exception class (borrowed reference), created on first use.
PyObject* internal_fault_class();

// ---------------------------------------------------------------------------------------------
// Entry points

namespace detail {
void fault_to_python(std::exception_ptr e) noexcept;
}

// Runs `body` behind the fault barrier; `failure` is the entry point kind's failure value.
template <typename R, typename F>
R guard(R failure, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    detail::fault_to_python(std::current_exception());
    return failure;
  }
}

// Entry-point adapters. `Body` is a plain function with the signature in the comment.
// PyObject* Body(PyObject* self, PyObject* args, PyObject* kwargs)
template <auto Body>
PyObject* call_kw(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return guard<PyObject*>(nullptr, [&] { return Body(self, args, kwargs); });
}
// PyObject* Body(PyTypeObject* type, PyObject* args, PyObject* kwargs)
template <auto Body>
PyObject* new_slot(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guard<PyObject*>(nullptr, [&] { return Body(type, args, kwargs); });
}
// PyObject* Body(PyObject* self)   (methods without parameters, __repr__, __str__, __int__...)
template <auto Body>
PyObject* call_noargs(PyObject* self, PyObject* /*unused*/) noexcept {
  return guard<PyObject*>(nullptr, [&] { return Body(self); });
}
template <auto Body>
PyObject* unary_slot(PyObject* self) noexcept {
  return guard<PyObject*>(nullptr, [&] { return Body(self); });
}
// PyObject* Body(PyObject* self)
template <auto Body>
PyObject* getter(PyObject* self, void* /*closure*/) noexcept {
  return guard<PyObject*>(nullptr, [&] { return Body(self); });
}
// Py_ssize_t Body(PyObject* self)   (__len__, __hash__; -1 means "error set")
template <auto Body>
Py_ssize_t size_slot(PyObject* self) noexcept {
  return guard<Py_ssize_t>(-1, [&] { return Body(self); });
}
// int Body(PyObject* self)   (__bool__; -1 means "error set")
template <auto Body>
int inquiry_slot(PyObject* self) noexcept {
  return guard<int>(-1, [&] { return Body(self); });
}
// PyObject* Body(PyObject* self, PyObject* other, int op)
template <auto Body>
PyObject* compare_slot(PyObject* self, PyObject* other, int op) noexcept {
  return guard<PyObject*>(nullptr, [&] { return Body(self, other, op); });
}
// PyObject* Body(PyObject* self, PyObject* key)
template <auto Body>
PyObject* binary_slot(PyObject* self, PyObject* key) noexcept {
  return guard<PyObject*>(nullptr, [&] { return Body(self, key); });
}

// A method-table entry point of any calling convention as the table's function type.
template <typename F>
PyCFunction as_cfunction(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Publishes `made` (a new reference) in a process-wide cell unless another thread filled it
// first; returns the object the cell holds, which keeps its reference for the life of the
// process.
PyObject* publish_once(std::atomic<PyObject*>& cell, PyObject* made);

// The exception class of dotted `name`, derived from `base`, made on first use and kept in
// `cell` for the life of the process; nullptr with the error set when it cannot be made.
PyObject* exception_class_once(std::atomic<PyObject*>& cell, const char* name, const char* doc,
                               PyObject* base);

// A hash that Python may use: -1 is reserved for "error", so it becomes -2.
inline Py_ssize_t python_hash(std::int64_t h) { return h == -1 ? -2 : static_cast<Py_ssize_t>(h); }

// ---------------------------------------------------------------------------------------------
// Argument binding

// What a function accepts. Defaults of optional parameters are applied by the body: an absent
// optional argument is bound as nullptr.
struct ArgSpec {
  // "Config.__new__", "WriteType.from_str", "enable_tracing": the name in binding errors.
  const char* function;
  std::span<const char* const> positional;    // positional-or-keyword parameters
  std::size_t required;                       // leading run of required positional parameters
  std::span<const char* const> keyword_only;  // keyword-only parameters, all optional
};

// Binds `args`/`kwargs` to the parameters of `spec`: `out` receives one borrowed object (or
// nullptr when absent) per parameter, positional ones first, then keyword-only ones. On a
// binding error raises the interpreter-style TypeError and returns false.
bool bind_args(const ArgSpec& spec, PyObject* args, PyObject* kwargs, std::span<PyObject*> out);

template <std::size_t N>
struct BoundArgs {
  std::array<PyObject*, N> slots{};
  PyObject* operator[](std::size_t i) const { return slots[i]; }
};

// Binds the arguments of a function with N parameters in all.
template <std::size_t N>
std::optional<BoundArgs<N>> bind(const ArgSpec& spec, PyObject* args, PyObject* kwargs) {
  BoundArgs<N> b;
  if (!bind_args(spec, args, kwargs, b.slots)) return std::nullopt;
  return b;
}

// ---------------------------------------------------------------------------------------------
// Argument conversion. Each `convert` returns false with the conversion's exception set and
// the note "while processing '{name}'" added to it.

// Adds the note "while processing '{name}'" to the pending exception (when the interpreter's
// exceptions support notes). Always returns false, for `return noted(name);`.
bool noted(const char* name);

// Raises TypeError "'{type}' object is not an instance of '{target}'" ("'None' is not an
// instance of '{target}'" for None). Returns false.
bool raise_not_instance(PyObject* obj, std::string_view target);

// The `__name__` of an object's type ("int", "Config").
std::string type_name(PyObject* obj);

// Conversions without a note (used by slots that take no named argument, and by the
// `convert` functions below).
bool to_text(PyObject* obj, std::string& out);
bool to_bool(PyObject* obj, bool& out);
bool to_i64(PyObject* obj, std::int64_t& out);
bool to_u64(PyObject* obj, std::uint64_t& out);
bool to_i32(PyObject* obj, std::int32_t& out);
bool to_text_list(PyObject* obj, std::vector<std::string>& out);

bool convert(PyObject* obj, const char* name, std::string& out);
bool convert(PyObject* obj, const char* name, bool& out);
bool convert(PyObject* obj, const char* name, std::int64_t& out);
bool convert(PyObject* obj, const char* name, std::uint64_t& out);
bool convert(PyObject* obj, const char* name, std::int32_t& out);
bool convert(PyObject* obj, const char* name, std::vector<std::string>& out);

// Optional X: absent (nullptr) and None give nullopt.
template <typename T>
bool convert(PyObject* obj, const char* name, std::optional<T>& out) {
  if (obj == nullptr || obj == Py_None) {
    out.reset();
    return true;
  }
  T v{};
  if (!convert(obj, name, v)) return false;
  out = std::move(v);
  return true;
}

// An absent argument keeps `out` (the signature's default); a present one is converted.
template <typename T>
bool convert_or_default(PyObject* obj, const char* name, T& out) {
  return obj == nullptr || convert(obj, name, out);
}

// ---------------------------------------------------------------------------------------------
// Python values from C++ values (new references; nullptr with MemoryError on failure).

PyObject* py_str(std::string_view s);  // UTF-8, invalid sequences replaced
PyObject* py_bool(bool b);
PyObject* py_int(std::int64_t v);
PyObject* py_uint(std::uint64_t v);
PyObject* py_none();
PyObject* py_not_implemented();

// A new list with one element per item, made by `make` (a new reference or nullptr).
template <typename T, typename F>
PyObject* py_list(const std::vector<T>& items, F&& make) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* item = make(items[i]);
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals `item`
  }
  return list.release();
}

// Raises `type` (a borrowed exception class) with `message`. Returns nullptr.
PyObject* raise(PyObject* type, std::string_view message);

// `text` in double quotes with escapes: \" \\ \t \n \r \0, and \u{hex} for other control and
// non-printable characters and combining marks. Never spans lines.
std::string quote_repr(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Instances and type objects

// The instance layout of every class: the object header, the weak-reference list (registered
// only for the classes that accept weak references), the borrow counter (used by the classes
// that have one) and the class state. The list comes first so that its offset is fixed.
template <typename State>
struct Instance {
  PyObject_HEAD PyObject* weaklist;
  // 0 free, n > 0 shared borrows in progress, -1 one exclusive borrow in progress.
  std::atomic<std::intptr_t> borrow;
  State state;
};

template <typename State>
Instance<State>* instance(PyObject* obj) {
  return reinterpret_cast<Instance<State>*>(obj);
}
template <typename State>
State& state_of(PyObject* obj) {
  return instance<State>(obj)->state;
}

// Offset of the weak-reference list, for the `__weaklistoffset__` member.
inline constexpr Py_ssize_t kWeaklistOffset = sizeof(PyObject);

// The member table that makes a class accept weak references (`Py_tp_members`). Only the two
// clients use it; every other class refuses weak references.
PyMemberDef* weakref_members();

// Creates an instance of `type` holding `state` (moved in). On failure returns nullptr with
// the interpreter's error set, and `state` is dropped.
template <typename State>
PyObject* create_instance(PyTypeObject* type, State&& state) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* obj = alloc(type, 0);
  if (obj == nullptr) return nullptr;
  auto* inst = instance<State>(obj);
  new (&inst->state) State(std::move(state));
  new (&inst->borrow) std::atomic<std::intptr_t>(0);
  inst->weaklist = nullptr;
  return obj;
}

// The `Py_tp_dealloc` of a class with state `State`.
template <typename State>
void dealloc_instance(PyObject* obj) noexcept {
  PyTypeObject* type = Py_TYPE(obj);
  auto* inst = instance<State>(obj);
  if (inst->weaklist != nullptr) PyObject_ClearWeakRefs(obj);
  inst->state.~State();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(obj);
  Py_DECREF(type);
}

// A shared borrow of an object with a borrow counter; fails with RuntimeError "Already mutably
// borrowed" while an exclusive borrow is held. Released by the destructor.
class SharedBorrow {
 public:
  static std::optional<SharedBorrow> take(std::atomic<std::intptr_t>& counter);
  SharedBorrow(SharedBorrow&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
  SharedBorrow(const SharedBorrow&) = delete;
  ~SharedBorrow() {
    if (c_ != nullptr) c_->fetch_sub(1, std::memory_order_release);
  }

 private:
  explicit SharedBorrow(std::atomic<std::intptr_t>* c) : c_(c) {}
  std::atomic<std::intptr_t>* c_;
};

// The exclusive borrow; fails with RuntimeError "Already borrowed" while any borrow is held.
class ExclusiveBorrow {
 public:
  static std::optional<ExclusiveBorrow> take(std::atomic<std::intptr_t>& counter);
  ExclusiveBorrow(ExclusiveBorrow&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ~ExclusiveBorrow() {
    if (c_ != nullptr) c_->store(0, std::memory_order_release);
  }

 private:
  explicit ExclusiveBorrow(std::atomic<std::intptr_t>* c) : c_(c) {}
  std::atomic<std::intptr_t>* c_;
};

// One class's type object, built from its PyType_Spec on first access and then kept for the
// life of the process. `prepare` (optional) runs once on the new type before it is published,
// e.g. to add enumeration members as class attributes; it returns false with an error set.
class TypeCell {
 public:
  using Prepare = bool (*)(PyTypeObject*);
  TypeCell(PyType_Spec* spec, const char* class_name, Prepare prepare = nullptr)
      : spec_(spec), class_name_(class_name), prepare_(prepare) {}

  // The type object (borrowed), or nullptr with the interpreter's error set.
  PyTypeObject* get();
  // The type object; a failure is an internal fault "failed to create type object for `X`".
  PyTypeObject* require();
  const char* class_name() const { return class_name_; }

 private:
  PyType_Spec* spec_;
  const char* class_name_;
  Prepare prepare_;
  std::atomic<PyTypeObject*> type_{nullptr};
};

// True when `obj` is an instance of the class of `cell` (or of a subclass).
bool is_instance(PyObject* obj, TypeCell& cell);

// Converts an argument that must be an instance of the class of `cell`: returns the object
// (borrowed) or nullptr with the TypeError "'{type}' object is not an instance of '{class}'"
// and the note for `name`.
PyObject* expect_instance(PyObject* obj, const char* name, TypeCell& cell);

}  // namespace zembrix_py
