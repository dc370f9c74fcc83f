#pragma once

// The option classes `DeleteOptions`, `OpenFileOptions` and `CreateFileOptions`: immutable
// bundles of keyword arguments. Only `DeleteOptions` is taken by a method.

#include <cstdint>
#include <optional>

#include "glue.h"

namespace zembrix_py {

extern TypeCell delete_options_cell;
extern TypeCell open_file_options_cell;
extern TypeCell create_file_options_cell;

struct DeleteFlags {
  bool recursive = false;
  bool unchecked = true;
  bool zembrix_only = false;
};

// The parameter conversion of `delete_with_options(path, options)`: the object must be a
// `DeleteOptions` (None included is refused); its flags are copied. Returns false with the
// TypeError and the note naming `name` set.
bool extract_delete_options_arg(PyObject* obj, const char* name, DeleteFlags& out);

}  // namespace zembrix_py
