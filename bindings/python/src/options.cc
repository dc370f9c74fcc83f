/*
 * Defines three immutable Python classes from heap-type specs, each storing a plain C++ struct
 * inside an `Instance<T>`. Each `__new__` binds keyword-only arguments with `bind`, converts them
 * into the struct and hands it to `create_instance`. The getters and `__repr__` read the struct
 * back with `state_of<T>`. No class has a setter, so after construction the values cannot change.
 * The exported `TypeCell`s are what the module registers, and `extract_delete_options_arg` copies
 * the flags out of a `DeleteOptions` argument.
 */
#include "options.h"

#include <fmt/format.h>

#include <string>

#include "enums.h"

namespace zembrix_py {
namespace {

// Booleans print in lowercase, so the repr shows `recursive=true` rather than Python's `True`.
const char* word(bool b) { return b ? "true" : "false"; }

// Renders a set value as `Some(x)` and an unset one as `None`. For example,
// `block_size_bytes=1024` prints as `Some(1024)`.
template <typename T, typename F>
std::string optional_text(const std::optional<T>& v, F&& show) {
  return v ? fmt::format("Some({})", show(*v)) : std::string("None");
}

// ---- DeleteOptions --------------------------------------------------------------------------

constexpr const char* kDeleteKw[] = {"recursive", "unchecked", "zembrix_only"};
// The positional name list is empty, so all three options are keyword-only, matching the `*` in
// the doc string.
constexpr ArgSpec kDeleteSpec{"DeleteOptions.__new__", {}, 0, kDeleteKw};

PyObject* delete_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The three slots come back in `kDeleteKw` order, which is why the indices 0 to 2 below map to
  // recursive, unchecked and zembrix_only.
  auto a = bind<3>(kDeleteSpec, args, kwargs);
  if (!a) return nullptr;
  // `f` starts from the `DeleteFlags` defaults (recursive false, unchecked true, zembrix_only
  // false), and `convert_or_default` is given these fields to fill.
  DeleteFlags f;
  if (!convert_or_default((*a)[0], "recursive", f.recursive) ||
      !convert_or_default((*a)[1], "unchecked", f.unchecked) ||
      !convert_or_default((*a)[2], "zembrix_only", f.zembrix_only)) {
    // The first failing conversion stops the chain and returns nullptr with its error already set.
    return nullptr;
  }
  return create_instance(type, std::move(f));
}

PyObject* delete_repr(PyObject* self) {
  const auto& f = state_of<DeleteFlags>(self);
  return py_str(fmt::format("DeleteOptions(recursive={}, unchecked={}, zembrix_only={})", word(f.recursive),
                            word(f.unchecked), word(f.zembrix_only)));
}
PyObject* delete_recursive(PyObject* self) { return py_bool(state_of<DeleteFlags>(self).recursive); }
PyObject* delete_unchecked(PyObject* self) { return py_bool(state_of<DeleteFlags>(self).unchecked); }
PyObject* delete_zembrix_only(PyObject* self) { return py_bool(state_of<DeleteFlags>(self).zembrix_only); }

// Every setter is null, so assigning to one of these attributes raises AttributeError.
PyGetSetDef delete_getset[] = {
    {"recursive", getter<delete_recursive>, nullptr, nullptr, nullptr},
    {"unchecked", getter<delete_unchecked>, nullptr, nullptr, nullptr},
    {"zembrix_only", getter<delete_zembrix_only>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The doc string opens with the signature followed by `--` and a blank line, the form CPython
// reads `__text_signature__` from. `dealloc_instance<DeleteFlags>` must match the
// `Instance<DeleteFlags>` size given in the spec.
PyType_Slot delete_slots[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "DeleteOptions(*, recursive=False, unchecked=True, zembrix_only=False)\n--\n\n"
         "Options controlling a delete call.\n\n"
         "The defaults are no recursion, `unchecked=True` and no `zembrix_only`. The common "
         "recursive delete of a tree is `DeleteOptions(recursive=True)`. The cluster's "
         "`zembrix.user.file.delete.unchecked` key is not read: the `unchecked` default is fixed.")},
    {Py_tp_new, reinterpret_cast<void*>(new_slot<delete_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<DeleteFlags>)},
    {Py_tp_repr, reinterpret_cast<void*>(unary_slot<delete_repr>)},
    {Py_tp_getset, delete_getset},
    {0, nullptr},
};
// Only `Py_TPFLAGS_DEFAULT` is set: without `Py_TPFLAGS_BASETYPE` the class cannot be subclassed.
PyType_Spec delete_spec = {"zembrix._zembrix.DeleteOptions", sizeof(Instance<DeleteFlags>), 0,
                           Py_TPFLAGS_DEFAULT, delete_slots};

// ---- OpenFileOptions ------------------------------------------------------------------------

struct OpenOptions {
  std::int32_t read_type = kReadTypeCache;
};

constexpr const char* kOpenKw[] = {"read_type"};
constexpr ArgSpec kOpenSpec{"OpenFileOptions.__new__", {}, 0, kOpenKw};

// If `read_type` is absent or None, `read_type` stays empty and the stored code falls back to
// `Cache`.
PyObject* open_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  auto a = bind<1>(kOpenSpec, args, kwargs);
  if (!a) return nullptr;
  std::optional<std::int32_t> read_type;
  if (!extract_read_type((*a)[0], "read_type", read_type)) return nullptr;
  return create_instance(type, OpenOptions{read_type.value_or(kReadTypeCache)});
}

