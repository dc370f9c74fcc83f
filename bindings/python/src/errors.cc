/*
 * Maps SDK errors to the classes of `zembrix.exceptions` and raises them. `class_for` picks a
 * class from an error kind, and `sdk_error_to_py` pairs it with the error's display text as a
 * `PendingError`; neither touches Python. `exception_class` creates each class on first use,
 * making the base `ZembrixError` before any other class, and `raise` turns a `PendingError` into
 * the live Python error.
 */
#include "errors.h"

#include <array>
#include <atomic>

namespace zembrix_py {
namespace {

using Kind = zembrix_sdk::SdkError::Kind;

// Indexed by the numeric value of `ExceptionClass`, so the order here must match the enum exactly:
// entry 1 is "NotFound" because `NotFound` is the enum's second member.
constexpr std::array<const char*, kExceptionClassCount> kNames = {
    "ZembrixError",      "NotFound",          "AlreadyExists", "PermissionDenied",     "InvalidArgument",
    "FileIncomplete",    "DirectoryNotEmpty", "IsADirectory",  "AuthenticationFailed", "NoWorkerAvailable",
    "MasterUnavailable", "RpcError",          "IoError",       "ConfigError",
};

// One slot per class, each null until its class is first created by `exception_class`.
std::array<std::atomic<PyObject*>, kExceptionClassCount> g_classes{};

// Several kinds share a class: Grpc and Transport both become RpcError, InvalidPath becomes
// InvalidArgument, and ResourceExhausted becomes IoError.
ExceptionClass class_for(Kind kind) {
  switch (kind) {
    case Kind::Grpc:
    case Kind::Transport:
      return ExceptionClass::RpcError;
    case Kind::NotFound:
      return ExceptionClass::NotFound;
    case Kind::AlreadyExists:
      return ExceptionClass::AlreadyExists;
    case Kind::PermissionDenied:
      return ExceptionClass::PermissionDenied;
    case Kind::InvalidArgument:
    case Kind::InvalidPath:
      return ExceptionClass::InvalidArgument;
    case Kind::BlockIo:
    case Kind::ResourceExhausted:
      return ExceptionClass::IoError;
    case Kind::NoWorkerAvailable:
      return ExceptionClass::NoWorkerAvailable;
    case Kind::MasterUnavailable:
      return ExceptionClass::MasterUnavailable;
    case Kind::Config:
      return ExceptionClass::ConfigError;
    case Kind::FileIncomplete:
      return ExceptionClass::FileIncomplete;
    case Kind::DirectoryNotEmpty:
      return ExceptionClass::DirectoryNotEmpty;
    case Kind::IsADirectory:
      return ExceptionClass::IsADirectory;
    case Kind::AuthenticationFailed:
      return ExceptionClass::AuthenticationFailed;
    case Kind::MissingField:
    case Kind::Internal:
      return ExceptionClass::ZembrixError;
  }
  // Reached only for a kind value outside the enumerators; it falls back to the base class.
  return ExceptionClass::ZembrixError;
}

}  // namespace

const char* exception_class_name(ExceptionClass cls) { return kNames[static_cast<std::size_t>(cls)]; }

// `ZembrixError` derives from the built-in `Exception`, and every other class derives from
// `ZembrixError`. Asking first for `NotFound` therefore creates `ZembrixError` too, through the
// recursive call.
PyObject* exception_class(ExceptionClass cls) {
  auto& cell = g_classes[static_cast<std::size_t>(cls)];
  PyObject* existing = cell.load(std::memory_order_acquire);
  if (existing != nullptr) return existing;
  PyObject* base = PyExc_Exception;
  if (cls != ExceptionClass::ZembrixError) {
    base = exception_class(ExceptionClass::ZembrixError);
    if (base == nullptr) return nullptr;
  }
  // The dotted name gives `__module__` "zembrix.exceptions" and `__name__` the short name; the
  // names are literals without NUL bytes.
  std::string dotted = std::string("zembrix.exceptions.") + exception_class_name(cls);
  PyObject* made = PyErr_NewException(dotted.c_str(), base, nullptr);
  if (made == nullptr) {
    // Sets an error when the interpreter returned null without one, so callers can always rely on
    // an error being set whenever this returns nullptr.
    if (!PyErr_Occurred()) internal_fault("Failed to initialize new exception type.");
    return nullptr;
  }
  return publish_once(cell, made);
}

PendingError sdk_error_to_py(zembrix_sdk::SdkError error) {
  return PendingError::of(class_for(error.kind()), error.to_string());
}

// Returns nullptr either way: after a failed class creation, or after raising.
PyObject* raise(ExceptionClass cls, std::string_view message) {
  PyObject* type = exception_class(cls);
  if (type == nullptr) return nullptr;
  return raise(type, message);
}

PyObject* raise(const PendingError& error) {
  using B = PendingError::Builtin;
  switch (error.builtin) {
    case B::None:
      return raise(error.cls, error.message);
    case B::RuntimeError:
      return raise(PyExc_RuntimeError, error.message);
    case B::ValueError:
      return raise(PyExc_ValueError, error.message);
    case B::TypeError:
      return raise(PyExc_TypeError, error.message);
    case B::IndexError:
      return raise(PyExc_IndexError, error.message);
    // The internal-fault exception is raised through its own helper, not as a class of this
    // module.
    case B::InternalFault:
      raise_internal_fault(error.message);
      return nullptr;
  }
  return nullptr;
}

}  // namespace zembrix_py
