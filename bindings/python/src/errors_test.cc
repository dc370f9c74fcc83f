/*
 * Tests that every SDK error kind maps to its exception class with the error's display text as the
 * message. It also checks that raising builds an exception of exactly that class, with the text as
 * its only argument. Finally it checks that the internal-fault class derives only from
 * `BaseException`, and that `guard` turns C++ exceptions into Python errors while returning the
 * fallback value.
 */
#include "errors.h"

#include <gtest/gtest.h>

#include <vector>

namespace zembrix_py {
namespace {

using zembrix_sdk::RpcStatus;
using zembrix_sdk::SdkError;
using zembrix_sdk::StatusCode;
using zembrix_sdk::TransportError;
using Kind = SdkError::Kind;
using C = ExceptionClass;

// An empty `text` means the message is compared only with `to_string()`, used where the text
// carries a variable payload (the gRPC and transport cases).
struct KindCase {
  SdkError error;
  ExceptionClass cls;
  std::string text;
};

std::vector<KindCase> kind_cases() {
  return {
      {SdkError::grpc("boom", RpcStatus{StatusCode::Unavailable, "down", std::nullopt}), C::RpcError, ""},
      {SdkError::transport(TransportError{TransportError::Kind::Connection, "refused"}), C::RpcError, ""},
      {SdkError(Kind::NotFound, "/a"), C::NotFound, "not found: /a"},
      {SdkError(Kind::AlreadyExists, "/a"), C::AlreadyExists, "already exists: /a"},
      {SdkError(Kind::PermissionDenied, "/a"), C::PermissionDenied, "permission denied: /a"},
      {SdkError(Kind::InvalidArgument, "x"), C::InvalidArgument, "invalid argument: x"},
      {SdkError(Kind::MissingField, "f"), C::ZembrixError, "missing field in response: f"},
      {SdkError(Kind::BlockIo, "b"), C::IoError, "block IO error: b"},
      {SdkError(Kind::NoWorkerAvailable, "w"), C::NoWorkerAvailable, "no worker available: w"},
      {SdkError(Kind::ResourceExhausted, "r"), C::IoError, "resource exhausted: r"},
      {SdkError(Kind::MasterUnavailable, "m"), C::MasterUnavailable, "master unavailable: m"},
      {SdkError(Kind::Config, "c"), C::ConfigError, "config error: c"},
      {SdkError::internal("i", "hidden source"), C::ZembrixError, "internal error: i"},
      {SdkError(Kind::FileIncomplete, "/f"), C::FileIncomplete, "file is incomplete: /f"},
      {SdkError(Kind::DirectoryNotEmpty, "/d"), C::DirectoryNotEmpty, "directory is not empty: /d"},
      {SdkError(Kind::IsADirectory, "/d"), C::IsADirectory, "path is a directory: /d"},
      {SdkError(Kind::InvalidPath, "p"), C::InvalidArgument, "invalid path: p"},
      {SdkError(Kind::AuthenticationFailed, "u"), C::AuthenticationFailed, "authentication failed: u"},
  };
}

// The case count must equal `SdkError::kKindCount`, so adding a kind without adding a case here
// fails this test.
TEST(SdkErrorToPyTest, EveryKindHasItsClassAndDisplayText) {
  auto cases = kind_cases();
  ASSERT_EQ(cases.size(), static_cast<std::size_t>(SdkError::kKindCount));
  for (auto& c : cases) {
    // The display text and kind are read before `sdk_error_to_py` consumes the error through the
    // move.
    const std::string display = c.error.to_string();
    const Kind kind = c.error.kind();
    PendingError p = sdk_error_to_py(std::move(c.error));
    EXPECT_EQ(p.builtin, PendingError::Builtin::None);
    EXPECT_EQ(p.cls, c.cls) << static_cast<int>(kind);
    EXPECT_EQ(p.message, display);
    if (!c.text.empty()) {
      EXPECT_EQ(p.message, c.text);
    }
  }
}

TEST(SdkErrorToPyTest, GrpcAndTransportTextsCarryTheirPayload) {
  PendingError g =
      sdk_error_to_py(SdkError::grpc("boom", RpcStatus{StatusCode::Unavailable, "down", std::nullopt}));
  // A gRPC error's text continues after the em dash with the status details, so only the prefix is
  // checked.
  EXPECT_TRUE(g.message.starts_with("gRPC error: boom \u2014 ")) << g.message;
  PendingError t =
      sdk_error_to_py(SdkError::transport(TransportError{TransportError::Kind::Connection, "x"}));
  EXPECT_TRUE(t.message.starts_with("gRPC transport error: ")) << t.message;
}

// Raising makes the exception object: the exact class, one argument (the text), no cause.
TEST(SdkErrorToPyTest, RaisedExceptionHasExactClassAndText) {
  // Each pass raises an error and then fetches it, leaving no error set for the next case.
  for (auto& c : kind_cases()) {
    PendingError p = sdk_error_to_py(std::move(c.error));
    EXPECT_EQ(raise(p), nullptr);
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    // Normalizing turns a lazily stored error into an actual exception instance, so its exact type
    // and `args` can be inspected.
    PyErr_NormalizeException(&type, &value, &tb);
    Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
    ASSERT_TRUE(v);
    EXPECT_EQ(reinterpret_cast<PyObject*>(Py_TYPE(v.get())), exception_class(p.cls));
    Ref args = Ref::steal(PyObject_GetAttrString(v.get(), "args"));
    ASSERT_EQ(PyTuple_Size(args.get()), 1);
    std::string text;
    ASSERT_TRUE(to_text(PyTuple_GetItem(args.get(), 0), text));
    EXPECT_EQ(text, p.message);
    // No cause should be chained: the SDK error's source must not appear as `__cause__`.
    Ref cause = Ref::steal(PyException_GetCause(v.get()));
    EXPECT_FALSE(cause);
    // Holds because each class derives from `ZembrixError`, which derives from `Exception`.
    EXPECT_EQ(PyObject_IsSubclass(exception_class(p.cls), PyExc_Exception), 1);
  }
}

// Because the class is not a subclass of `Exception`, an `except Exception` handler in Python code
// does not swallow an internal fault.
TEST(InternalFaultTest, DerivesFromBaseExceptionOnly) {
  PyObject* cls = internal_fault_class();
  ASSERT_NE(cls, nullptr);
  EXPECT_EQ(PyObject_IsSubclass(cls, PyExc_BaseException), 1);
  EXPECT_EQ(PyObject_IsSubclass(cls, PyExc_Exception), 0);
}

// No C++ exception leaves an entry point: bad_alloc becomes MemoryError, anything else the
// internal-fault exception with the fault's text.
TEST(InternalFaultTest, GuardConvertsCxxExceptions) {
  // The first argument is the value `guard` returns when the callable throws: nullptr here, then
  // -1 for the `Py_ssize_t` and `int` cases.
  EXPECT_EQ(guard<PyObject*>(nullptr, []() -> PyObject* { throw std::bad_alloc(); }), nullptr);
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_MemoryError));
  PyErr_Clear();
  // `internal_fault` throws, so the lambda never reaches a return.
  EXPECT_EQ(guard<Py_ssize_t>(-1, []() -> Py_ssize_t { internal_fault("broken invariant"); }), -1);
  EXPECT_TRUE(PyErr_ExceptionMatches(internal_fault_class()));
  PyErr_Clear();
  EXPECT_EQ(guard<int>(-1, []() -> int { throw std::runtime_error("odd"); }), -1);
  EXPECT_TRUE(PyErr_ExceptionMatches(internal_fault_class()));
  PyErr_Clear();
}

}  // namespace
}  // namespace zembrix_py