// Any stored code other than `NoCache` reports as `Cache`, so the repr and the getter only ever
// show these two members.
std::int32_t effective_read_type(PyObject* self) {
  return state_of<OpenOptions>(self).read_type == kReadTypeNoCache ? kReadTypeNoCache : kReadTypeCache;
}

PyObject* open_repr(PyObject* self) {
  return py_str(
      fmt::format("OpenFileOptions(read_type={})", read_type_member_name(effective_read_type(self))));
}
// `Py_NewRef` returns a new reference to the shared enum member, as a getter must.
PyObject* open_read_type(PyObject* self) { return Py_NewRef(read_type_member(effective_read_type(self))); }

PyGetSetDef open_getset[] = {
    {"read_type", getter<open_read_type>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot open_slots[] = {
    {Py_tp_doc, const_cast<char*>("OpenFileOptions(*, read_type=None)\n--\n\n"
                                  "Options for opening a file for reading.\n\n"
                                  "The default read type is `Cache`; "
                                  "`OpenFileOptions(read_type=ReadType.NoCache)` opts out of caching.")},
    {Py_tp_new, reinterpret_cast<void*>(new_slot<open_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<OpenOptions>)},
    {Py_tp_repr, reinterpret_cast<void*>(unary_slot<open_repr>)},
    {Py_tp_getset, open_getset},
    {0, nullptr},
};
PyType_Spec open_spec = {"zembrix._zembrix.OpenFileOptions", sizeof(Instance<OpenOptions>), 0,
                         Py_TPFLAGS_DEFAULT, open_slots};

// ---- CreateFileOptions ----------------------------------------------------------------------

struct CreateOptions {
  // An empty optional means the option was not given; the getters return None for it and the repr
  // prints `None`.
  std::optional<std::int32_t> write_type;
  std::optional<std::int64_t> block_size_bytes;
  std::optional<std::int32_t> replication_max;
  bool recursive = false;
};

constexpr const char* kCreateKw[] = {"write_type", "block_size_bytes", "replication_max", "recursive"};
constexpr ArgSpec kCreateSpec{"CreateFileOptions.__new__", {}, 0, kCreateKw};

// The fields start with the three optionals empty and `recursive` false. Each converter fills one
// field, in `kCreateKw` order.
PyObject* create_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  auto a = bind<4>(kCreateSpec, args, kwargs);
  if (!a) return nullptr;
  CreateOptions o;
  if (!extract_write_type((*a)[0], "write_type", o.write_type) ||
      !convert((*a)[1], "block_size_bytes", o.block_size_bytes) ||
      !convert((*a)[2], "replication_max", o.replication_max) ||
      !convert_or_default((*a)[3], "recursive", o.recursive)) {
    return nullptr;
  }
  return create_instance(type, std::move(o));
}

// `plain` passes numbers straight to fmt. For example, `CreateFileOptions(block_size_bytes=1024)`
// prints `CreateFileOptions(write_type=None, block_size_bytes=Some(1024), replication_max=None,
// recursive=false)`.
PyObject* create_repr(PyObject* self) {
  const auto& o = state_of<CreateOptions>(self);
  auto plain = [](auto v) { return v; };
  return py_str(fmt::format(
      "CreateFileOptions(write_type={}, block_size_bytes={}, replication_max={}, recursive={})",
      optional_text(o.write_type, write_type_member_name), optional_text(o.block_size_bytes, plain),
      optional_text(o.replication_max, plain), word(o.recursive)));
}

// If a stored code has no `WriteType` member, so that `write_type_member` gives nullptr, the
// getter returns None instead of failing.
PyObject* create_write_type(PyObject* self) {
  const auto& wt = state_of<CreateOptions>(self).write_type;
  PyObject* member = wt ? write_type_member(*wt) : nullptr;
  return member != nullptr ? Py_NewRef(member) : py_none();
}
PyObject* create_block_size(PyObject* self) {
  const auto& v = state_of<CreateOptions>(self).block_size_bytes;
  return v ? py_int(*v) : py_none();
}
PyObject* create_replication_max(PyObject* self) {
  const auto& v = state_of<CreateOptions>(self).replication_max;
  return v ? py_int(*v) : py_none();
}
PyObject* create_recursive(PyObject* self) { return py_bool(state_of<CreateOptions>(self).recursive); }

PyGetSetDef create_getset[] = {
    {"write_type", getter<create_write_type>, nullptr, nullptr, nullptr},
    {"block_size_bytes", getter<create_block_size>, nullptr, nullptr, nullptr},
    {"replication_max", getter<create_replication_max>, nullptr, nullptr, nullptr},
    {"recursive", getter<create_recursive>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot create_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("CreateFileOptions(*, write_type=None, block_size_bytes=None, replication_max=None, "
                       "recursive=False)\n--\n\n"
                       "Options for creating a new file.\n\n"
                       "`write_type=None` (the default) leaves the write type to the SDK; an explicit "
                       "`WriteType` member overrides it, e.g.\n"
                       "`CreateFileOptions(recursive=True, write_type=WriteType.CacheThrough)`.")},
    {Py_tp_new, reinterpret_cast<void*>(new_slot<create_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<CreateOptions>)},
    {Py_tp_repr, reinterpret_cast<void*>(unary_slot<create_repr>)},
    {Py_tp_getset, create_getset},
    {0, nullptr},
};
PyType_Spec create_spec = {"zembrix._zembrix.CreateFileOptions", sizeof(Instance<CreateOptions>), 0,
                           Py_TPFLAGS_DEFAULT, create_slots};

}  // namespace

// Each cell pairs a spec with the attribute name under which `exec_module` registers the class.
TypeCell delete_options_cell(&delete_spec, "DeleteOptions");
TypeCell open_file_options_cell(&open_spec, "OpenFileOptions");
TypeCell create_file_options_cell(&create_spec, "CreateFileOptions");

// A null `obj` is reported as if None had been passed. `noted(name)` attaches the note naming the
// parameter and supplies the false return.
bool extract_delete_options_arg(PyObject* obj, const char* name, DeleteFlags& out) {
  if (obj == nullptr || !is_instance(obj, delete_options_cell)) {
    raise_not_instance(obj != nullptr ? obj : Py_None, "DeleteOptions");
    return noted(name);
  }
  out = state_of<DeleteFlags>(obj);
  return true;
}

}  // namespace zembrix_py
