/*
 * Shared plumbing between the CPython API and the extension. It binds arguments for functions with
 * positional and keyword-only parameters, converts Python values into C++ strings, booleans,
 * integers and string lists, builds Python values, quotes text for display, and turns C++
 * exceptions into Python errors. Converters return false with a Python error set, and the
 * `convert` overloads add a note naming the argument to that error. Objects made on first use, the
 * fault class and the type objects, are published once by atomic compare-and-swap, so racing first
 * calls agree on one object. Borrow counters give shared or exclusive access, with -1 marking
 * exclusive.
 */
#include "glue.h"

#include <fmt/format.h>
#include <structmember.h>

#include <cstring>

#include "utf8_internal.h"

namespace zembrix_py {
namespace {

// Used when a fault carries no text, and as the last-resort message in `fault_to_python`.
constexpr const char* kGenericFaultText = "internal fault in the zembrix extension";

// Null until the first `internal_fault_class` call publishes the class through
// `exception_class_once`.
std::atomic<PyObject*> g_fault_class{nullptr};

std::string join_names(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Two names give 'a' and 'b'; three give 'a', 'b', and 'c'. The serial comma only appears from
    // three names on.
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

// Decodes one UTF-8 sequence at `s[i]`; returns the code point (U+FFFD for a bad byte) and
// advances `i`.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The length comes from the lead byte's high bits: 0xxxxxxx is one byte, 110xxxxx two, 1110xxxx
  // three, 11110xxx four. A continuation byte or any other lead gives 0.
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  // A bad lead, or a sequence cut off by the end of the text, consumes exactly one byte, so
  // decoding resumes at the next byte.
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // Masking with 0x7F >> len keeps the lead byte's payload bits: 0x1F (5 bits) for two bytes, 0x0F
  // for three, 0x07 for four.
  char32_t cp = len == 1 ? b : b & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    // A non-continuation byte inside the sequence consumes only the lead byte, so that byte is
    // decoded afresh on the next call.
    if ((c & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += len;
  return cp;
}

using zembrix_sdk::utf8_internal::append_utf8;

// Control characters, invisible format characters, separators other than the space,
// non-characters, and combining marks (which would attach to the preceding quote or escape).
bool needs_unicode_escape(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  if (cp == 0xAD || cp == 0x34F || cp == 0x61C || cp == 0x180E || cp == 0xFEFF) return true;
  if ((cp >= 0x300 && cp <= 0x36F) || (cp >= 0x483 && cp <= 0x489) || (cp >= 0x591 && cp <= 0x5BD) ||
      (cp >= 0x1AB0 && cp <= 0x1AFF) || (cp >= 0x1DC0 && cp <= 0x1DFF) || (cp >= 0x20D0 && cp <= 0x20FF) ||
      (cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0xFE20 && cp <= 0xFE2F) || (cp >= 0xE0100 && cp <= 0xE01EF)) {
    return true;
  }
  if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F)) {
    return true;
  }
  // The test (cp & 0xFFFE) == 0xFFFE matches the last two code points of every plane, for example
  // U+FFFE, U+1FFFF and U+10FFFF.
  if ((cp >= 0xFFF9 && cp <= 0xFFFB) || (cp & 0xFFFE) == 0xFFFE || (cp >= 0xFDD0 && cp <= 0xFDEF))
    return true;
  if (cp >= 0xE0000 && cp <= 0xE007F) return true;  // tags
  if (cp == 0x2000 || (cp > 0x2000 && cp <= 0x200A) || cp == 0x3000 || cp == 0xA0 || cp == 0x1680 ||
      cp == 0x202F || cp == 0x205F) {
    return true;
  }
  return false;
}

}  // namespace

// Thrown as a C++ exception; `fault_to_python` turns it into the `InternalFault` Python error.
[[noreturn]] void internal_fault(std::string text) { throw InternalFault{std::move(text)}; }

PyObject* internal_fault_class() {
  return exception_class_once(
      g_fault_class, "zembrix._zembrix.InternalFault",
      "A fault inside the zembrix extension that is not an error of the operation (a broken\n"
      "invariant). It derives from BaseException, not Exception, so that `except Exception`\n"
      "does not swallow it: it normally reaches the top of the program and ends it.",
      PyExc_BaseException);
}

PyObject* exception_class_once(std::atomic<PyObject*>& cell, const char* name, const char* doc,
                               PyObject* base) {
  // Fast path once published. Racing first calls may each create a class, and `publish_once` keeps
  // only one of them.
  if (PyObject* cls = cell.load(std::memory_order_acquire)) return cls;
  PyObject* made = PyErr_NewExceptionWithDoc(name, doc, base, nullptr);
  if (made == nullptr) return nullptr;
  return publish_once(cell, made);
}

PyObject* publish_once(std::atomic<PyObject*>& cell, PyObject* made) {
  PyObject* expected = nullptr;
  // On a lost race `expected` holds the winner's object. The new reference is dropped and the
  // winner's is returned, so every caller sees the single object whose reference the cell keeps.
  if (!cell.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
    Py_DECREF(made);
    return expected;
  }
  return made;
}

void raise_internal_fault(std::string_view text) {
  PyObject* cls = internal_fault_class();
  if (cls == nullptr) return;  // the interpreter's error of the class creation stays set
  // An empty text is replaced by the generic fault text, so the fault never has an empty message.
  std::string msg(text.empty() ? std::string_view(kGenericFaultText) : text);
  PyErr_SetString(cls, msg.c_str());
}

namespace detail {
void fault_to_python(std::exception_ptr e) noexcept {
  try {
    try {
      std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
    } catch (const InternalFault& f) {
      raise_internal_fault(f.text);
    } catch (const std::exception& ex) {
      raise_internal_fault(ex.what());
    } catch (...) {
      raise_internal_fault({});
    }
  } catch (...) {
    // Building the exception itself failed (no memory for its text).
    PyErr_NoMemory();
  }
  // Ensures the function returns with a Python error set, whichever branch ran.
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, kGenericFaultText);
}
}  // namespace detail

