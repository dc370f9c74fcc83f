#pragma once

// The exception classes of `zembrix.exceptions` and the one conversion of an `SdkError` into a
// Python error.
//
// A converted error is a `PendingError`: a plain value naming the class to raise and the
// message. It holds no Python object, so it can be made on any thread (the runtime's workers,
// a thread that released the interpreter lock) and carried across the bridges; the exception
// object is made only when the error is raised with the interpreter lock held.

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"
#include "glue.h"

namespace zembrix_py {

// The module's exception classes, in the order of `zembrix.exceptions.__all__`.
enum class ExceptionClass : std::uint8_t {
  ZembrixError,
  NotFound,
  AlreadyExists,
  PermissionDenied,
  InvalidArgument,
  FileIncomplete,
  DirectoryNotEmpty,
  IsADirectory,
  AuthenticationFailed,
  NoWorkerAvailable,
  MasterUnavailable,
  RpcError,
  IoError,
  ConfigError,
};
inline constexpr int kExceptionClassCount = 14;

// The short name of a class ("NotFound").
const char* exception_class_name(ExceptionClass cls);

// The class object (borrowed), created on first use; nullptr with the interpreter's error set
// when the interpreter refuses to create it.
PyObject* exception_class(ExceptionClass cls);

// A Python error to raise later. Besides the module's classes it may name a built-in class (the
// binding layer's own errors) or the internal-fault exception.
struct PendingError {
  enum class Builtin : std::uint8_t { None, RuntimeError, ValueError, TypeError, IndexError, InternalFault };
  ExceptionClass cls = ExceptionClass::ZembrixError;
  Builtin builtin = Builtin::None;  // when not None it takes the place of `cls`
  std::string message;

  static PendingError of(ExceptionClass cls, std::string message) {
    return {cls, Builtin::None, std::move(message)};
  }
  static PendingError runtime_error(std::string message) {
    return {ExceptionClass::ZembrixError, Builtin::RuntimeError, std::move(message)};
  }
  static PendingError value_error(std::string message) {
    return {ExceptionClass::ZembrixError, Builtin::ValueError, std::move(message)};
  }
  static PendingError internal(std::string message) {
    return {ExceptionClass::ZembrixError, Builtin::InternalFault, std::move(message)};
  }
};

// The one conversion of an SDK error: the class chosen by the kind, the display text as the
// message. Needs no interpreter lock; consumes the error.
PendingError sdk_error_to_py(zembrix_sdk::SdkError error);

// Raises `error` into the interpreter (lock held). Always returns nullptr.
PyObject* raise(const PendingError& error);

// Raises `cls` with `message`. Always returns nullptr.
PyObject* raise(ExceptionClass cls, std::string_view message);

}  // namespace zembrix_py
