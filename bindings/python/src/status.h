#pragma once

// `URIStatus`: the read-only Python view of one path's metadata. An object owns one SDK
// `URIStatus` record and never changes; it needs no lock and keeps no borrow state.

#include "glue.h"
#include "uri_status.h"

namespace zembrix_py {

extern TypeCell uri_status_cell;

// A new `URIStatus` object owning `status` (moved in, nothing copied). Returns nullptr with
// the interpreter's error set when the object cannot be created.
PyObject* new_uri_status(zembrix_sdk::URIStatus&& status);

// The Python hash of a status: XXH3-64 of the path's bytes, one 0xFF byte and the modification
// time as 8 little-endian bytes, read as signed (-1 becomes -2). The same in every process.
Py_ssize_t uri_status_hash(const zembrix_sdk::URIStatus& status);

}  // namespace zembrix_py