// ---------------------------------------------------------------------------------------------

bool bind_args(const ArgSpec& spec, PyObject* args, PyObject* kwargs, std::span<PyObject*> out) {
  // `out` has one slot per positional name, followed by one per keyword-only name; a slot left
  // null is an argument not given. Only the first `spec.required` slots must be filled.
  const std::size_t npos = spec.positional.size();
  const std::size_t given = args != nullptr ? static_cast<std::size_t>(PyTuple_Size(args)) : 0;
  for (auto& slot : out) slot = nullptr;
  if (given > npos) {
    const char* was = given == 1 ? "was" : "were";
    // With spec.required 1, three positional names and four given: "f() takes from 1 to 3
    // positional arguments but 4 were given".
    std::string msg = spec.required == npos
                          ? fmt::format("{}() takes {} positional arguments but {} {} given", spec.function,
                                        npos, given, was)
                          : fmt::format("{}() takes from {} to {} positional arguments but {} {} given",
                                        spec.function, spec.required, npos, given, was);
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    return false;
  }
  // Tuple items and dict values are borrowed references, so `out` stays valid only while `args`
  // and `kwargs` live.
  for (std::size_t i = 0; i < given; ++i) out[i] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      std::string name;
      // A non-string key fails here with the not-an-instance-of-'str' error.
      if (!to_text(key, name)) return false;
      std::optional<std::size_t> index;
      // Keyword-only names map after the positional slots, at npos + k. Positional names may also
      // be passed by keyword.
      for (std::size_t k = 0; k < spec.keyword_only.size(); ++k) {
        if (name == spec.keyword_only[k]) index = npos + k;
      }
      if (!index) {
        for (std::size_t k = 0; k < npos; ++k) {
          if (name == spec.positional[k]) index = k;
        }
      }
      if (!index) {
        PyErr_SetString(
            PyExc_TypeError,
            fmt::format("{}() got an unexpected keyword argument '{}'", spec.function, name).c_str());
        return false;
      }
      // A slot already filled, positionally or by an earlier keyword, is a duplicate.
      if (out[*index] != nullptr) {
        PyErr_SetString(
            PyExc_TypeError,
            fmt::format("{}() got multiple values for argument '{}'", spec.function, name).c_str());
        return false;
      }
      out[*index] = value;
    }
  }
  std::vector<const char*> missing;
  // Every missing required argument is reported at once, for example "f() missing 2 required
  // positional arguments: 'a' and 'b'".
  for (std::size_t k = 0; k < spec.required; ++k) {
    if (out[k] == nullptr) missing.push_back(spec.positional[k]);
  }
  if (!missing.empty()) {
    PyErr_SetString(PyExc_TypeError,
                    fmt::format("{}() missing {} required positional argument{}: {}", spec.function,
                                missing.size(), missing.size() == 1 ? "" : "s", join_names(missing))
                        .c_str());
    return false;
  }
  return true;
}

