#include "client_args.h"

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

bool exit_args(const ArgSpec& spec, PyObject* args, PyObject* kwargs) {
  auto a = bind<3>(spec, args, kwargs);
  if (!a) return false;
  PyObject* exc_type = (*a)[0];
  if (exc_type != nullptr && exc_type != Py_None && !PyType_Check(exc_type)) {
    raise_not_instance(exc_type, "type");
    return noted("_exc_type");
  }
  return true;
}

}  // namespace zembrix_py
