/*
 * Exposes `py_warn` to Python as `f` through a no-argument C function and checks it from a Python
 * snippet. Under an `always` filter the warning must be recorded with its category, its message
 * and the line two frames up. Under an `error` filter the same call must raise the
 * `DeprecationWarning`.
 */
#include "module.h"

#include <gtest/gtest.h>

#include "python_testing.h"

namespace zembrix_py {
namespace {

// Returns None from `warnings.warn`, or nullptr so that a warning turned into an error propagates
// out of `f`.
PyObject* warn_deprecated(PyObject*, PyObject*) {
  Ref warnings = Ref::steal(PyImport_ImportModule("warnings"));
  if (!warnings) return nullptr;
  return py_warn(warnings.get(), "connect_simple is deprecated", PyExc_DeprecationWarning, 2);
}
// `METH_NOARGS` means the second argument is always null; the entry has no doc string.
PyMethodDef g_warn_def = {"warn_deprecated", warn_deprecated, METH_NOARGS, nullptr};

TEST(PyWarnTest, WarnsWithCategoryAndStackLevelOrRaisesWhenWarningsAreErrors) {
  ASSERT_TRUE(testing::run_python(R"py(
import warnings
def caller():
    return f()
with warnings.catch_warnings(record=True) as seen:
    warnings.simplefilter("always")
    assert caller() is None  # level 1 is the frame calling f, level 2 this one
assert len(seen) == 1
w = seen[0]
assert w.category is DeprecationWarning and str(w.message) == "connect_simple is deprecated"
assert w.lineno == 7, w.lineno
with warnings.catch_warnings():
    warnings.simplefilter("error")
    try:
        f()
    except DeprecationWarning:
        pass
    else:
        raise AssertionError("an error filter makes the warning raise")
)py",
                                  {{"f", PyCFunction_New(&g_warn_def, nullptr)}}));
}

}  // namespace
}  // namespace zembrix_py
