#pragma once

#include <string_view>

#include "glue.h"

namespace zembrix_py {

// The definition of `zembrix._zembrix` (multi-phase initialisation, one execution slot).
PyModuleDef* module_def();

// Appends `name` to the module's `__all__` (creating the list when missing) and sets the
// attribute. Steals nothing: `value` is borrowed. Returns false with an error set.
bool add_to_module(PyObject* module, const char* name, PyObject* value);

// Calls `warnings.warn(message, category, stacklevel)` on the given `warnings` module object.
// Returns the call's result, or nullptr with the raised exception set (for example when
// warnings are configured to be errors), which the caller propagates.
PyObject* py_warn(PyObject* warnings, std::string_view message, PyObject* category, long stacklevel);

}  // namespace zembrix_py
