/*
 * Exposes one SDK URIStatus record to Python as an immutable URIStatus type. Each property and
 * method reads the record held inside the instance and builds a fresh Python object on every
 * access, so changing a returned list or dict never reaches the record. Equality and hashing both
 * use only the path and the modification time, so equal objects hash alike and can share a set,
 * while ordering comparisons are refused. The type is built from status_spec through
 * uri_status_cell, and new_uri_status is the only way to make an instance, since calling the class
 * from Python is disallowed.
 */
#include "status.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "hash.h"

namespace zembrix_py {
namespace {

using zembrix_sdk::URIStatus;

// Every accessor reads through this, and it assumes self is an instance of this type; compare only
// passes the other operand here after checking it with is_instance.
const URIStatus& record(PyObject* self) { return state_of<URIStatus>(self); }

// These overloads are chosen by the C++ type of each plain field read through field below, so an
// integer field becomes a Python int, a bool field a Python bool and a string field a Python str.
PyObject* to_py(std::int64_t v) { return py_int(v); }
PyObject* to_py(std::int32_t v) { return py_int(v); }
PyObject* to_py(bool v) { return py_bool(v); }
PyObject* to_py(const std::string& v) { return py_str(v); }

// The getter of one plain field.
template <auto Field>
PyObject* field(PyObject* self) {
  // Field is a pointer to a URIStatus data member fixed at compile time, so each table entry below
  // gets its own getter with no lookup at run time.
  return to_py(record(self).*Field);
}

// A new list is built on every call, with each id converted by py_int.
PyObject* get_block_ids(PyObject* self) { return py_list(record(self).block_ids, py_int); }

// Builds a new dict mapping str keys to bytes values; each value keeps its full stored length, so
// a value holding NUL bytes survives intact.
PyObject* get_xattr(PyObject* self) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [key, value] : record(self).xattr) {
    Ref k = Ref::steal(py_str(key));
    Ref v = Ref::steal(PyBytes_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
    // If a conversion or insert fails, the Ref releases the partly built dict and nullptr is
    // returned with the failing call's error left in place.
    if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) != 0) return nullptr;
  }
  // Ownership passes to the caller so the Ref does not drop the dict.
  return dict.release();
}

PyObject* get_symlink(PyObject* self) {
  const auto& s = record(self).symlink;
  // An absent symlink gives None, while one that is present but empty gives the empty string.
  return s ? py_str(*s) : py_none();
}

// Readable means completed or a directory: a directory whose completed flag is false still counts,
// but a file still being written does not.
PyObject* is_readable(PyObject* self) { return py_bool(record(self).completed || record(self).folder); }
PyObject* is_completed(PyObject* self) { return py_bool(record(self).completed); }
PyObject* is_folder(PyObject* self) { return py_bool(record(self).folder); }
PyObject* is_persisted(PyObject* self) { return py_bool(record(self).persisted); }
PyObject* block_count(PyObject* self) { return py_uint(record(self).block_ids.size()); }

// Lowercase words, so the repr shows true and false rather than Python's True and False.
const char* word(bool b) { return b ? "true" : "false"; }

PyObject* status_repr(PyObject* self) {
  const auto& s = record(self);
  // The path and owner go through quote_repr, which escapes quotes, backslashes and control
  // characters so the repr always stays on one line.
  return py_str(fmt::format("URIStatus(path={}, length={}, folder={}, completed={}, owner={})",
                            quote_repr(s.path), s.length, word(s.folder), word(s.completed),
                            quote_repr(s.owner)));
}

Py_ssize_t status_hash(PyObject* self) { return uri_status_hash(record(self)); }

// Equality by path and modification time only; ordering is refused.
PyObject* status_compare(PyObject* self, PyObject* other, int op) {
  if (op == Py_EQ) {
    // Returning NotImplemented for other types lets Python try the reflected comparison and then
    // fall back to identity, so a == "/a" is False rather than an error.
    if (!is_instance(other, uri_status_cell)) return py_not_implemented();
    const auto& a = record(self);
    const auto& b = record(other);
    // Length and every other field are ignored: two records with path "/a" and mtime 1 but lengths
    // 10 and 99 compare equal.
    return py_bool(a.path == b.path && a.last_modification_time_ms == b.last_modification_time_ms);
  }
  if (op == Py_NE) {
    // Through Python's full comparison, so reflected operations and the identity fallback count.
    Ref eq = Ref::steal(PyObject_RichCompare(self, other, Py_EQ));
    if (!eq) return nullptr;
    // PyObject_IsTrue gives -1 on error, which is passed on as nullptr.
    int truth = PyObject_IsTrue(eq.get());
    if (truth < 0) return nullptr;
    return py_bool(truth == 0);
  }
  // <, <=, > and >= return NotImplemented, and with no reflected support on either side Python
  // raises TypeError, so sorting without a key fails.
  return py_not_implemented();
}