// Adds "while processing '<name>'" as a note to the pending error and always returns false, so
// `to_x(...) || noted(name)` fails with the annotated error. With no error pending it returns at
// once.
bool noted(const char* name) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return false;
  // Normalizing makes `value` an exception instance, which is what `add_note` needs. The traceback
  // is attached to it before the error is restored.
  PyErr_NormalizeException(&type, &value, &tb);
  if (value != nullptr) {
    if (tb != nullptr) PyException_SetTraceback(value, tb);
    Ref note = Ref::steal(py_str(fmt::format("while processing '{}'", name)));
    Ref add = note ? Ref::steal(PyObject_GetAttrString(value, "add_note")) : Ref();
    Ref res = add ? Ref::steal(PyObject_CallFunctionObjArgs(add.get(), note.get(), nullptr)) : Ref();
    // Interpreters without exception notes: the note is left out.
    if (!res) PyErr_Clear();
  }
  // Puts back the original error, now carrying the note. Any failure while adding the note was
  // cleared above.
  PyErr_Restore(type, value, tb);
  return false;
}

std::string type_name(PyObject* obj) {
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(obj)));
  std::string out;
  // A failure to read the name is cleared and shown as "?", so building an error message never
  // raises a second error.
  if (!name || !to_text(name.get(), out)) {
    PyErr_Clear();
    return "?";
  }
  return out;
}

bool raise_not_instance(PyObject* obj, std::string_view target) {
  // None gets its own wording, "'None' is not an instance of 'str'", rather than "'NoneType'
  // object ...".
  std::string msg = obj == Py_None
                        ? fmt::format("'None' is not an instance of '{}'", target)
                        : fmt::format("'{}' object is not an instance of '{}'", type_name(obj), target);
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  return false;
}

bool to_text(PyObject* obj, std::string& out) {
  if (!PyUnicode_Check(obj)) return raise_not_instance(obj, "str");
  Py_ssize_t size = 0;
  // Fails with the interpreter's error set for a str that cannot be encoded as UTF-8, such as one
  // holding a lone surrogate. On success the bytes are copied out.
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) return false;
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

namespace {
// NumPy booleans (numpy.bool_, numpy.bool) without importing NumPy: recognised by the type's
// module and name, read through the type's own `__bool__`.
bool is_numpy_bool(PyObject* obj) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  Ref module = Ref::steal(PyObject_GetAttrString(type, "__module__"));
  if (!module) {
    PyErr_Clear();
    return false;
  }
  // Only a type whose `__module__` is exactly "numpy" counts; the type name then narrows it to the
  // two boolean names.
  if (!PyUnicode_Check(module.get()) || PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0)
    return false;
  std::string name = type_name(obj);
  return name == "bool_" || name == "bool";
}
}  // namespace

