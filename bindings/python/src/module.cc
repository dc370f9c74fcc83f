/*
 * Defines the `_zembrix` extension module for multi-phase initialisation, whose single
 * `Py_mod_exec` slot fills a module object CPython has already created. The slot runs
 * `exec_module` inside `guard`. `exec_module` first stores runtime settings read from the
 * environment and installs the finalize hook. It then adds `__version__`, the `exceptions`
 * submodule, each class of `kClasses` and finally the `enable_tracing` function. Every attribute
 * goes through `add_to_module`, which also appends the name to `__all__`, so the registration
 * order here is the order of `__all__`.
 */
#include "module.h"

#include <array>

#include "async_fs.h"
#include "config_class.h"
#include "enums.h"
#include "errors.h"
#include "file_reader_class.h"
#include "file_writer_class.h"
#include "worker_client_class.h"
#include "options.h"
#include "runtime.h"
#include "status.h"
#include "status_list.h"
#include "sync_fs.h"
#include "tracing.h"
#include "version.h"

namespace zembrix_py {
namespace {

// The classes of the module in the order they are registered (and listed in `__all__`).
TypeCell* const kClasses[] = {
    &config_cell,
    &write_type_cell,
    &read_type_cell,
    &uri_status_cell,
    &uri_status_list_cell,
    &uri_status_list_iter_cell,
    &open_file_options_cell,
    &create_file_options_cell,
    &delete_options_cell,
    &async_zembrix_cell,
    &zembrix_cell,
    &async_file_reader_cell,
    &async_file_writer_cell,
    &file_reader_cell,
    &file_writer_cell,
    &async_worker_client_cell,
    &worker_client_cell,
};

// Builds a separate `exceptions` module holding each exception class by its name. The parent
// module then gets it as an attribute named `exceptions`, which is also listed in `__all__`. The
// local `Ref` may drop its reference at return because setting the attribute takes its own.
bool add_exceptions(PyObject* module) {
  Ref sub = Ref::steal(PyModule_New("exceptions"));
  if (!sub) return false;
  for (int i = 0; i < kExceptionClassCount; ++i) {
    // The cast assumes the `ExceptionClass` values run without gaps from 0 up to
    // `kExceptionClassCount - 1`.
    auto cls = static_cast<ExceptionClass>(i);
    PyObject* type = exception_class(cls);
    if (type == nullptr || !add_to_module(sub.get(), exception_class_name(cls), type)) return false;
  }
  // PyModule_New gives the submodule a `__doc__` of None; it has no doc string.
  return add_to_module(module, "exceptions", sub.get());
}

// Follows the `Py_mod_exec` contract: 0 on success, or -1 with a Python error set. A failure
// partway through leaves the attributes already added in place.
int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "expected a module object");
    return -1;
  }
  // Settings come from the environment each time a module object is executed, before any class or
  // function is exposed.
  store_runtime_settings(runtime_settings_from_env());
  if (!install_finalize_hook()) return -1;

  Ref version = Ref::steal(py_str(zembrix_sdk::kVersion));
  if (!version || !add_to_module(module, "__version__", version.get())) return -1;
  if (!add_exceptions(module)) return -1;
  for (TypeCell* cell : kClasses) {
    PyTypeObject* type = cell->get();
    if (type == nullptr || !add_to_module(module, cell->class_name(), reinterpret_cast<PyObject*>(type))) {
      return -1;
    }
  }
  // `PyCFunction_NewEx` receives the module as `self` and the module's name as `__module__`, so
  // `enable_tracing` is bound to this module object.
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  Ref tracing = Ref::steal(PyCFunction_NewEx(&enable_tracing_def, module, module_name.get()));
  if (!tracing) return -1;
  return add_to_module(module, enable_tracing_def.ml_name, tracing.get()) ? 0 : -1;
}

// The slot is `noexcept`, so `exec_module` runs under `guard` with -1 as the fallback result.
int exec_slot(PyObject* module) noexcept {
  return guard<int>(-1, [&] { return exec_module(module); });
}

// The table ends in the `{0, nullptr}` sentinel CPython requires; the exec slot is what makes
// initialisation multi-phase.
PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_slot)},
    {0, nullptr},
};

// `m_size` 0 means no per-module state. The method table is null, so `enable_tracing` is attached
// in `exec_module` instead.
PyModuleDef g_def = {
    PyModuleDef_HEAD_INIT,
    "_zembrix",
    "`_zembrix` Python extension module.\n\n"
    "Long-running I/O never holds the interpreter lock: blocking calls release it while they wait,\n"
    "and the streaming code releases it around every blocking operation, so other Python threads\n"
    "keep running.",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyModuleDef* module_def() { return &g_def; }

// Looks up `warn` anew on every call and borrows `category`. On success it returns the new
// reference from the call, which is None for `warnings.warn`.
PyObject* py_warn(PyObject* warnings, std::string_view message, PyObject* category, long stacklevel) {
  Ref warn = Ref::steal(PyObject_GetAttrString(warnings, "warn"));
  if (!warn) return nullptr;
  Ref text = Ref::steal(py_str(message));
  Ref level = Ref::steal(PyLong_FromLong(stacklevel));
  // Both conversions are checked together, so a failure of either one returns nullptr with that
  // conversion's error set.
  if (!text || !level) return nullptr;
  return PyObject_CallFunctionObjArgs(warn.get(), text.get(), category, level.get(), nullptr);
}

// A missing `__all__` is replaced by a new empty list, while any other lookup error is passed on.
// A non-list `__all__` raises a TypeError-style refusal. Names are not de-duplicated, so
// registering a name twice lists it twice.
bool add_to_module(PyObject* module, const char* name, PyObject* value) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) != 0) return false;
  } else if (!PyList_Check(all.get())) {
    return raise_not_instance(all.get(), "list");
  }
  Ref name_obj = Ref::steal(py_str(name));
  // The name is appended before the attribute is set, so if `PyObject_SetAttrString` fails the
  // name stays in `__all__`.
  if (!name_obj || PyList_Append(all.get(), name_obj.get()) != 0) return false;
  return PyObject_SetAttrString(module, name, value) == 0;
}

}  // namespace zembrix_py
