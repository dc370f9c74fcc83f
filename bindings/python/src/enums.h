#pragma once

// `WriteType` and `ReadType`: the two enumeration classes. One object per member per process;
// every path that hands a member to Python returns that object.

#include <cstdint>
#include <optional>

#include "glue.h"

namespace zembrix_py {

extern TypeCell write_type_cell;
extern TypeCell read_type_cell;

// Wire values.
inline constexpr std::int32_t kReadTypeNoCache = 1;
inline constexpr std::int32_t kReadTypeCache = 2;

// The member object (borrowed) of a wire value; nullptr for a value without a member.
PyObject* write_type_member(std::int32_t value);
PyObject* read_type_member(std::int32_t value);

// Bare member names ("CacheThrough", "NoCache"), for the representations of other classes.
const char* write_type_member_name(std::int32_t value);
const char* read_type_member_name(std::int32_t value);

// Parameter conversions: an instance of the class, or None (read as nullopt) when `optional`.
// Anything else raises TypeError "'{type}' object is not an instance of 'WriteType'" with the
// note naming `name`. Returns false with the error set.
bool extract_write_type(PyObject* obj, const char* name, std::optional<std::int32_t>& out);
bool extract_read_type(PyObject* obj, const char* name, std::optional<std::int32_t>& out);

}  // namespace zembrix_py