// No entry has a setter, so assigning any of these attributes raises AttributeError; the table
// ends with the all-null sentinel the interpreter needs.
PyGetSetDef status_getset[] = {
    {"file_id", getter<field<&URIStatus::file_id>>, nullptr, nullptr, nullptr},
    {"name", getter<field<&URIStatus::name>>, nullptr, nullptr, nullptr},
    {"path", getter<field<&URIStatus::path>>, nullptr, nullptr, nullptr},
    {"ufs_path", getter<field<&URIStatus::ufs_path>>, nullptr, nullptr, nullptr},
    {"length", getter<field<&URIStatus::length>>, nullptr, nullptr, nullptr},
    {"block_size_bytes", getter<field<&URIStatus::block_size_bytes>>, nullptr, nullptr, nullptr},
    {"block_ids", getter<get_block_ids>, nullptr, nullptr, nullptr},
    {"creation_time_ms", getter<field<&URIStatus::creation_time_ms>>, nullptr, nullptr, nullptr},
    {"last_modification_time_ms", getter<field<&URIStatus::last_modification_time_ms>>, nullptr, nullptr,
     nullptr},
    {"last_access_time_ms", getter<field<&URIStatus::last_access_time_ms>>, nullptr, nullptr, nullptr},
    {"completed", getter<field<&URIStatus::completed>>, nullptr, nullptr, nullptr},
    {"folder", getter<field<&URIStatus::folder>>, nullptr, nullptr, nullptr},
    {"cacheable", getter<field<&URIStatus::cacheable>>, nullptr, nullptr, nullptr},
    {"persisted", getter<field<&URIStatus::persisted>>, nullptr, nullptr, nullptr},
    {"mount_point", getter<field<&URIStatus::mount_point>>, nullptr, nullptr, nullptr},
    {"in_zembrix_percentage", getter<field<&URIStatus::in_zembrix_percentage>>, nullptr, nullptr, nullptr},
    {"in_memory_percentage", getter<field<&URIStatus::in_memory_percentage>>, nullptr, nullptr, nullptr},
    {"owner", getter<field<&URIStatus::owner>>, nullptr, nullptr, nullptr},
    {"group", getter<field<&URIStatus::group>>, nullptr, nullptr, nullptr},
    {"mode", getter<field<&URIStatus::mode>>, nullptr, nullptr, nullptr},
    {"persistence_state", getter<field<&URIStatus::persistence_state>>, nullptr, nullptr, nullptr},
    {"mount_id", getter<field<&URIStatus::mount_id>>, nullptr, nullptr, nullptr},
    {"ufs_fingerprint", getter<field<&URIStatus::ufs_fingerprint>>, nullptr, nullptr, nullptr},
    {"xattr", getter<get_xattr>, nullptr, nullptr, nullptr},
    {"symlink", getter<get_symlink>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The predicates are methods taking no arguments (METH_NOARGS); the text before "--" in each
// docstring gives Python its signature.
PyMethodDef status_methods[] = {
    {"is_readable", as_cfunction(call_noargs<is_readable>), METH_NOARGS,
     "is_readable($self)\n--\n\nTrue when the path is usable for reads: a completed file or a directory."},
    {"is_completed", as_cfunction(call_noargs<is_completed>), METH_NOARGS,
     "is_completed($self)\n--\n\nTrue when the file has been fully written and committed."},
    {"is_folder", as_cfunction(call_noargs<is_folder>), METH_NOARGS,
     "is_folder($self)\n--\n\nTrue when the path is a directory."},
    {"is_persisted", as_cfunction(call_noargs<is_persisted>), METH_NOARGS,
     "is_persisted($self)\n--\n\nTrue when the data has been persisted to the under file system."},
    {"block_count", as_cfunction(call_noargs<block_count>), METH_NOARGS,
     "block_count($self)\n--\n\nThe number of blocks of the file (0 for a directory)."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot status_slots[] = {
    {Py_tp_doc, const_cast<char*>("Read-only metadata for a single Zembrix path.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<URIStatus>)},
    {Py_tp_repr, reinterpret_cast<void*>(unary_slot<status_repr>)},
    {Py_tp_hash, reinterpret_cast<void*>(size_slot<status_hash>)},
    {Py_tp_richcompare, reinterpret_cast<void*>(compare_slot<status_compare>)},
    {Py_tp_getset, status_getset},
    {Py_tp_methods, status_methods},
    {0, nullptr},
};

// The record sits inline in Instance<URIStatus>; DISALLOW_INSTANTIATION makes calling the class
// raise TypeError, so objects come only from new_uri_status.
PyType_Spec status_spec = {"zembrix._zembrix.URIStatus", sizeof(Instance<URIStatus>), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, status_slots};

}  // namespace

// Holds the type built from status_spec; require() is called before an instance is created, and
// compare uses the same cell to recognise the other operand.
TypeCell uri_status_cell(&status_spec, "URIStatus");

PyObject* new_uri_status(URIStatus&& status) {
  // The record is moved into the new instance's storage.
  return create_instance(uri_status_cell.require(), std::move(status));
}

// Hashes the path bytes, then 0xFF, then the mtime low byte first. For path "/a" and mtime 5 that
// is the eleven bytes 2F 61 FF 05 00 00 00 00 00 00 00. It uses the same two fields as equality,
// so equal objects hash equal.
Py_ssize_t uri_status_hash(const URIStatus& status) {
  std::vector<std::uint8_t> bytes(status.path.begin(), status.path.end());
  bytes.push_back(0xFF);
  // The cast keeps the two's-complement bits, so a time of -1 contributes eight 0xFF bytes.
  const auto mtime = static_cast<std::uint64_t>(status.last_modification_time_ms);
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(mtime >> (8 * i)));
  return python_hash(static_cast<std::int64_t>(xxh3_64(bytes)));
}

}  // namespace zembrix_py
