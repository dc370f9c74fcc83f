/*
 * Turns the positional and keyword arguments of the batch methods into owned C++ values, runs each
 * batch as one `run_batch` over a per-item SDK call, and turns the collected values back into
 * Python lists. Argument readers return nullopt as soon as one conversion fails. Each operation
 * builds a lambda that copies the shared handle and flags and takes one item by value, so the
 * batch owns everything its items use. The result converters either take values by const reference
 * or move each record into its Python object.
 */
#include "batch_methods.h"

#include "client_args.h"
#include "enums.h"
#include "fs_ops.h"
#include "sync_fs.h"

namespace zembrix_py {
namespace {

namespace rt = zembrix_sdk::rt;
using zembrix_sdk::URIStatus;
using zembrix_sdk::client::master::CreateFilePOptions;

// A listing made into a shared entry vector as its item finishes, without a copy.
rt::Task<ops::Outcome<StatusEntries>> grouped_listing(FsHandle fs, std::string dir, bool recursive) {
  // A failed listing passes its error through unchanged; only a successful listing is wrapped.
  auto listed = co_await ops::list_status(std::move(fs), std::move(dir), recursive);
  if (!listed) co_return std::unexpected(std::move(listed).error());
  // The listed vector is moved, not copied, into a shared pointer to a const vector, so later
  // readers share one immutable listing.
  co_return std::make_shared<const std::vector<URIStatus>>(std::move(*listed));
}

// A new list with one element per item, each item moved into the object `make` creates.
template <typename T, typename F>
PyObject* moved_list(std::vector<T> items, F&& make) {
  // The new list's slots start empty and must all be filled before the list is returned; a null
  // from PyList_New already carries the Python MemoryError.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // `make` receives the element by move, so `items[i]` is left moved-from; on a null result the
    // remaining slots stay unfilled and the function returns early without handing out the list.
    PyObject* item = make(std::move(items[i]));
    if (item == nullptr) return nullptr;
    // Since PyList_SetItem steals the reference, `item` needs no release here.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals `item`
  }
  // Ownership of the filled list passes to the caller.
  return list.release();
}

}  // namespace

// ---- Arguments -------------------------------------------------------------------------------

std::optional<std::vector<std::string>> batch_paths_args(const ArgSpec& spec, PyObject* args,
                                                         PyObject* kwargs) {
  auto a = bind<1>(spec, args, kwargs);
  if (!a) return std::nullopt;
  std::vector<std::string> paths;
  if (!convert((*a)[0], spec.positional[0], paths)) return std::nullopt;
  return paths;
}

std::optional<BatchRecursiveArgs> batch_recursive_args(const ArgSpec& spec, PyObject* args,
                                                       PyObject* kwargs) {
  auto a = bind<2>(spec, args, kwargs);
  if (!a) return std::nullopt;
  BatchRecursiveArgs out;
  // The `||` chain stops at the first conversion that fails, so only that argument's error is
  // raised and later arguments are not read.
  if (!convert((*a)[0], spec.positional[0], out.paths) ||
      !convert_or_default((*a)[1], "recursive", out.recursive)) {
    return std::nullopt;
  }
  return out;
}

std::optional<BatchDeleteArgs> batch_delete_args(const ArgSpec& spec, PyObject* args, PyObject* kwargs) {
  auto a = bind<4>(spec, args, kwargs);
  if (!a) return std::nullopt;
  BatchDeleteArgs out;
  if (!convert((*a)[0], spec.positional[0], out.paths) ||
      !convert_or_default((*a)[1], "recursive", out.flags.recursive) ||
      !convert_or_default((*a)[2], "unchecked", out.flags.unchecked) ||
      !convert_or_default((*a)[3], "zembrix_only", out.flags.zembrix_only)) {
    return std::nullopt;
  }
  return out;
}

std::optional<BatchCreateFileArgs> batch_create_file_args(const ArgSpec& spec, PyObject* args,
                                                          PyObject* kwargs) {
  auto a = bind<4>(spec, args, kwargs);
  if (!a) return std::nullopt;
  BatchCreateFileArgs out;
  if (!convert((*a)[0], spec.positional[0], out.paths) ||
      !create_options_arg((*a)[1], (*a)[2], (*a)[3], out.options)) {
    return std::nullopt;
  }
  return out;
}

