/*
 * Defines the WriteType and ReadType Python classes as fixed sets of singleton members, each an
 * instance holding one protobuf integer counted from 1. Python cannot instantiate the classes.
 * When a type is prepared, add_members creates one instance per table entry, sets it as a class
 * attribute and keeps it in a global array indexed by value - 1. Both classes share the int
 * conversion, hash, equality and `value` getter. The exported functions map integers to members or
 * names and turn optional member arguments back into integers.
 */
#include "enums.h"

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "config.h"
#include "hash.h"

namespace zembrix_py {
namespace {

// The state of a member instance: its 1-based protobuf integer value.
struct Member {
  std::int32_t value;
};

struct MemberInfo {
  const char* name;       // class attribute and bare name
  const char* canonical;  // `as_str()` (WriteType only)
};

// Order matters: entry i is the member with value i + 1, so MustCache is 1 and AsyncThrough is 5.
constexpr std::array<MemberInfo, 5> kWriteTypes = {{
    {"MustCache", "must_cache"},
    {"TryCache", "try_cache"},
    {"CacheThrough", "cache_through"},
    {"Through", "through"},
    {"AsyncThrough", "async_through"},
}};
// `canonical` is null here; ReadType has no as_str method or str slot that would read it.
constexpr std::array<MemberInfo, 2> kReadTypes = {{{"NoCache", nullptr}, {"Cache", nullptr}}};

// Member objects, indexed by value - 1; filled when the type is prepared, kept for the process.
std::array<PyObject*, 5> g_write_members{};
std::array<PyObject*, 2> g_read_members{};

std::int32_t value_of(PyObject* self) { return state_of<Member>(self).value; }

template <std::size_t N>
bool add_members(PyTypeObject* type, const std::array<MemberInfo, N>& infos,
                 std::array<PyObject*, N>& cells) {
  for (std::size_t i = 0; i < N; ++i) {
    // Values are assigned by table position; for example, i = 2 in kWriteTypes makes CacheThrough
    // with value 3.
    PyObject* member = create_instance(type, Member{static_cast<std::int32_t>(i + 1)});
    if (member == nullptr) return false;
    // The class attribute takes its own reference. On failure the new member is released and
    // preparation of the type fails.
    if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), infos[i].name, member) != 0) {
      Py_DECREF(member);
      return false;
    }
    cells[i] = member;  // the cell keeps the reference for the life of the process
  }
  return true;
}

bool prepare_write_type(PyTypeObject* type) { return add_members(type, kWriteTypes, g_write_members); }
bool prepare_read_type(PyTypeObject* type) { return add_members(type, kReadTypes, g_read_members); }

// ---- shared slots ---------------------------------------------------------------------------

PyObject* member_int(PyObject* self) { return py_int(value_of(self)); }

Py_ssize_t member_hash(PyObject* self) {
  std::int32_t v = value_of(self);
  std::uint8_t bytes[4];
  // The value's four bytes in little-endian order are hashed with siphash13, and the result passes
  // through python_hash. For example, 3 gives the bytes {3, 0, 0, 0}. The hash depends only on the
  // value, so two members with the same value hash alike.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i));
  return python_hash(static_cast<std::int64_t>(siphash13(bytes)));
}

// Equality with a member of the same class or with anything that converts to a signed 32-bit
// integer; ordering is refused (NotImplemented, so Python raises TypeError).
template <TypeCell& Cell>
PyObject* member_compare(PyObject* self, PyObject* other, int op) {
  // Ordering comparisons return NotImplemented, so Python raises TypeError.
  if (op != Py_EQ && op != Py_NE) return py_not_implemented();
  std::int32_t theirs = 0;
  if (is_instance(other, Cell)) {
    theirs = value_of(other);
  } else if (!to_i32(other, theirs)) {
    PyErr_Clear();
    return py_not_implemented();
  }
  bool equal = value_of(self) == theirs;
  return py_bool(op == Py_EQ ? equal : !equal);
}

PyObject* member_value(PyObject* self) { return py_int(value_of(self)); }

// ---- WriteType ----------------------------------------------------------------------------

PyObject* write_type_repr(PyObject* self) {
  // Members are only created by add_members, so value - 1 is a valid index; for example, 3 gives
  // "WriteType.CacheThrough".
  return py_str(fmt::format("WriteType.{}", kWriteTypes[value_of(self) - 1].name));
}

PyObject* write_type_as_str(PyObject* self) { return py_str(kWriteTypes[value_of(self) - 1].canonical); }

constexpr const char* kFromStrParams[] = {"s"};
constexpr ArgSpec kFromStrSpec{"WriteType.from_str", kFromStrParams, 1, {}};

PyObject* write_type_from_str(PyObject* /*unused*/, PyObject* args, PyObject* kwargs) {
  auto a = bind<1>(kFromStrSpec, args, kwargs);
  if (!a) return nullptr;
  std::string s;
  if (!convert((*a)[0], "s", s)) return nullptr;
  // The SDK's parse_write_type decides which spellings are accepted, and its error message becomes
  // a ValueError. The parsed value is mapped back to a member through its wire value.
  auto parsed = zembrix_sdk::parse_write_type(s);
  if (!parsed) return raise(PyExc_ValueError, parsed.error());
  // write_type_member returns a borrowed reference from the global array, so a new one is taken
  // for the caller.
  return Py_NewRef(write_type_member(zembrix_sdk::write_type_wire_value(*parsed)));
}

