/*
 * Defines the Python type AsyncZembrix: each method binds and checks its Python arguments, takes a
 * borrow of the client, fetches its handles and hands an SDK operation to `into_awaitable`, which
 * runs it as a task on the shared runtime and turns its value into a Python object when it
 * completes. `connect` is static and makes a new instance from the handles its task produces,
 * while `close` and `__aexit__` take the handles out of the instance for the orderly close. The
 * method table, the slots and the type spec at the end describe the type, and `async_zembrix_cell`
 * holds that spec. Python code cannot call the type to make an instance, so `connect` is the only
 * way to get one.
 */
#include "async_fs.h"

#include <unistd.h>

#include "awaitable.h"
#include "batch_methods.h"
#include "bytes_like.h"
#include "client_args.h"
#include "config_class.h"
#include "file_reader_class.h"
#include "file_writer_class.h"
#include "fs_ops.h"
#include "io/file_writer.h"
#include "options.h"
#include "positioned_read.h"
#include "status.h"
#include "status_list.h"
#include "sync_fs.h"

namespace zembrix_py {
namespace {

namespace rt = zembrix_sdk::rt;
using zembrix_sdk::URIStatus;
using zembrix_sdk::ZembrixConfig;

// The class name stored in every PyZembrix that `new_client` makes.
constexpr const char* kClassName = "AsyncZembrix";

// ---- Method plumbing -------------------------------------------------------------------------
// The operations (fs_ops.h) are handed to `into_awaitable`: each runs as a task of the shared
// runtime from the call on, whether or not its future is awaited, and ends with its SDK call;
// cancelling the future aborts it at its next suspension point, abandoning the request in flight.

PyZembrix& client(PyObject* self) { return state_of<PyZembrix>(self); }

// Empty when the borrow cannot be taken, and every caller then returns nullptr at once. The borrow
// lives only as long as the C++ call that took it, not as long as the awaitable.
std::optional<SharedBorrow> borrow_client(PyObject* self) {
  return SharedBorrow::take(instance<PyZembrix>(self)->borrow);
}

// The part every I/O method shares once its arguments are converted and checked: the
// receiver's borrow, the client's handles, then the operation `make_op(handles)` handed to the
// bridge, its value made into Python by `make`.
template <typename MakeOp, typename... Make>
PyObject* run_on_client(PyObject* self, MakeOp&& make_op, Make&&... make) {
  // The borrow comes first and stays held until the return, covering both the handle lookup and
  // the building of the operation. A failure to get the handles is raised from its error.
  auto borrow = borrow_client(self);
  if (!borrow) return nullptr;
  auto handles = client(self).handle();
  if (!handles) return raise(handles.error());
  // The callers' lambdas capture their converted arguments by reference. This works because
  // `make_op` runs here, before the caller returns, and moves those arguments into the operation
  // it returns.
  return into_awaitable(std::forward<MakeOp>(make_op)(std::move(*handles)), std::forward<Make>(make)...);
}

// ---- Lifecycle -------------------------------------------------------------------------------

constexpr const char* kConnectPos[] = {"config"};
// ArgSpec: the qualified name, the positional names, the count of positional arguments and the
// keyword set.
constexpr ArgSpec kConnectSpec{"AsyncZembrix.connect", kConnectPos, 1, {}};

// Completion step of `connect`: it wraps the new handles together with the current process id. If
// the type cell yields no type object, it returns nullptr and the handles are destroyed here.
PyObject* new_client(ClientHandles handles) {
  PyTypeObject* type = async_zembrix_cell.get();
  if (type == nullptr) return nullptr;  // the handles go without the orderly close
  return create_instance(type, PyZembrix(std::move(handles), getpid(), kClassName));
}

// The configuration is extracted into a `ZembrixConfig` of its own before the task starts, so the
// caller's `Config` is not read again.
PyObject* async_zembrix_connect(PyObject* /*cls*/, PyObject* args, PyObject* kwargs) {
  auto a = bind<1>(kConnectSpec, args, kwargs);
  if (!a) return nullptr;
  ZembrixConfig config;
  if (!extract_config_arg((*a)[0], "config", config)) return nullptr;
  // The connect task resolves to handles, which `new_client` turns into the Python instance.
  return into_awaitable(ops::connect(std::move(config)), new_client);
}

// The close shared by `close()` and `__aexit__`. The handles are taken out at the call, so the
// client counts as closed even when the awaitable cannot be made (the handles then go without
// the orderly close).
PyObject* close_client(PyObject* self) {
  // `take_for_close` decides whether a close can start, and its error is raised as is.
  auto taken = client(self).take_for_close();
  if (!taken) return raise(taken.error());
  return into_awaitable(ops::close(std::move(*taken)));
}

// A borrow is required before the close starts, as for any other method.
PyObject* async_zembrix_close(PyObject* self) {
  auto borrow = borrow_client(self);
  if (!borrow) return nullptr;
  return close_client(self);
}

// Resolves at once, so that `__aenter__` returns an awaitable like every other method.
rt::Task<ops::Outcome<void>> async_aenter() { co_return ops::Outcome<void>{}; }

PyObject* async_zembrix_aenter(PyObject* self) {
  // Resolves to the client itself, closed or not; the reference travels in the completion step.
  Ref me = Ref::borrow(self);
  // The lambda owns a strong reference to `self`, and releasing it hands that reference to the
  // future as its result. The client therefore stays alive until the awaitable completes.
  auto resolve = [me = std::move(me)]() mutable { return me.release(); };
  return into_awaitable(async_aenter(), std::move(resolve));
}

// `__aexit__` has no required positional arguments.
constexpr ArgSpec kExitSpec{"AsyncZembrix.__aexit__", kExitPos, 0, {}};

// The exit arguments are checked and then ignored, and the method closes the client exactly as
// `close()` does.
PyObject* async_zembrix_aexit(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!exit_args(kExitSpec, args, kwargs)) return nullptr;
  auto borrow = borrow_client(self);
  if (!borrow) return nullptr;
  return close_client(self);
}

// The text comes from the PyZembrix state.
PyObject* async_zembrix_repr(PyObject* self) { return py_str(client(self).repr()); }

// ---- Status and listing ----------------------------------------------------------------------

PyObject* status_to_py(URIStatus status) { return new_uri_status(std::move(status)); }

// Binds the single path argument.
constexpr ArgSpec kGetStatusSpec{"AsyncZembrix.get_status", kPathPos, 1, {}};
PyObject* async_zembrix_get_status(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto path = path_arg(kGetStatusSpec, args, kwargs);
  if (!path) return nullptr;
  // Runs on the filesystem handle, and the result becomes a `URIStatus` object.
  return run_on_client(
      self, [&](ClientHandles h) { return ops::get_status(std::move(h.fs), std::move(*path)); },
      status_to_py);
}

constexpr ArgSpec kExistsSpec{"AsyncZembrix.exists", kPathPos, 1, {}};
PyObject* async_zembrix_exists(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto path = path_arg(kExistsSpec, args, kwargs);
  if (!path) return nullptr;
  return run_on_client(
      self, [&](ClientHandles h) { return ops::exists(std::move(h.fs), std::move(*path)); }, py_bool);
}

// Takes the path plus the `recursive` keyword.
constexpr ArgSpec kListStatusSpec{"AsyncZembrix.list_status", kPathPos, 1, kRecursiveKw};
PyObject* async_zembrix_list_status(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto la = path_and_recursive(kListStatusSpec, args, kwargs);
  if (!la) return nullptr;
  return run_on_client(
      self,
      [&](ClientHandles h) { return ops::list_status(std::move(h.fs), std::move(la->path), la->recursive); },
      status_list_to_py);
}

// The vector is moved into a shared, immutable vector, and no entry object is made here.
PyObject* grouped_to_py(std::vector<URIStatus> list) {
  // The listing becomes the shared entry vector as it is, without a copy.
  return new_uri_status_list(std::make_shared<const std::vector<URIStatus>>(std::move(list)));
}

constexpr ArgSpec kListGroupedSpec{"AsyncZembrix.list_status_grouped", kPathPos, 1, kRecursiveKw};
PyObject* async_zembrix_list_status_grouped(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto la = path_and_recursive(kListGroupedSpec, args, kwargs);
  if (!la) return nullptr;
  // The same operation as `list_status`; only the conversion of its result differs.
  return run_on_client(
      self,
      [&](ClientHandles h) { return ops::list_status(std::move(h.fs), std::move(la->path), la->recursive); },
      grouped_to_py);
}

// ---- Namespace changes -----------------------------------------------------------------------

constexpr ArgSpec kMkdirSpec{"AsyncZembrix.mkdir", kPathPos, 1, kRecursiveKw};
// No converter is passed to `run_on_client` here.
PyObject* async_zembrix_mkdir(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto la = path_and_recursive(kMkdirSpec, args, kwargs);
  if (!la) return nullptr;
  return run_on_client(
      self, [&](ClientHandles h) { return ops::mkdir(std::move(h.fs), std::move(la->path), la->recursive); });
}

// Shared by `delete` and `delete_with_options`, whose binders both produce DeleteArgs: a path and
// the delete flags.
PyObject* run_delete(PyObject* self, DeleteArgs a) {
  return run_on_client(
      self, [&](ClientHandles h) { return ops::delete_path(std::move(h.fs), std::move(a.path), a.flags); });
}

constexpr ArgSpec kDeleteSpec{"AsyncZembrix.delete", kPathPos, 1, kDeleteKw};
PyObject* async_zembrix_delete(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = delete_args(kDeleteSpec, args, kwargs);
  if (!a) return nullptr;
  // The keyword flags are already folded into `a->flags` by `delete_args`.
  return run_delete(self, std::move(*a));
}

constexpr ArgSpec kDeleteWithOptionsSpec{"AsyncZembrix.delete_with_options", kDeleteWithOptionsPos, 2, {}};
PyObject* async_zembrix_delete_with_options(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = delete_with_options_args(kDeleteWithOptionsSpec, args, kwargs);
  if (!a) return nullptr;
  // The prebuilt options object is turned into the same DeleteArgs by its binder.
  return run_delete(self, std::move(*a));
}

constexpr ArgSpec kRenameSpec{"AsyncZembrix.rename", kRenamePos, 2, {}};
PyObject* async_zembrix_rename(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = rename_args(kRenameSpec, args, kwargs);
  if (!a) return nullptr;
  // Source and destination are moved into the operation.
  return run_on_client(self, [&](ClientHandles h) {
    return ops::rename(std::move(h.fs), std::move(a->src), std::move(a->dst));
  });
}

// ---- File contents ---------------------------------------------------------------------------

PyObject* bytes_to_py(zembrix_sdk::io::Bytes buffer) { return new_bytes(buffer); }

// File contents go through the client context handle, not the filesystem handle used by the status
// calls.
constexpr ArgSpec kReadFileSpec{"AsyncZembrix.read_file", kPathPos, 1, {}};
PyObject* async_zembrix_read_file(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto path = path_arg(kReadFileSpec, args, kwargs);
  if (!path) return nullptr;
  return run_on_client(
      self, [&](ClientHandles h) { return ops::read_file(std::move(h.context), std::move(*path)); },
      read_bytes_to_py);
}

constexpr ArgSpec kReadRangeSpec{"AsyncZembrix.read_range", kReadRangePos, 3, {}};
PyObject* async_zembrix_read_range(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = read_range_args(kReadRangeSpec, args, kwargs);
  if (!a) return nullptr;
  return run_on_client(
      self,
      [&](ClientHandles h) {
        // Offset and length are passed as bound, and any clamping to the file's end happens in the
        // operation.
        return ops::read_range(std::move(h.context), std::move(a->path), a->offset, a->length);
      },
      read_bytes_to_py);
}

constexpr ArgSpec kWriteFileSpec{"AsyncZembrix.write_file", kWriteFilePos, 2, kWriteFileKw};
// Not built on `run_on_client`, because the data has to be taken between the handle check and the
// start of the operation.
PyObject* async_zembrix_write_file(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = write_file_args(kWriteFileSpec, args, kwargs);
  if (!a) return nullptr;
  auto borrow = borrow_client(self);
  if (!borrow) return nullptr;
  auto handles = client(self).handle();
  if (!handles) return raise(handles.error());
  // Copied at the call, once the client is known to be usable: later changes to the caller's
  // object are not written.
  auto data = extract_bytes_like(a->data);
  // The data is converted only after the borrow and handle checks, so a closed client is reported
  // before an unusable `data` argument.
  if (!data) {
    noted("data");
    return nullptr;
  }
  // Resolves to the number of bytes written, made into a Python int.
  return into_awaitable(ops::write_file(std::move(handles->context), std::move(a->path), std::move(*data),
                                        std::move(a->options)),
                        py_uint);
}

// ---- Batches ---------------------------------------------------------------------------------
// One awaitable per batch: the whole batch runs as one task of the shared runtime, its items as
// coroutines of that task, and the results become Python objects once, when the future is
// completed. Cancelling the future cancels the running items and starts no other.

constexpr ArgSpec kBatchGetStatusSpec{"AsyncZembrix.batch_get_status", kBatchPathsPos, 1, {}};
// The batch runs on the filesystem handle, and its statuses use the same list conversion as
// `list_status`.
PyObject* async_zembrix_batch_get_status(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto paths = batch_paths_args(kBatchGetStatusSpec, args, kwargs);
  if (!paths) return nullptr;
  return run_on_client(
      self, [&](ClientHandles h) { return batch_get_status_op(std::move(h.fs), std::move(*paths)); },
      status_list_to_py);
}

constexpr ArgSpec kBatchExistsSpec{"AsyncZembrix.batch_exists", kBatchPathsPos, 1, {}};
PyObject* async_zembrix_batch_exists(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto paths = batch_paths_args(kBatchExistsSpec, args, kwargs);
  if (!paths) return nullptr;
  // One bool per path, in the order the batch returns them.
  return run_on_client(
      self, [&](ClientHandles h) { return batch_exists_op(std::move(h.fs), std::move(*paths)); },
      [](std::vector<bool> found) { return bool_list_to_py(found); });
}

constexpr ArgSpec kBatchCreateFileSpec{"AsyncZembrix.batch_create_file", kBatchPathsPos, 1,
                                       kBatchCreateFileKw};
// Uses the context handle and the shared creation options, and resolves to a list of byte counts.
PyObject* async_zembrix_batch_create_file(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = batch_create_file_args(kBatchCreateFileSpec, args, kwargs);
  if (!a) return nullptr;
  return run_on_client(
      self,
      [&](ClientHandles h) {
        return batch_create_file_op(std::move(h.context), std::move(a->paths), std::move(a->options));
      },
      [](std::vector<std::uint64_t> written) { return int_list_to_py(written); });
}

constexpr ArgSpec kBatchOpenFileSpec{"AsyncZembrix.batch_open_file", kBatchPathsPos, 1, {}};
PyObject* async_zembrix_batch_open_file(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto paths = batch_paths_args(kBatchOpenFileSpec, args, kwargs);
  if (!paths) return nullptr;
  // The opened readers are wrapped by `async_file_readers_to_py`.
  return run_on_client(
      self, [&](ClientHandles h) { return batch_open_file_op(std::move(h.context), std::move(*paths)); },
      async_file_readers_to_py);
}

constexpr ArgSpec kBatchCreateDirSpec{"AsyncZembrix.batch_create_dir", kBatchPathsPos, 1, kRecursiveKw};
PyObject* async_zembrix_batch_create_dir(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = batch_recursive_args(kBatchCreateDirSpec, args, kwargs);
  if (!a) return nullptr;
  // No converter is passed here.
  return run_on_client(self, [&](ClientHandles h) {
    return batch_create_dir_op(std::move(h.fs), std::move(a->paths), a->recursive);
  });
}

constexpr ArgSpec kBatchRenameSpec{"AsyncZembrix.batch_rename", kBatchPairsPos, 1, {}};
PyObject* async_zembrix_batch_rename(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto pairs = batch_rename_args(kBatchRenameSpec, args, kwargs);
  if (!pairs) return nullptr;
  // `batch_rename_args` has already split the flat Python list into source and destination pairs.
  return run_on_client(self,
                       [&](ClientHandles h) { return batch_rename_op(std::move(h.fs), std::move(*pairs)); });
}

constexpr ArgSpec kBatchDeleteSpec{"AsyncZembrix.batch_delete", kBatchPathsPos, 1, kDeleteKw};
PyObject* async_zembrix_batch_delete(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = batch_delete_args(kBatchDeleteSpec, args, kwargs);
  if (!a) return nullptr;
  // Every path is deleted with the same flags.
  return run_on_client(
      self, [&](ClientHandles h) { return batch_delete_op(std::move(h.fs), std::move(a->paths), a->flags); });
}

constexpr ArgSpec kBatchListStatusSpec{"AsyncZembrix.batch_list_status", kBatchDirsPos, 1, kRecursiveKw};
PyObject* async_zembrix_batch_list_status(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = batch_recursive_args(kBatchListStatusSpec, args, kwargs);
  if (!a) return nullptr;
  return run_on_client(
      self,
      [&](ClientHandles h) {
        // Resolves to one list of entries per directory.
        return batch_list_status_op(std::move(h.fs), std::move(a->paths), a->recursive);
      },
      nested_status_lists_to_py);
}

constexpr ArgSpec kBatchListGroupedSpec{"AsyncZembrix.batch_list_status_grouped", kBatchDirsPos, 1,
                                        kRecursiveKw};
PyObject* async_zembrix_batch_list_status_grouped(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = batch_recursive_args(kBatchListGroupedSpec, args, kwargs);
  if (!a) return nullptr;
  return run_on_client(
      self,
      [&](ClientHandles h) {
        // Resolves to one lazy list per directory.
        return batch_list_status_grouped_op(std::move(h.fs), std::move(a->paths), a->recursive);
      },
      grouped_lists_to_py);
}

// ---- Streams ---------------------------------------------------------------------------------

constexpr ArgSpec kOpenFileSpec{"AsyncZembrix.open_file", kPathPos, 1, {}};
// The stream is opened on the context handle, and the reader is wrapped when the open completes.
PyObject* async_zembrix_open_file(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto path = path_arg(kOpenFileSpec, args, kwargs);
  if (!path) return nullptr;
  return run_on_client(
      self, [&](ClientHandles h) { return open_file_in_stream(std::move(h.context), std::move(*path)); },
      new_async_file_reader);
}

constexpr ArgSpec kCreateFileSpec{"AsyncZembrix.create_file", kPathPos, 1, kCreateFileKw};
PyObject* async_zembrix_create_file(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = create_file_args(kCreateFileSpec, args, kwargs);
  if (!a) return nullptr;
  // The path is copied into the operation instead of moved, because the completion lambda also
  // captures it to name the writer. A move would leave the lambda with an empty path.
  return run_on_client(
      self,
      [&](ClientHandles h) { return open_file_writer(std::move(h.context), a->path, std::move(a->options)); },
      [path = a->path](auto writer) { return new_async_file_writer(std::move(writer), path); });
}

// ---- Block-direct reads ----------------------------------------------------------------------

constexpr ArgSpec kPositionedReadSpec{"AsyncZembrix.positioned_read", kPathPos, 1, positioned::kReadKw};
// Receives every handle, not a single one.
PyObject* async_zembrix_positioned_read(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = positioned::read_args(kPositionedReadSpec, args, kwargs);
  if (!a) return nullptr;
  return run_on_client(
      self, [&](ClientHandles h) { return positioned::read(std::move(h), std::move(*a)); }, bytes_to_py);
}

constexpr ArgSpec kAcquireSpec{"AsyncZembrix.acquire_worker_for_block", positioned::kAcquirePos, 1, {}};
PyObject* async_zembrix_acquire_worker_for_block(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = positioned::acquire_args(kAcquireSpec, args, kwargs);
  if (!a) return nullptr;
  // Resolves to a worker client wrapped by `new_async_worker_client`.
  return run_on_client(
      self, [&](ClientHandles h) { return positioned::acquire(std::move(h), std::move(*a)); },
      new_async_worker_client);
}

// ---- Type object -----------------------------------------------------------------------------

constexpr int kWithArgs = METH_VARARGS | METH_KEYWORDS;

// Each entry wraps its function through `call_kw` or `call_noargs`, matching the METH flags. The
// "name(signature)\n--\n\n" opening of each docstring gives Python a text signature. `connect` is
// METH_STATIC, so it is called on the class. The all-null entry ends the table.
PyMethodDef async_zembrix_methods[] = {
    {"connect", as_cfunction(call_kw<async_zembrix_connect>), kWithArgs | METH_STATIC,
     "connect(config)\n--\n\n"
     "`await AsyncZembrix.connect(config)` → `AsyncZembrix`. The bootstrap is asynchronous because "
     "it performs the initial Master and Worker handshake. The configuration is copied, so the "
     "caller may reuse its `Config`."},
    {"close", as_cfunction(call_noargs<async_zembrix_close>), METH_NOARGS,
     "close($self)\n--\n\n"
     "`await fs.close()`. Shuts down the master and worker connections of this client. "
     "Idempotent: closing an already-closed client does nothing. Every other method raises "
     "`RuntimeError` afterwards."},
    {"__aenter__", as_cfunction(call_noargs<async_zembrix_aenter>), METH_NOARGS, "__aenter__($self)\n--\n\n"},
    {"__aexit__", as_cfunction(call_kw<async_zembrix_aexit>), kWithArgs,
     "__aexit__($self, _exc_type=None, _exc_value=None, _traceback=None)\n--\n\n"
     "Closes the client; an exception raised inside the `async with` block propagates unchanged."},
    {"get_status", as_cfunction(call_kw<async_zembrix_get_status>), kWithArgs,
     "get_status($self, path)\n--\n\n`await fs.get_status(path)` → `URIStatus`."},
    {"list_status", as_cfunction(call_kw<async_zembrix_list_status>), kWithArgs,
     "list_status($self, path, *, recursive=False)\n--\n\n"
     "`await fs.list_status(path, recursive=False)` → `list[URIStatus]`."},
    {"list_status_grouped", as_cfunction(call_kw<async_zembrix_list_status_grouped>), kWithArgs,
     "list_status_grouped($self, path, *, recursive=False)\n--\n\n"
     "`await fs.list_status_grouped(path, recursive=False)` → `URIStatusList`.\n\n"
     "Only the making of Python objects is deferred: the RPC, the decoding and the conversion to "
     "records all finish before the awaitable completes. `len()` makes no object and indexing "
     "makes one, so a large listing costs the event loop nothing until it is used. Use the eager "
     "`list_status` when a plain list is needed, for slicing or for other libraries."},
    {"exists", as_cfunction(call_kw<async_zembrix_exists>), kWithArgs,
     "exists($self, path)\n--\n\n`await fs.exists(path)` → `bool`."},
    {"mkdir", as_cfunction(call_kw<async_zembrix_mkdir>), kWithArgs,
     "mkdir($self, path, *, recursive=False)\n--\n\n"
     "`await fs.mkdir(path, recursive=False)`. Creating an already-existing directory is not an "
     "error: the request always allows an existing directory. `recursive=True` silently creates "
     "any missing intermediate directories."},
    {"delete", as_cfunction(call_kw<async_zembrix_delete>), kWithArgs,
     "delete($self, path, *, recursive=False, unchecked=True, zembrix_only=False)\n--\n\n"
     "`await fs.delete(path, *, recursive=False, unchecked=True, zembrix_only=False)`. The keyword "
     "flags map one to one to the SDK's `DeleteOptions`; an already-built `DeleteOptions` goes to "
     "`delete_with_options()`."},
    {"delete_with_options", as_cfunction(call_kw<async_zembrix_delete_with_options>), kWithArgs,
     "delete_with_options($self, path, options)\n--\n\n"
     "`await fs.delete_with_options(path, opts)`: the same as `delete()` but takes a pre-built "
     "`DeleteOptions` object."},
    {"rename", as_cfunction(call_kw<async_zembrix_rename>), kWithArgs,
     "rename($self, src, dst)\n--\n\n`await fs.rename(src, dst)`."},
    {"read_file", as_cfunction(call_kw<async_zembrix_read_file>), kWithArgs,
     "read_file($self, path)\n--\n\n"
     "`await fs.read_file(path)` → `bytes`: the whole file, read straight from the Workers; the "
     "whole file is held in memory at once."},
    {"read_range", as_cfunction(call_kw<async_zembrix_read_range>), kWithArgs,
     "read_range($self, path, offset, length)\n--\n\n"
     "`await fs.read_range(path, offset, length)` → `bytes`: at most `length` bytes from `offset`, "
     "fewer when the range passes the end of the file (empty at or past the end)."},
    {"write_file", as_cfunction(call_kw<async_zembrix_write_file>), kWithArgs,
     "write_file($self, path, data, *, write_type=None, block_size_bytes=None, recursive=False)\n--\n\n"
     "`await fs.write_file(path, data)` → `int`: creates `path`, writes `data` (bytes, bytearray, "
     "memoryview or a sequence of ints 0..255; taken at the call, later changes to it are not written) and "
     "completes the file; "
     "resolves to the number of bytes written. `write_type=None` leaves the choice to the "
     "configuration or the cluster; `block_size_bytes=None` or 0 uses the configured block size."},
    {"batch_get_status", as_cfunction(call_kw<async_zembrix_batch_get_status>), kWithArgs,
     "batch_get_status($self, paths)\n--\n\n"
     "`await fs.batch_get_status(paths)` → `list[URIStatus]`.\n\n"
     "Runs `get_status` for every path with at most `BATCH_CONCURRENCY_LIMIT` (64) requests in flight; "
     "the statuses come in input order. The whole batch fails with the error of the first failed path "
     "in input order (single `get_status` calls isolate errors per path); a failed batch does not "
     "cancel the requests already sent."},
    {"batch_exists", as_cfunction(call_kw<async_zembrix_batch_exists>), kWithArgs,
     "batch_exists($self, paths)\n--\n\n"
     "`await fs.batch_exists(paths)` → `list[bool]`.\n\n"
     "Runs `exists` for every path with bounded concurrency; the answers come in input order."},
    {"batch_open_file", as_cfunction(call_kw<async_zembrix_batch_open_file>), kWithArgs,
     "batch_open_file($self, paths)\n--\n\n"
     "`await fs.batch_open_file(paths)` → `list[AsyncFileReader]`.\n\n"
     "Opens every path with at most 64 opens in flight and resolves to the readers in input order. "
     "A failed batch raises its first failure and drops, and so closes, the streams it opened."},
    {"batch_create_file", as_cfunction(call_kw<async_zembrix_batch_create_file>), kWithArgs,
     "batch_create_file($self, paths, *, write_type=None, block_size_bytes=None, recursive=False)\n--\n\n"
     "`await fs.batch_create_file(paths, write_type=None, block_size_bytes=None, recursive=False)` → "
     "`list[int]`.\n\n"
     "Creates and completes an empty file at every path and returns the bytes written per file "
     "(always 0), in input order. Fails as a whole on the first error."},
    {"batch_create_dir", as_cfunction(call_kw<async_zembrix_batch_create_dir>), kWithArgs,
     "batch_create_dir($self, paths, *, recursive=False)\n--\n\n"
     "`await fs.batch_create_dir(paths, recursive=False)`.\n\n"
     "Creates every directory with bounded concurrency. Fails as a whole on the first error."},
    {"batch_rename", as_cfunction(call_kw<async_zembrix_batch_rename>), kWithArgs,
     "batch_rename($self, pairs)\n--\n\n"
     "`await fs.batch_rename(pairs)`.\n\n"
     "Renames every pair of the flat list `[src_0, dst_0, src_1, dst_1, ...]` (of even length). "
     "Fails as a whole on the first error."},
    {"batch_delete", as_cfunction(call_kw<async_zembrix_batch_delete>), kWithArgs,
     "batch_delete($self, paths, *, recursive=False, unchecked=True, zembrix_only=False)\n--\n\n"
     "`await fs.batch_delete(paths, recursive=False, unchecked=True, zembrix_only=False)`.\n\n"
     "Deletes every path with bounded concurrency. Fails as a whole on the first error."},
    {"batch_list_status", as_cfunction(call_kw<async_zembrix_batch_list_status>), kWithArgs,
     "batch_list_status($self, dirs, *, recursive=False)\n--\n\n"
     "`await fs.batch_list_status(dirs, recursive=False)` → `list[list[URIStatus]]`.\n\n"
     "Lists every directory; one list of entries per directory, in input order. Fails as a whole on "
     "the first error."},
    {"batch_list_status_grouped", as_cfunction(call_kw<async_zembrix_batch_list_status_grouped>), kWithArgs,
     "batch_list_status_grouped($self, dirs, *, recursive=False)\n--\n\n"
     "`await fs.batch_list_status_grouped(dirs, recursive=False)` → `list[URIStatusList]`.\n\n"
     "The lazy counterpart of `batch_list_status`: one Python object per directory instead of one per "
     "entry (32 directories of 100 entries give 32 objects instead of 3200)."},
    {"open_file", as_cfunction(call_kw<async_zembrix_open_file>), kWithArgs,
     "open_file($self, path)\n--\n\n"
     "`await fs.open_file(path)` → `AsyncFileReader`: a seekable stream over the file; it stays "
     "readable after this client is closed."},
    {"create_file", as_cfunction(call_kw<async_zembrix_create_file>), kWithArgs,
     "create_file($self, path, *, write_type=None, block_size_bytes=None, recursive=False)\n--\n\n"
     "`await fs.create_file(path)` → `AsyncFileWriter`: creates `path` for writing as a stream; "
     "`close()` completes the file, `cancel()` abandons it."},
    {"positioned_read", as_cfunction(call_kw<async_zembrix_positioned_read>), kWithArgs,
     "positioned_read($self, path, *, block_index=0, offset=0, length=..., chunk_size=...)\n--\n\n"
     "`await fs.positioned_read(path, block_index=0, offset=0, length=-1, chunk_size=1 MiB)` → "
     "`bytes`: finds block `block_index` of the file, picks its Worker, takes a pooled connection and "
     "reads `length` bytes from `offset` inside the block (-1: to the end of the block) in one "
     "positioned read. For the last block of a file, -1 returns only the bytes the block really "
     "holds, which may be fewer than the block size."},
    {"acquire_worker_for_block", as_cfunction(call_kw<async_zembrix_acquire_worker_for_block>), kWithArgs,
     "acquire_worker_for_block($self, block_id, path=None)\n--\n\n"
     "`await fs.acquire_worker_for_block(block_id, path)` → `AsyncWorkerClient` on the pooled "
     "connection to the Worker chosen for the block. Pass `path` whenever possible: the Worker is "
     "then chosen from the block's known locations, and the handle carries the under-storage "
     "options of the block."},
    {nullptr, nullptr, 0, nullptr},
};

// There is no constructor slot: instances come only from `new_client`. The weakref members let
// Python code hold weak references to a client.
PyType_Slot async_zembrix_slots[] = {
    {Py_tp_doc, const_cast<char*>("Async Zembrix filesystem client.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<PyZembrix>)},
    {Py_tp_repr, reinterpret_cast<void*>(unary_slot<async_zembrix_repr>)},
    {Py_tp_methods, async_zembrix_methods},
    {Py_tp_members, weakref_members()},
    {0, nullptr},
};

// The basic size is the size of the Instance that wraps PyZembrix, with no per-item size.
// DISALLOW_INSTANTIATION makes a call of `AsyncZembrix()` fail from Python.
PyType_Spec async_zembrix_spec = {"zembrix._zembrix.AsyncZembrix", sizeof(Instance<PyZembrix>), 0,
                                  Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                  async_zembrix_slots};

}  // namespace

// Outside the anonymous namespace, so code elsewhere can reach the type. `new_client` reads it
// through `get()` and gets null when no type object exists.
TypeCell async_zembrix_cell(&async_zembrix_spec, "AsyncZembrix");

}  // namespace zembrix_py
