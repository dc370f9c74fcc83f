/*
 * Binds the Python arguments of the client methods against their parameter specs and converts them
 * into plain C++ records, with one function for each signature. Each function calls bind with the
 * parameter count, then converts the bound objects left to right. The conversions short-circuit,
 * so the first failing parameter is the one reported and later ones are never converted. A nullopt
 * or false result leaves the caller only to return the pending error.
 */
#include "client_args.h"

#include <fmt/format.h>

#include "enums.h"
#include "errors.h"

namespace zembrix_py {

std::optional<std::string> path_arg(const ArgSpec& spec, PyObject* args, PyObject* kwargs) {
  auto a = bind<1>(spec, args, kwargs);
  if (!a) return std::nullopt;
  std::string path;
  if (!convert((*a)[0], "path", path)) return std::nullopt;
  return path;
}

std::optional<PathAndRecursive> path_and_recursive(const ArgSpec& spec, PyObject* args, PyObject* kwargs) {
  auto a = bind<2>(spec, args, kwargs);
  if (!a) return std::nullopt;
  PathAndRecursive out;
  // The keyword-only flag goes through convert_or_default, so the field's initial false from the
  // struct is what an omitted `recursive` relies on.
  if (!convert((*a)[0], "path", out.path) || !convert_or_default((*a)[1], "recursive", out.recursive)) {
    return std::nullopt;
  }
  return out;
}

std::optional<DeleteArgs> delete_args(const ArgSpec& spec, PyObject* args, PyObject* kwargs) {
  auto a = bind<4>(spec, args, kwargs);
  if (!a) return std::nullopt;
  DeleteArgs out;
  if (!convert((*a)[0], "path", out.path) || !convert_or_default((*a)[1], "recursive", out.flags.recursive) ||
      !convert_or_default((*a)[2], "unchecked", out.flags.unchecked) ||
      !convert_or_default((*a)[3], "zembrix_only", out.flags.zembrix_only)) {
    return std::nullopt;
  }
  return out;
}

std::optional<DeleteArgs> delete_with_options_args(const ArgSpec& spec, PyObject* args, PyObject* kwargs) {
  auto a = bind<2>(spec, args, kwargs);
  if (!a) return std::nullopt;
  DeleteArgs out;
  // The `options` object fills all three delete flags at once, in place of the keyword flags of
  // delete_args, so both delete forms produce the same DeleteArgs.
  if (!convert((*a)[0], "path", out.path) || !extract_delete_options_arg((*a)[1], "options", out.flags)) {
    return std::nullopt;
  }
  return out;
}

std::optional<RenameArgs> rename_args(const ArgSpec& spec, PyObject* args, PyObject* kwargs) {
  auto a = bind<2>(spec, args, kwargs);
  if (!a) return std::nullopt;
  RenameArgs out;
  if (!convert((*a)[0], "src", out.src) || !convert((*a)[1], "dst", out.dst)) return std::nullopt;
  return out;
}

std::optional<ReadRangeArgs> read_range_args(const ArgSpec& spec, PyObject* args, PyObject* kwargs) {
  auto a = bind<3>(spec, args, kwargs);
  if (!a) return std::nullopt;
  ReadRangeArgs out;
  // Both are converted as signed 64-bit values first, so a negative Python int is caught here
  // instead of wrapping in the unsigned fields. For example, offset=-1 and length=10 raise
  // InvalidArgument with "offset=-1, length=10" in the message.
  std::int64_t offset = 0;
  std::int64_t length = 0;
  if (!convert((*a)[0], "path", out.path) || !convert((*a)[1], "offset", offset) ||
      !convert((*a)[2], "length", length)) {
    return std::nullopt;
  }
  if (offset < 0 || length < 0) {
    raise(sdk_error_to_py(zembrix_sdk::SdkError::invalid_argument(fmt::format(
        "read_range offset and length must be non-negative (offset={}, length={})", offset, length))));
    return std::nullopt;
  }
  // Both values are known to be non-negative here, so the casts keep them unchanged.
  out.offset = static_cast<std::uint64_t>(offset);
  out.length = static_cast<std::uint64_t>(length);
  return out;
}

bool create_options_arg(PyObject* write_type, PyObject* block_size_bytes, PyObject* recursive,
                        zembrix_sdk::client::master::CreateFilePOptions& out) {
  std::optional<std::int32_t> type;
  std::optional<std::int64_t> block_size;
  bool is_recursive = false;
  if (!extract_write_type(write_type, "write_type", type) ||
      !convert(block_size_bytes, "block_size_bytes", block_size) ||
      !convert_or_default(recursive, "recursive", is_recursive)) {
    return false;
  }
  // An absent write type or block size leaves that option unset in `out`, while recursive is set
  // even when it is false.
  if (type) out.set_write_type(*type);
  if (block_size) out.set_block_size_bytes(*block_size);
  out.set_recursive(is_recursive);
  return true;
}

std::optional<WriteFileArgs> write_file_args(const ArgSpec& spec, PyObject* args, PyObject* kwargs) {
  auto a = bind<5>(spec, args, kwargs);
  if (!a) return std::nullopt;
  WriteFileArgs out;
  // The create options sit at bound positions 2 to 4 (write_type, block_size_bytes, recursive),
  // after path and data.
  if (!convert((*a)[0], "path", out.path) || !create_options_arg((*a)[2], (*a)[3], (*a)[4], out.options)) {
    return std::nullopt;
  }
  // `data` is only stored, and only after every other conversion has succeeded. It remains a
  // borrowed reference, tied to the call's arguments.
  out.data = (*a)[1];
  return out;
}

bool exit_args(const ArgSpec& spec, PyObject* args, PyObject* kwargs) {
  auto a = bind<3>(spec, args, kwargs);
  if (!a) return false;
  PyObject* exc_type = (*a)[0];
  // An omitted argument arrives as nullptr and is accepted like None; anything else must be a type
  // object. The exception value and the traceback are never inspected.
  if (exc_type != nullptr && exc_type != Py_None && !PyType_Check(exc_type)) {
    raise_not_instance(exc_type, "type");
    return noted("_exc_type");
  }
  return true;
}

}  // namespace zembrix_py
