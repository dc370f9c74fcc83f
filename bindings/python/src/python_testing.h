#pragma once

// Helpers of the binding's C++ tests: run Python code against objects made in C++.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "glue.h"

namespace zembrix_py::testing {

// Runs `code` with `names` bound in a fresh namespace (references are stolen). Returns the
// namespace, or a null Ref after printing the Python error (so the test output shows the
// failing assertion of the snippet).
inline Ref run_python(const char* code, std::initializer_list<std::pair<const char*, PyObject*>> names = {}) {
  Ref globals = Ref::steal(PyDict_New());
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  for (const auto& [name, obj] : names) {
    Ref owned = Ref::steal(obj);
    PyDict_SetItemString(globals.get(), name, owned.get());
  }
  Ref compiled = Ref::steal(Py_CompileString(code, "<test>", Py_file_input));
  Ref result = compiled ? Ref::steal(PyEval_EvalCode(compiled.get(), globals.get(), globals.get())) : Ref();
  if (!result) {
    PyErr_Print();
    return Ref();
  }
  return globals;
}

}  // namespace zembrix_py::testing
