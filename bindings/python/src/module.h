#pragma once

#include "glue.h"

namespace zembrix_py {

// The definition of `zembrix._zembrix` (multi-phase initialisation, one execution slot).
PyModuleDef* module_def();

// Appends `name` to the module's `__all__` (creating the list when missing) and sets the
// attribute. Steals nothing: `value` is borrowed. Returns false with an error set.
bool add_to_module(PyObject* module, const char* name, PyObject* value);

}  // namespace zembrix_py