bool to_bool(PyObject* obj, bool& out) {
  // Only the two singletons and NumPy booleans are accepted. An int such as 1 raises "'int' object
  // is not an instance of 'bool'".
  if (obj == Py_True || obj == Py_False) {
    out = obj == Py_True;
    return true;
  }
  if (is_numpy_bool(obj)) {
    Ref r = Ref::steal(PyObject_CallMethod(obj, "__bool__", nullptr));
    if (!r) return false;
    // The result of `__bool__` must itself be True or False; anything else falls through to the
    // type error.
    if (r.get() == Py_True || r.get() == Py_False) {
      out = r.get() == Py_True;
      return true;
    }
  }
  return raise_not_instance(obj, "bool");
}

namespace {
// The integer form of `obj` (itself for an int, else through __index__).
Ref index_of(PyObject* obj) {
  // An int is borrowed as is. Any other object goes through __index__, which raises TypeError for
  // a float or another non-integer.
  if (PyLong_Check(obj)) return Ref::borrow(obj);
  return Ref::steal(PyNumber_Index(obj));
}
}  // namespace

// A C long is the interpreter's own 64-bit integer conversion here, and its overflow error
// ("Python int too large to convert to C long") is the one users know.
static_assert(sizeof(long) == sizeof(std::int64_t));

bool to_i64(PyObject* obj, std::int64_t& out) {
  Ref i = index_of(obj);
  if (!i) return false;
  long v = PyLong_AsLong(i.get());
  // -1 is also a valid value, so only the pending error marks a failure.
  if (v == -1 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool to_u64(PyObject* obj, std::uint64_t& out) {
  Ref i = index_of(obj);
  if (!i) return false;
  // A negative value raises OverflowError here rather than wrapping.
  unsigned long long v = PyLong_AsUnsignedLongLong(i.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool to_i32(PyObject* obj, std::int32_t& out) {
  Ref i = index_of(obj);
  if (!i) return false;
  long v = PyLong_AsLong(i.get());
  if (v == -1 && PyErr_Occurred()) return false;
  // A value that fits a long but not 32 bits, such as 2**31, raises OverflowError.
  if (v < INT32_MIN || v > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = static_cast<std::int32_t>(v);
  return true;
}

bool to_text_list(PyObject* obj, std::vector<std::string>& out) {
  // A str is itself a sequence of one-character strs, so it is rejected before the sequence check
  // could accept it.
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "a 'str' cannot be taken as a list of 'str'");
    return false;
  }
  if (!PySequence_Check(obj)) return raise_not_instance(obj, "Sequence");
  out.clear();
  // The size is only a capacity hint. A failure to get it is cleared and iteration decides.
  Py_ssize_t hint = PySequence_Size(obj);
  if (hint > 0) {
    out.reserve(static_cast<std::size_t>(hint));
  } else if (hint < 0) {
    PyErr_Clear();
  }
  Ref it = Ref::steal(PyObject_GetIter(obj));
  if (!it) return false;
  // PyIter_Next returns null both at the end and on error; the final PyErr_Occurred check tells
  // the two apart.
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    std::string s;
    if (!to_text(item.get(), s)) return false;
    out.push_back(std::move(s));
  }
  return !PyErr_Occurred();
}

// Each overload returns true only when the conversion succeeded. On failure, the argument's name
// is noted on the error.
bool convert(PyObject* obj, const char* name, std::string& out) { return to_text(obj, out) || noted(name); }
bool convert(PyObject* obj, const char* name, bool& out) { return to_bool(obj, out) || noted(name); }
bool convert(PyObject* obj, const char* name, std::int64_t& out) { return to_i64(obj, out) || noted(name); }
bool convert(PyObject* obj, const char* name, std::uint64_t& out) { return to_u64(obj, out) || noted(name); }
bool convert(PyObject* obj, const char* name, std::int32_t& out) { return to_i32(obj, out) || noted(name); }
bool convert(PyObject* obj, const char* name, std::vector<std::string>& out) {
  return to_text_list(obj, out) || noted(name);
}

// ---------------------------------------------------------------------------------------------

PyObject* py_str(std::string_view s) {
  // Bad UTF-8 bytes become U+FFFD instead of raising, so any byte string can be turned into a str.
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}
PyObject* py_bool(bool b) { return PyBool_FromLong(b ? 1 : 0); }
PyObject* py_int(std::int64_t v) { return PyLong_FromLongLong(v); }
PyObject* py_uint(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
PyObject* py_none() { return Py_NewRef(Py_None); }
PyObject* py_not_implemented() { return Py_NewRef(Py_NotImplemented); }

// Always returns nullptr, so a caller can write `return raise(...)`. If the message cannot be
// made, the error from making it stays set.
PyObject* raise(PyObject* type, std::string_view message) {
  Ref text = Ref::steal(py_str(message));
  if (text) PyErr_SetObject(type, text.get());
  return nullptr;
}

std::string quote_repr(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = next_code_point(text, i);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (needs_unicode_escape(cp)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          append_utf8(out, cp);
        }
    }
  }
  out += '"';
  return out;
}

// ---------------------------------------------------------------------------------------------

std::optional<SharedBorrow> SharedBorrow::take(std::atomic<std::intptr_t>& counter) {
  // A counter of -1 means held exclusively; 0 or more counts the shared holders.
  std::intptr_t v = counter.load(std::memory_order_acquire);
  while (true) {
    if (v == -1) {
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      return std::nullopt;
    }
    // A failed exchange reloads `v` with the current count, so the loop rechecks for -1 before
    // retrying.
    if (counter.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel)) return SharedBorrow(&counter);
  }
}