std::optional<RenamePairs> batch_rename_args(const ArgSpec& spec, PyObject* args, PyObject* kwargs) {
  auto a = bind<1>(spec, args, kwargs);
  if (!a) return std::nullopt;
  std::vector<std::string> flat;
  if (!convert((*a)[0], spec.positional[0], flat)) return std::nullopt;
  // For example, ["a", "b", "c"] is rejected, while ["a", "b", "c", "d"] becomes the pairs (a, b)
  // and (c, d).
  if (flat.size() % 2 != 0) {
    raise(PyExc_ValueError, "pairs must have even length (flat src, dst, src, dst, ...)");
    return std::nullopt;
  }
  RenamePairs pairs;
  pairs.reserve(flat.size() / 2);
  // Strings are moved out of `flat`, which is discarded afterwards, so each path is stored once.
  for (std::size_t i = 0; i < flat.size(); i += 2)
    pairs.emplace_back(std::move(flat[i]), std::move(flat[i + 1]));
  return pairs;
}

// ---- Operations ------------------------------------------------------------------------------

rt::Task<BatchResult<URIStatus, PendingError>> batch_get_status_op(FsHandle fs,
                                                                   std::vector<std::string> paths) {
  // The lambda copies `fs` once; each call copies it again into the item's operation, while the
  // path is moved in.
  auto item = [fs](std::string path) { return ops::get_status(fs, std::move(path)); };
  co_return co_await run_batch(std::move(paths), std::move(item));
}

rt::Task<BatchResult<bool, PendingError>> batch_exists_op(FsHandle fs, std::vector<std::string> paths) {
  auto item = [fs](std::string path) { return ops::exists(fs, std::move(path)); };
  co_return co_await run_batch(std::move(paths), std::move(item));
}

rt::Task<BatchResult<std::uint64_t, PendingError>> batch_create_file_op(ops::ContextHandle context,
                                                                        std::vector<std::string> paths,
                                                                        CreateFilePOptions options) {
  // Both `context` and `options` are captured by value and passed to every item; the empty Bytes
  // makes each item create a file with zero bytes.
  auto item = [context, options](std::string path) {
    return ops::write_file(context, std::move(path), zembrix_sdk::io::Bytes(), options);
  };
  co_return co_await run_batch(std::move(paths), std::move(item));
}

rt::Task<BatchResult<void, PendingError>> batch_create_dir_op(FsHandle fs, std::vector<std::string> paths,
                                                              bool recursive) {
  auto item = [fs, recursive](std::string path) { return ops::mkdir(fs, std::move(path), recursive); };
  co_return co_await run_batch(std::move(paths), std::move(item));
}

rt::Task<BatchResult<void, PendingError>> batch_rename_op(FsHandle fs, RenamePairs pairs) {
  // Taking the pair by value lets its two strings be moved into `ops::rename`.
  auto item = [fs](std::pair<std::string, std::string> pair) {
    return ops::rename(fs, std::move(pair.first), std::move(pair.second));
  };
  co_return co_await run_batch(std::move(pairs), std::move(item));
}

rt::Task<BatchResult<void, PendingError>> batch_delete_op(FsHandle fs, std::vector<std::string> paths,
                                                          DeleteFlags flags) {
  auto item = [fs, flags](std::string path) { return ops::delete_path(fs, std::move(path), flags); };
  co_return co_await run_batch(std::move(paths), std::move(item));
}

rt::Task<BatchResult<std::vector<URIStatus>, PendingError>> batch_list_status_op(
    FsHandle fs, std::vector<std::string> dirs, bool recursive) {
  auto item = [fs, recursive](std::string dir) { return ops::list_status(fs, std::move(dir), recursive); };
  co_return co_await run_batch(std::move(dirs), std::move(item));
}

rt::Task<BatchResult<StatusEntries, PendingError>> batch_list_status_grouped_op(FsHandle fs,
                                                                                std::vector<std::string> dirs,
                                                                                bool recursive) {
  // Calling `grouped_listing` instead of `list_status` makes each item's listing shared as soon as
  // that item finishes, rather than after the whole batch completes.
  auto item = [fs, recursive](std::string dir) { return grouped_listing(fs, std::move(dir), recursive); };
  co_return co_await run_batch(std::move(dirs), std::move(item));
}

// ---- Results ---------------------------------------------------------------------------------

PyObject* bool_list_to_py(const std::vector<bool>& values) { return py_list(values, py_bool); }

PyObject* int_list_to_py(const std::vector<std::uint64_t>& values) { return py_list(values, py_uint); }

PyObject* nested_status_lists_to_py(std::vector<std::vector<URIStatus>> lists) {
  // Each inner vector is moved into `status_list_to_py`, so its records are not copied.
  return moved_list(std::move(lists), status_list_to_py);
}

PyObject* grouped_lists_to_py(std::vector<StatusEntries> lists) {
  // Each StatusEntries value is moved into `new_uri_status_list`, one list object per directory.
  return moved_list(std::move(lists), new_uri_status_list);
}

}  // namespace zembrix_py
