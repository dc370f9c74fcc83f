#pragma once

// The argument conversions that `Zembrix` and `AsyncZembrix` share: the same parameters, bound and
// converted the same way, in signature order. Each returns nullopt (false) with the binding or
// conversion error set; the `ArgSpec` names the function in binding errors.

#include <cstdint>
#include <optional>
#include <string>

#include "client/master.h"
#include "glue.h"
#include "options.h"

namespace zembrix_py {

// `(path)`.
std::optional<std::string> path_arg(const ArgSpec& spec, PyObject* args, PyObject* kwargs);

// `(path, *, recursive=False)`.
struct PathAndRecursive {
  std::string path;
  bool recursive = false;
};
std::optional<PathAndRecursive> path_and_recursive(const ArgSpec& spec, PyObject* args, PyObject* kwargs);

// `(path, *, recursive=False, unchecked=True, zembrix_only=False)` and `(path, options)`.
struct DeleteArgs {
  std::string path;
  DeleteFlags flags;
};
std::optional<DeleteArgs> delete_args(const ArgSpec& spec, PyObject* args, PyObject* kwargs);
std::optional<DeleteArgs> delete_with_options_args(const ArgSpec& spec, PyObject* args, PyObject* kwargs);

// `(src, dst)`.
struct RenameArgs {
  std::string src;
  std::string dst;
};
std::optional<RenameArgs> rename_args(const ArgSpec& spec, PyObject* args, PyObject* kwargs);

// `(path, offset, length)` of `read_range`; a negative offset or length is refused, before the
// client is consulted, as the SDK's invalid-argument error (InvalidArgument).
struct ReadRangeArgs {
  std::string path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};
std::optional<ReadRangeArgs> read_range_args(const ArgSpec& spec, PyObject* args, PyObject* kwargs);

// The create options every creating method takes as `write_type=None, block_size_bytes=None,
// recursive=False`, converted in that order into `out`: only the options given are set, and
// `recursive` always. False with the conversion error set.
bool create_options_arg(PyObject* write_type, PyObject* block_size_bytes, PyObject* recursive,
                        zembrix_sdk::client::master::CreateFilePOptions& out);

// `(path, data, *, write_type=None, block_size_bytes=None, recursive=False)` of `write_file`:
// `data` stays unconverted (borrowed), to be taken once the client is known to be usable; the
// create options hold the three caller's options and nothing else.
struct WriteFileArgs {
  std::string path;
  PyObject* data = nullptr;
  zembrix_sdk::client::master::CreateFilePOptions options;
};
std::optional<WriteFileArgs> write_file_args(const ArgSpec& spec, PyObject* args, PyObject* kwargs);

// `(_exc_type=None, _exc_value=None, _traceback=None)` of `__exit__` and `__aexit__`: only the
// first is tested (a type or None).
bool exit_args(const ArgSpec& spec, PyObject* args, PyObject* kwargs);

// The parameter names, for the specs of the methods.
inline constexpr const char* kPathPos[] = {"path"};
inline constexpr const char* kRecursiveKw[] = {"recursive"};
inline constexpr const char* kDeleteKw[] = {"recursive", "unchecked", "zembrix_only"};
inline constexpr const char* kDeleteWithOptionsPos[] = {"path", "options"};
inline constexpr const char* kRenamePos[] = {"src", "dst"};
inline constexpr const char* kReadRangePos[] = {"path", "offset", "length"};
inline constexpr const char* kWriteFilePos[] = {"path", "data"};
inline constexpr const char* kWriteFileKw[] = {"write_type", "block_size_bytes", "recursive"};
inline constexpr const char* kExitPos[] = {"_exc_type", "_exc_value", "_traceback"};

}  // namespace zembrix_py