std::optional<ExclusiveBorrow> ExclusiveBorrow::take(std::atomic<std::intptr_t>& counter) {
  std::intptr_t expected = 0;
  // Succeeds only from 0, when there is no holder of either kind.
  if (!counter.compare_exchange_strong(expected, -1, std::memory_order_acq_rel)) {
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    return std::nullopt;
  }
  return ExclusiveBorrow(&counter);
}

PyTypeObject* TypeCell::get() {
  // Uses the same publish-once scheme as the exception classes. A racing loser returns the
  // published type, and its own type is dropped with `made`.
  PyTypeObject* t = type_.load(std::memory_order_acquire);
  if (t != nullptr) return t;
  Ref made = Ref::steal(PyType_FromSpec(spec_));
  if (!made) return nullptr;
  auto* type = reinterpret_cast<PyTypeObject*>(made.get());
  // A type that fails preparation is dropped unpublished, so a later call tries again.
  if (prepare_ != nullptr && !prepare_(type)) return nullptr;
  PyTypeObject* expected = nullptr;
  if (!type_.compare_exchange_strong(expected, type, std::memory_order_acq_rel)) return expected;
  made.release();  // the cell keeps the type for the life of the process
  return type;
}

// For callers that cannot report a Python error: the creation error is cleared and replaced by a
// thrown InternalFault.
PyTypeObject* TypeCell::require() {
  PyTypeObject* t = get();
  if (t == nullptr) {
    PyErr_Clear();
    internal_fault(fmt::format("failed to create type object for `{}`", class_name_));
  }
  return t;
}

PyMemberDef* weakref_members() {
  // A type made from a spec declares its weak-reference list slot through this member. The array
  // ends with a null sentinel entry.
  static PyMemberDef members[] = {
      {"__weaklistoffset__", T_PYSSIZET, kWeaklistOffset, READONLY, nullptr},
      {nullptr, 0, 0, 0, nullptr},
  };
  return members;
}

// An instance of a subclass also passes. A failure to create the type is thrown through `require`.
bool is_instance(PyObject* obj, TypeCell& cell) { return PyObject_TypeCheck(obj, cell.require()) != 0; }

PyObject* expect_instance(PyObject* obj, const char* name, TypeCell& cell) {
  if (obj != nullptr && is_instance(obj, cell)) return obj;
  // A null object is reported as None, and the error is noted with the argument's name.
  raise_not_instance(obj != nullptr ? obj : Py_None, cell.class_name());
  noted(name);
  return nullptr;
}

}  // namespace zembrix_py