PyMethodDef write_type_methods[] = {
    {"as_str", as_cfunction(call_noargs<write_type_as_str>), METH_NOARGS,
     "as_str($self)\n--\n\nThe canonical lower-case name, the same as the SDK's name of the write type."},
    {"from_str", as_cfunction(call_kw<write_type_from_str>), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "from_str(s)\n--\n\nParses a `WriteType` from its canonical or upper-case string form.\n\n"
     "    WriteType.from_str(\"cache_through\") == WriteType.CacheThrough\n"
     "    WriteType.from_str(\"CACHE_THROUGH\") == WriteType.CacheThrough"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef member_getset[] = {
    {"value", getter<member_value>, nullptr, "Proto integer value (same as `int(self)`).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot write_type_slots[] = {
    {Py_tp_doc, const_cast<char*>("The SDK's write type, mirroring the protobuf `WritePType`.\n\n"
                                  "The integer values match the wire format exactly (1 to 5).")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<Member>)},
    {Py_tp_repr, reinterpret_cast<void*>(unary_slot<write_type_repr>)},
    {Py_tp_str, reinterpret_cast<void*>(unary_slot<write_type_as_str>)},
    {Py_nb_int, reinterpret_cast<void*>(unary_slot<member_int>)},
    {Py_tp_richcompare, reinterpret_cast<void*>(compare_slot<member_compare<write_type_cell>>)},
    {Py_tp_hash, reinterpret_cast<void*>(size_slot<member_hash>)},
    {Py_tp_methods, write_type_methods},
    {Py_tp_getset, member_getset},
    {0, nullptr},
};

// DISALLOW_INSTANTIATION leaves the members created by add_members as the only WriteType objects.
PyType_Spec write_type_spec = {"zembrix._zembrix.WriteType", sizeof(Instance<Member>), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, write_type_slots};

// ---- ReadType -----------------------------------------------------------------------------

PyObject* read_type_repr(PyObject* self) {
  return py_str(fmt::format("ReadType.{}", kReadTypes[value_of(self) - 1].name));
}

PyType_Slot read_type_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("The SDK's read type, mirroring the protobuf `ReadPType`.\n\n"
                       "Only `NoCache` (1) and `Cache` (2) are exposed; the other wire values are reserved "
                       "by the server.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<Member>)},
    {Py_tp_repr, reinterpret_cast<void*>(unary_slot<read_type_repr>)},
    {Py_nb_int, reinterpret_cast<void*>(unary_slot<member_int>)},
    {Py_tp_richcompare, reinterpret_cast<void*>(compare_slot<member_compare<read_type_cell>>)},
    {Py_tp_hash, reinterpret_cast<void*>(size_slot<member_hash>)},
    {Py_tp_getset, member_getset},
    {0, nullptr},
};

PyType_Spec read_type_spec = {"zembrix._zembrix.ReadType", sizeof(Instance<Member>), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, read_type_slots};

}  // namespace

TypeCell write_type_cell(&write_type_spec, "WriteType", prepare_write_type);
TypeCell read_type_cell(&read_type_spec, "ReadType", prepare_read_type);

// Returns a borrowed reference, or nullptr with no exception set for values outside 1 to 5.
// require() makes sure the type, and with it the member array, has been prepared before the
// lookup.
PyObject* write_type_member(std::int32_t value) {
  if (value < 1 || value > 5) return nullptr;
  write_type_cell.require();
  return g_write_members[value - 1];
}

PyObject* read_type_member(std::int32_t value) {
  if (value < 1 || value > 2) return nullptr;
  read_type_cell.require();
  return g_read_members[value - 1];
}

// Returns "?" for values that have no member, so callers can format any integer.
const char* write_type_member_name(std::int32_t value) {
  return value >= 1 && value <= 5 ? kWriteTypes[value - 1].name : "?";
}

const char* read_type_member_name(std::int32_t value) {
  return value >= 1 && value <= 2 ? kReadTypes[value - 1].name : "?";
}

namespace {
// An omitted (nullptr) or None argument means no choice and resets `out`. Otherwise only a member
// of the cell's class is accepted; a plain integer is refused.
bool extract_member(PyObject* obj, const char* name, TypeCell& cell, std::optional<std::int32_t>& out) {
  if (obj == nullptr || obj == Py_None) {
    out.reset();
    return true;
  }
  if (!is_instance(obj, cell)) {
    raise_not_instance(obj, cell.class_name());
    // noted attaches the parameter name to the TypeError, and its result is what this function
    // returns.
    return noted(name);
  }
  out = value_of(obj);
  return true;
}
}  // namespace

bool extract_write_type(PyObject* obj, const char* name, std::optional<std::int32_t>& out) {
  return extract_member(obj, name, write_type_cell, out);
}

bool extract_read_type(PyObject* obj, const char* name, std::optional<std::int32_t>& out) {
  return extract_member(obj, name, read_type_cell, out);
}

}  // namespace zembrix_py
