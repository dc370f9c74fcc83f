/*
 * Implements the blocking Python client type. Each method converts its arguments, takes a shared
 * borrow on the receiver and a copy of the client's handles, and hands an operation task to
 * `guarded_block_on`. That call runs the task on the shared runtime with the interpreter lock
 * released, and a `make` step turns its outcome into a Python object. `PyZembrix` keeps the
 * handles behind a lock and refuses every use from a process other than its creator. Close swaps
 * the handles out, so later calls find the client closed. Handles of clients destroyed in a forked
 * child are parked on a lock-free list instead of being released.
 */
#include "sync_fs.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>

#include "batch_methods.h"
#include "bytes_like.h"
#include "client_args.h"
#include "config_class.h"
#include "context.h"
#include "enums.h"
#include "file_reader_class.h"
#include "file_writer_class.h"
#include "fs/base_filesystem.h"
#include "fs_ops.h"
#include "io/file_writer.h"
#include "options.h"
#include "positioned_read.h"
#include "runtime.h"
#include "status.h"
#include "status_list.h"
#include "stream_bridge.h"

namespace zembrix_py {
namespace {

namespace rt = zembrix_sdk::rt;
using zembrix_sdk::URIStatus;
using zembrix_sdk::ZembrixConfig;
using zembrix_sdk::context::FileSystemContext;
using zembrix_sdk::fs::BaseFileSystem;

using ops::Outcome;

// ---- Operations ------------------------------------------------------------------------------
// The operations (fs_ops.h) are handed to `guarded_block_on`, which owns them: each runs as a
// task of the shared runtime while the calling thread waits with the interpreter lock released,
// and ends with its SDK call. A signal handler that raises meanwhile (Ctrl-C) aborts it at its
// next suspension point, which abandons the request; a refusal of the bridge drops it before it
// starts, releasing what it owns.

// ---- Method plumbing -------------------------------------------------------------------------

PyZembrix& client(PyObject* self) { return state_of<PyZembrix>(self); }

// The shared borrow every method holds on its receiver for the length of the call.
std::optional<SharedBorrow> borrow_client(PyObject* self) {
  // Callers treat an empty result as a raised error and return nullptr at once, before touching
  // the client's state.
  return SharedBorrow::take(instance<PyZembrix>(self)->borrow);
}

// `handle()` returns a copy, so the client keeps its own handles and only this call's copy is
// moved onward. In a forked child, after close, or with a poisoned lock, the error becomes the
// Python exception and the result is empty.
std::optional<ClientHandles> take_handles(PyObject* self) {
  auto handles = client(self).handle();
  if (!handles) {
    raise(handles.error());
    return std::nullopt;
  }
  return std::move(*handles);
}

// Blocks on `op` and turns its outcome into the method's return value (`make` runs with the
// interpreter lock held again).
template <typename T, typename Make>
PyObject* block_and_convert(rt::Task<Outcome<T>> op, Make&& make) {
  // Passes the client's refusal texts rather than the streaming ones that `block_on_stream` uses
  // by default, so a call refused inside an async runtime or event loop names this class's
  // alternatives.
  return block_on_stream(std::move(op), std::forward<Make>(make), kZembrixRefusals);
}

// A wrapper with no parameters: for operations whose outcome is void, `block_on_stream` calls
// `make()` with no argument, and this makes the result None.
PyObject* none() { return py_none(); }

// The part every I/O method shares once its arguments are converted: the receiver's borrow, the
// client's handles, then the operation `make_op(fs)` blocked on and its result made into Python
// by `make`.
template <typename MakeOp, typename Make>
PyObject* run_on_fs(PyObject* self, MakeOp&& make_op, Make&& make) {
  // The borrow is taken before the handles and stays in scope until the call returns, so it covers
  // the whole blocking wait. The borrow also comes after argument conversion, so a bad argument
  // fails without touching the client.
  auto borrow = borrow_client(self);
  if (!borrow) return nullptr;
  auto h = take_handles(self);
  if (!h) return nullptr;
  // Only the filesystem handle is moved into the operation; the rest of the copied handles stay in
  // `h` until this function returns.
  return block_and_convert(std::forward<MakeOp>(make_op)(std::move(h->fs)), std::forward<Make>(make));
}

// ---- Lifecycle -------------------------------------------------------------------------------

constexpr const char* kNewPos[] = {"config"};
constexpr ArgSpec kNewSpec{"Zembrix.__new__", kNewPos, 1, {}};

// Connecting happens before any Python object exists. A bad argument, a refusal of the bridge or a
// failed connect each return nullptr with the error set, and no instance is created.
PyObject* zembrix_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  auto a = bind<1>(kNewSpec, args, kwargs);
  if (!a) return nullptr;
  ZembrixConfig config;
  if (!extract_config_arg((*a)[0], "config", config)) return nullptr;
  // Goes through the same refusal check as every method, so constructing the client while an event
  // loop runs on this thread raises instead of blocking.
  auto out = guarded_block_on(ops::connect(std::move(config)), kZembrixRefusals);
  if (!out) return nullptr;
  if (!*out) return raise(out->error());
  // The creator is `getpid()` at construction; `handle()` and `take_for_close()` later compare the
  // current process against it.
  return create_instance(type, PyZembrix(std::move(**out), getpid()));
}

// The close shared by `close()` and `__exit__`: false with the Python error set on failure.
bool close_client(PyObject* self) {
  // Swaps the handles out under the lock. From here on the client is closed for every other
  // method, whatever the close operation below returns.
  auto taken = client(self).take_for_close();
  if (!taken) {
    raise(taken.error());
    return false;
  }
  // Nothing was taken: the client was already closed, or its lock was poisoned. Both count as
  // success, which makes a second `close()` a no-op.
  if (!*taken) return true;
  // On a refusal the operation is dropped unrun, which releases the handles without the orderly
  // close; the client stays closed either way.
  auto out = guarded_block_on(ops::close(std::move(*taken)), kZembrixRefusals);
  if (!out) return false;
  if (!*out) {
    raise(out->error());
    return false;
  }
  return true;
}

PyObject* zembrix_close(PyObject* self) {
  // The shared borrow is held across the whole close, as every other method holds it across its
  // call.
  auto borrow = borrow_client(self);
  if (!borrow) return nullptr;
  return close_client(self) ? py_none() : nullptr;
}

// Does no check of its own: it returns the receiver with a new reference held by the caller. A
// closed client still enters `with`, and only its methods raise.
PyObject* zembrix_enter(PyObject* self) { return Ref::borrow(self).release(); }

constexpr ArgSpec kExitSpec{"Zembrix.__exit__", kExitPos, 0, {}};

PyObject* zembrix_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Argument checking comes before the borrow, so a malformed `__exit__` call neither borrows nor
  // closes.
  if (!exit_args(kExitSpec, args, kwargs)) return nullptr;
  auto borrow = borrow_client(self);
  if (!borrow) return nullptr;
  // Returns False and never True, so an exception raised inside the `with` block is not
  // suppressed. A close failure replaces the result with nullptr and its own error.
  return close_client(self) ? py_bool(false) : nullptr;
}

// Needs neither the borrow nor the handles; `repr()` reads the client under its lock and makes no
// fork check.
PyObject* zembrix_repr(PyObject* self) { return py_str(client(self).repr()); }

// ---- Status and listing ----------------------------------------------------------------------

constexpr ArgSpec kGetStatusSpec{"Zembrix.get_status", kPathPos, 1, {}};
// Pattern shared by the `run_on_fs` methods: `make_op` captures the converted arguments by
// reference, which holds because `run_on_fs` calls it before this function returns. The path is
// moved into the operation only after the borrow and handles succeed.
PyObject* zembrix_get_status(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto path = path_arg(kGetStatusSpec, args, kwargs);
  if (!path) return nullptr;
  return run_on_fs(
      self, [&](auto fs) { return ops::get_status(std::move(fs), std::move(*path)); },
      [](URIStatus status) { return new_uri_status(std::move(status)); });
}

constexpr ArgSpec kExistsSpec{"Zembrix.exists", kPathPos, 1, {}};
PyObject* zembrix_exists(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto path = path_arg(kExistsSpec, args, kwargs);
  if (!path) return nullptr;
  // `py_bool` is passed directly as `make`, receiving the operation's bool.
  return run_on_fs(
      self, [&](auto fs) { return ops::exists(std::move(fs), std::move(*path)); }, py_bool);
}

constexpr ArgSpec kListStatusSpec{"Zembrix.list_status", kPathPos, 1, kRecursiveKw};
PyObject* zembrix_list_status(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Same operation as `list_status`; only the conversion differs: each entry becomes a `URIStatus`
  // object now, in listing order.
  auto la = path_and_recursive(kListStatusSpec, args, kwargs);
  if (!la) return nullptr;
  return run_on_fs(
      self, [&](auto fs) { return ops::list_status(std::move(fs), std::move(la->path), la->recursive); },
      [](std::vector<URIStatus> list) { return status_list_to_py(std::move(list)); });
}

constexpr ArgSpec kListGroupedSpec{"Zembrix.list_status_grouped", kPathPos, 1, kRecursiveKw};
PyObject* zembrix_list_status_grouped(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto la = path_and_recursive(kListGroupedSpec, args, kwargs);
  if (!la) return nullptr;
  // Runs the same listing operation as `list_status`; the difference is entirely in `make`, which
  // builds one lazy `URIStatusList` instead of a list of objects.
  return run_on_fs(
      self, [&](auto fs) { return ops::list_status(std::move(fs), std::move(la->path), la->recursive); },
      [](std::vector<URIStatus> list) {
        // The listing becomes the shared entry vector as it is, without a copy.
        return new_uri_status_list(std::make_shared<const std::vector<URIStatus>>(std::move(list)));
      });
}

// ---- Namespace changes -----------------------------------------------------------------------

constexpr ArgSpec kMkdirSpec{"Zembrix.mkdir", kPathPos, 1, kRecursiveKw};
PyObject* zembrix_mkdir(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto la = path_and_recursive(kMkdirSpec, args, kwargs);
  if (!la) return nullptr;
  // `none` as `make`: the operation's void outcome becomes None.
  return run_on_fs(
      self, [&](auto fs) { return ops::mkdir(std::move(fs), std::move(la->path), la->recursive); }, none);
}

// Shared by `delete` and `delete_with_options`, which differ only in where the flags come from:
// keywords, or a prebuilt `DeleteOptions` given as the second positional argument. `path` is a
// by-value parameter, so moving it inside `make_op` leaves the caller's argument struct untouched.
PyObject* run_delete(PyObject* self, std::string path, DeleteFlags flags) {
  return run_on_fs(
      self, [&](auto fs) { return ops::delete_path(std::move(fs), std::move(path), flags); }, none);
}

constexpr ArgSpec kDeleteSpec{"Zembrix.delete", kPathPos, 1, kDeleteKw};
PyObject* zembrix_delete(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = delete_args(kDeleteSpec, args, kwargs);
  if (!a) return nullptr;
  return run_delete(self, std::move(a->path), a->flags);
}

// Two positional arguments (path, options) and no keywords, unlike `delete`, which takes its flags
// as keywords.
constexpr ArgSpec kDeleteWithOptionsSpec{"Zembrix.delete_with_options", kDeleteWithOptionsPos, 2, {}};
PyObject* zembrix_delete_with_options(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = delete_with_options_args(kDeleteWithOptionsSpec, args, kwargs);
  if (!a) return nullptr;
  return run_delete(self, std::move(a->path), a->flags);
}

constexpr ArgSpec kRenameSpec{"Zembrix.rename", kRenamePos, 2, {}};
PyObject* zembrix_rename(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = rename_args(kRenameSpec, args, kwargs);
  if (!a) return nullptr;
  // Both paths are moved into one operation; the pair reaches the SDK as a single rename.
  return run_on_fs(
      self, [&](auto fs) { return ops::rename(std::move(fs), std::move(a->src), std::move(a->dst)); }, none);
}

// ---- File contents ---------------------------------------------------------------------------
// Whole files and byte ranges read into `bytes`, and whole files written from one buffer. These
// operations use only the client's context. Dropping `ops::write_file` before it ends drops its
// writer, whose own cleanup removes what was written.

// The receiver's borrow and the client's context, held for the length of one file method.
struct ContextCall {
  // Holds the receiver's borrow until the method returns, even after `context` has been moved into
  // the operation.
  SharedBorrow borrow;
  std::shared_ptr<FileSystemContext> context;
};
// The same borrow-then-handles order as `run_on_fs`, keeping only the context. The filesystem
// handle in the local copy is dropped when this returns.
std::optional<ContextCall> context_call(PyObject* self) {
  auto borrow = borrow_client(self);
  if (!borrow) return std::nullopt;
  auto h = take_handles(self);
  if (!h) return std::nullopt;
  return ContextCall{std::move(*borrow), std::move(h->context)};
}

constexpr ArgSpec kReadFileSpec{"Zembrix.read_file", kPathPos, 1, {}};
// Reads through the client's context rather than its filesystem handle; `read_bytes_to_py` turns
// the outcome into `bytes`.
PyObject* zembrix_read_file(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto path = path_arg(kReadFileSpec, args, kwargs);
  if (!path) return nullptr;
  auto call = context_call(self);
  if (!call) return nullptr;
  return block_and_convert(ops::read_file(std::move(call->context), std::move(*path)), read_bytes_to_py);
}

constexpr ArgSpec kReadRangeSpec{"Zembrix.read_range", kReadRangePos, 3, {}};
// Three positional arguments (path, offset, length), as the docstring's signature shows; the range
// rules at the end of the file belong to the operation.
PyObject* zembrix_read_range(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = read_range_args(kReadRangeSpec, args, kwargs);
  if (!a) return nullptr;
  auto call = context_call(self);
  if (!call) return nullptr;
  return block_and_convert(
      ops::read_range(std::move(call->context), std::move(a->path), a->offset, a->length), read_bytes_to_py);
}

constexpr ArgSpec kWriteFileSpec{"Zembrix.write_file", kWriteFilePos, 2, kWriteFileKw};
PyObject* zembrix_write_file(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = write_file_args(kWriteFileSpec, args, kwargs);
  if (!a) return nullptr;
  auto call = context_call(self);
  if (!call) return nullptr;
  // The data is taken only once the client is known to be usable, and before the interpreter lock
  // is released (copied, unless it cannot change: bytes_like.h): later changes to the caller's
  // object are not written.
  auto data = extract_bytes_like(a->data);
  // A value that is not bytes-like fails here, after the client checks, with the argument named
  // `data` noted on the error.
  if (!data) {
    noted("data");
    return nullptr;
  }
  // `py_uint` turns the operation's count of bytes written into a Python int.
  return block_and_convert(
      ops::write_file(std::move(call->context), std::move(a->path), std::move(*data), std::move(a->options)),
      py_uint);
}

// ---- Batches ---------------------------------------------------------------------------------
// One crossing of the bridge per batch: the interpreter lock is released once for every item, and
// the results become Python objects once, in input order. Ctrl-C cancels the batch as a cancelled
// asynchronous batch ends: the running items are dropped and no other is started.

constexpr ArgSpec kBatchGetStatusSpec{"Zembrix.batch_get_status", kBatchPathsPos, 1, {}};
// Batch methods follow the single-item pattern: the whole list of paths is converted up front, so
// one bad path fails the call before any request is made.
PyObject* zembrix_batch_get_status(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto paths = batch_paths_args(kBatchGetStatusSpec, args, kwargs);
  if (!paths) return nullptr;
  return run_on_fs(
      self, [&](auto fs) { return batch_get_status_op(std::move(fs), std::move(*paths)); },
      [](std::vector<URIStatus> statuses) { return status_list_to_py(std::move(statuses)); });
}

constexpr ArgSpec kBatchExistsSpec{"Zembrix.batch_exists", kBatchPathsPos, 1, {}};
PyObject* zembrix_batch_exists(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto paths = batch_paths_args(kBatchExistsSpec, args, kwargs);
  if (!paths) return nullptr;
  // `bool_list_to_py` takes the `std::vector<bool>` by reference, one Python bool per input path.
  return run_on_fs(
      self, [&](auto fs) { return batch_exists_op(std::move(fs), std::move(*paths)); },
      [](std::vector<bool> found) { return bool_list_to_py(found); });
}

constexpr ArgSpec kBatchCreateFileSpec{"Zembrix.batch_create_file", kBatchPathsPos, 1, kBatchCreateFileKw};
PyObject* zembrix_batch_create_file(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = batch_create_file_args(kBatchCreateFileSpec, args, kwargs);
  if (!a) return nullptr;
  auto call = context_call(self);
  if (!call) return nullptr;
  // Creation needs the context rather than the filesystem handle, like `write_file`; each result
  // is a count of bytes, turned into one Python int per path.
  return block_and_convert(
      batch_create_file_op(std::move(call->context), std::move(a->paths), std::move(a->options)),
      [](std::vector<std::uint64_t> written) { return int_list_to_py(written); });
}

constexpr ArgSpec kBatchOpenFileSpec{"Zembrix.batch_open_file", kBatchPathsPos, 1, {}};
PyObject* zembrix_batch_open_file(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto paths = batch_paths_args(kBatchOpenFileSpec, args, kwargs);
  if (!paths) return nullptr;
  auto call = context_call(self);
  if (!call) return nullptr;
  // `file_readers_to_py` wraps each opened stream as the same `FileReader` type that `open_file`
  // returns, in input order.
  return block_and_convert(batch_open_file_op(std::move(call->context), std::move(*paths)),
                           file_readers_to_py);
}

constexpr ArgSpec kBatchCreateDirSpec{"Zembrix.batch_create_dir", kBatchPathsPos, 1, kRecursiveKw};
PyObject* zembrix_batch_create_dir(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = batch_recursive_args(kBatchCreateDirSpec, args, kwargs);
  if (!a) return nullptr;
  // Returns None; per-path results are not reported, and a failure raises for the whole batch.
  return run_on_fs(
      self, [&](auto fs) { return batch_create_dir_op(std::move(fs), std::move(a->paths), a->recursive); },
      none);
}

constexpr ArgSpec kBatchRenameSpec{"Zembrix.batch_rename", kBatchPairsPos, 1, {}};
PyObject* zembrix_batch_rename(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto pairs = batch_rename_args(kBatchRenameSpec, args, kwargs);
  if (!pairs) return nullptr;
  // Each pair is a source and a destination, converted by `batch_rename_args` before any rename
  // starts.
  return run_on_fs(
      self, [&](auto fs) { return batch_rename_op(std::move(fs), std::move(*pairs)); }, none);
}

constexpr ArgSpec kBatchDeleteSpec{"Zembrix.batch_delete", kBatchPathsPos, 1, kDeleteKw};
PyObject* zembrix_batch_delete(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = batch_delete_args(kBatchDeleteSpec, args, kwargs);
  if (!a) return nullptr;
  // The same flags as `delete`, applied to every path in the batch.
  return run_on_fs(
      self, [&](auto fs) { return batch_delete_op(std::move(fs), std::move(a->paths), a->flags); }, none);
}

constexpr ArgSpec kBatchListStatusSpec{"Zembrix.batch_list_status", kBatchDirsPos, 1, kRecursiveKw};
PyObject* zembrix_batch_list_status(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = batch_recursive_args(kBatchListStatusSpec, args, kwargs);
  if (!a) return nullptr;
  // One inner list per directory; `nested_status_lists_to_py` builds every entry object now.
  return run_on_fs(
      self, [&](auto fs) { return batch_list_status_op(std::move(fs), std::move(a->paths), a->recursive); },
      [](std::vector<std::vector<URIStatus>> lists) { return nested_status_lists_to_py(std::move(lists)); });
}

constexpr ArgSpec kBatchListGroupedSpec{"Zembrix.batch_list_status_grouped", kBatchDirsPos, 1, kRecursiveKw};
PyObject* zembrix_batch_list_status_grouped(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = batch_recursive_args(kBatchListGroupedSpec, args, kwargs);
  if (!a) return nullptr;
  // Lazy counterpart of `batch_list_status`: one grouped entry vector per directory, turned into
  // `URIStatusList` objects by `grouped_lists_to_py`.
  return run_on_fs(
      self,
      [&](auto fs) { return batch_list_status_grouped_op(std::move(fs), std::move(a->paths), a->recursive); },
      [](std::vector<StatusEntries> lists) { return grouped_lists_to_py(std::move(lists)); });
}

// ---- Streams ---------------------------------------------------------------------------------

constexpr ArgSpec kOpenFileSpec{"Zembrix.open_file", kPathPos, 1, {}};
PyObject* zembrix_open_file(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto path = path_arg(kOpenFileSpec, args, kwargs);
  if (!path) return nullptr;
  auto call = context_call(self);
  if (!call) return nullptr;
  // `new_file_reader` wraps the opened stream; the reader holds what it needs, so it outlives this
  // client's close.
  return block_and_convert(open_file_in_stream(std::move(call->context), std::move(*path)), new_file_reader);
}

constexpr ArgSpec kCreateFileSpec{"Zembrix.create_file", kPathPos, 1, kCreateFileKw};
PyObject* zembrix_create_file(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = create_file_args(kCreateFileSpec, args, kwargs);
  if (!a) return nullptr;
  auto call = context_call(self);
  if (!call) return nullptr;
  // `a->path` is copied, not moved, into the operation, because the `make` step afterwards moves
  // it into the `FileWriter` object.
  return block_and_convert(
      open_file_writer(std::move(call->context), a->path, std::move(a->options)),
      [&](auto writer) { return new_file_writer(std::move(writer), std::move(a->path)); });
}

// ---- Block-direct reads ----------------------------------------------------------------------

constexpr ArgSpec kPositionedReadSpec{"Zembrix.positioned_read", kPathPos, 1, positioned::kReadKw};
PyObject* zembrix_positioned_read(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = positioned::read_args(kPositionedReadSpec, args, kwargs);
  if (!a) return nullptr;
  auto borrow = borrow_client(self);
  if (!borrow) return nullptr;
  auto h = take_handles(self);
  if (!h) return nullptr;
  // Positioned reads take all the client's handles, not just the filesystem or context, and return
  // raw bytes through `new_bytes`.
  return block_and_convert(positioned::read(std::move(*h), std::move(*a)), new_bytes);
}

constexpr ArgSpec kAcquireSpec{"Zembrix.acquire_worker_for_block", positioned::kAcquirePos, 1, {}};
PyObject* zembrix_acquire_worker_for_block(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = positioned::acquire_args(kAcquireSpec, args, kwargs);
  if (!a) return nullptr;
  auto borrow = borrow_client(self);
  if (!borrow) return nullptr;
  auto h = take_handles(self);
  if (!h) return nullptr;
  // Takes all the handles like `positioned_read`, but resolves to an asynchronous worker client
  // whose reads must be awaited.
  return block_and_convert(positioned::acquire(std::move(*h), std::move(*a)), new_async_worker_client);
}

// ---- Type object -----------------------------------------------------------------------------

constexpr int kWithArgs = METH_VARARGS | METH_KEYWORDS;

// Each docstring starts with a signature line ending in `\n--\n\n`, the form CPython reads as the
// text signature. The table ends with an all-null entry.
PyMethodDef zembrix_methods[] = {
    {"close", as_cfunction(call_noargs<zembrix_close>), METH_NOARGS,
     "close($self)\n--\n\n"
     "Releases the master and worker connections of this client. Idempotent: calling close on an "
     "already-closed instance is a no-op. Every other method raises `RuntimeError` afterwards."},
    {"__enter__", as_cfunction(call_noargs<zembrix_enter>), METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", as_cfunction(call_kw<zembrix_exit>), kWithArgs,
     "__exit__($self, _exc_type=None, _exc_value=None, _traceback=None)\n--\n\n"
     "Closes the client; an exception raised inside the `with` block propagates unchanged."},
    {"get_status", as_cfunction(call_kw<zembrix_get_status>), kWithArgs,
     "get_status($self, path)\n--\n\n`fs.get_status(path)` → `URIStatus`."},
    {"list_status", as_cfunction(call_kw<zembrix_list_status>), kWithArgs,
     "list_status($self, path, *, recursive=False)\n--\n\n"
     "`fs.list_status(path, recursive=False)` → `list[URIStatus]`."},
    {"list_status_grouped", as_cfunction(call_kw<zembrix_list_status_grouped>), kWithArgs,
     "list_status_grouped($self, path, *, recursive=False)\n--\n\n"
     "Synchronous lazy counterpart to `list_status`: the same entries in the same order, as one "
     "`URIStatusList` whose entries become `URIStatus` objects only when indexed or iterated. See "
     "`AsyncZembrix.list_status_grouped` for the rationale."},
    {"exists", as_cfunction(call_kw<zembrix_exists>), kWithArgs,
     "exists($self, path)\n--\n\n`fs.exists(path)` → `bool`."},
    {"mkdir", as_cfunction(call_kw<zembrix_mkdir>), kWithArgs,
     "mkdir($self, path, *, recursive=False)\n--\n\n"
     "`fs.mkdir(path, recursive=False)`. Idempotent: creating an already-existing directory is a "
     "no-op, because the SDK always sets `allow_exists=true`."},
    {"delete", as_cfunction(call_kw<zembrix_delete>), kWithArgs,
     "delete($self, path, *, recursive=False, unchecked=True, zembrix_only=False)\n--\n\n"
     "`fs.delete(path, recursive=False, unchecked=True, zembrix_only=False)`."},
    {"delete_with_options", as_cfunction(call_kw<zembrix_delete_with_options>), kWithArgs,
     "delete_with_options($self, path, options)\n--\n\n"
     "Same as `delete()` but takes a pre-built `DeleteOptions` instance."},
    {"rename", as_cfunction(call_kw<zembrix_rename>), kWithArgs,
     "rename($self, src, dst)\n--\n\n`fs.rename(src, dst)`."},
    {"read_file", as_cfunction(call_kw<zembrix_read_file>), kWithArgs,
     "read_file($self, path)\n--\n\n"
     "`fs.read_file(path)` → `bytes`: the whole file, read straight from the Workers; the whole "
     "file is held in memory at once."},
    {"read_range", as_cfunction(call_kw<zembrix_read_range>), kWithArgs,
     "read_range($self, path, offset, length)\n--\n\n"
     "`fs.read_range(path, offset, length)` → `bytes`: at most `length` bytes from `offset`, fewer "
     "when the range passes the end of the file (empty at or past the end)."},
    {"write_file", as_cfunction(call_kw<zembrix_write_file>), kWithArgs,
     "write_file($self, path, data, *, write_type=None, block_size_bytes=None, recursive=False)\n--\n\n"
     "Creates `path`, writes `data` (bytes, bytearray, memoryview or a sequence of ints 0..255) and "
     "completes the file; returns the number of bytes written. `write_type=None` leaves the choice "
     "to the configuration or the cluster; `block_size_bytes=None` or 0 uses the configured block "
     "size."},
    {"batch_get_status", as_cfunction(call_kw<zembrix_batch_get_status>), kWithArgs,
     "batch_get_status($self, paths)\n--\n\n"
     "`fs.batch_get_status(paths)` → `list[URIStatus]`.\n\n"
     "Runs `get_status` for every path with at most `BATCH_CONCURRENCY_LIMIT` (64) requests in flight "
     "and returns the statuses in input order. The whole batch fails with the error of the first "
     "failed path in input order, raised once every path has been looked up."},
    {"batch_exists", as_cfunction(call_kw<zembrix_batch_exists>), kWithArgs,
     "batch_exists($self, paths)\n--\n\n`fs.batch_exists(paths)` → `list[bool]`."},
    {"batch_open_file", as_cfunction(call_kw<zembrix_batch_open_file>), kWithArgs,
     "batch_open_file($self, paths)\n--\n\n"
     "`fs.batch_open_file(paths)` → `list[FileReader]`.\n\n"
     "Opens every path with at most RESOURCE_BATCH_CONCURRENCY_LIMIT (64) opens in flight and returns "
     "the readers in input order, releasing the interpreter lock once for the whole batch instead of "
     "once per `open_file`. The readers are the same `FileReader` that `open_file` returns. A failed "
     "batch raises its first failure and drops, and so closes, the streams it opened."},
    {"batch_create_file", as_cfunction(call_kw<zembrix_batch_create_file>), kWithArgs,
     "batch_create_file($self, paths, *, write_type=None, block_size_bytes=None, recursive=False)\n--\n\n"
     "`fs.batch_create_file(paths, write_type=None, block_size_bytes=None, recursive=False)` → "
     "`list[int]`."},
    {"batch_create_dir", as_cfunction(call_kw<zembrix_batch_create_dir>), kWithArgs,
     "batch_create_dir($self, paths, *, recursive=False)\n--\n\n"
     "`fs.batch_create_dir(paths, recursive=False)`."},
    {"batch_rename", as_cfunction(call_kw<zembrix_batch_rename>), kWithArgs,
     "batch_rename($self, pairs)\n--\n\n`fs.batch_rename(pairs)`."},
    {"batch_delete", as_cfunction(call_kw<zembrix_batch_delete>), kWithArgs,
     "batch_delete($self, paths, *, recursive=False, unchecked=True, zembrix_only=False)\n--\n\n"
     "`fs.batch_delete(paths, recursive=False, unchecked=True, zembrix_only=False)`."},
    {"batch_list_status", as_cfunction(call_kw<zembrix_batch_list_status>), kWithArgs,
     "batch_list_status($self, dirs, *, recursive=False)\n--\n\n"
     "`fs.batch_list_status(dirs, recursive=False)` → `list[list[URIStatus]]`.\n\n"
     "Lists every directory with bounded concurrency; one list of entries per directory, in input "
     "order."},
    {"batch_list_status_grouped", as_cfunction(call_kw<zembrix_batch_list_status_grouped>), kWithArgs,
     "batch_list_status_grouped($self, dirs, *, recursive=False)\n--\n\n"
     "`fs.batch_list_status_grouped(dirs, recursive=False)` → `list[URIStatusList]`.\n\n"
     "Synchronous lazy counterpart to `batch_list_status`: one `URIStatusList` per directory, whose "
     "entries become `URIStatus` objects only when accessed. See "
     "`AsyncZembrix.batch_list_status_grouped` for the rationale."},
    {"open_file", as_cfunction(call_kw<zembrix_open_file>), kWithArgs,
     "open_file($self, path)\n--\n\n"
     "`fs.open_file(path)` → `FileReader`: a seekable stream over the file; it stays readable after "
     "this client is closed."},
    {"create_file", as_cfunction(call_kw<zembrix_create_file>), kWithArgs,
     "create_file($self, path, *, write_type=None, block_size_bytes=None, recursive=False)\n--\n\n"
     "`fs.create_file(path)` → `FileWriter`: creates `path` for writing as a stream; `close()` "
     "completes the file, `cancel()` abandons it."},
    {"positioned_read", as_cfunction(call_kw<zembrix_positioned_read>), kWithArgs,
     "positioned_read($self, path, *, block_index=0, offset=0, length=..., chunk_size=...)\n--\n\n"
     "Synchronous counterpart of `AsyncZembrix.positioned_read`, blocking the calling thread: the "
     "bytes of block `block_index` of `path` from `offset`, `length` of them (-1, the default: to the "
     "end of the block), read straight from the Worker chosen for the block. For the last block of a "
     "file, -1 returns only the bytes the block really holds; -1 is the only negative length allowed."},
    {"acquire_worker_for_block", as_cfunction(call_kw<zembrix_acquire_worker_for_block>), kWithArgs,
     "acquire_worker_for_block($self, block_id, path=None)\n--\n\n"
     "An `AsyncWorkerClient` (not a `WorkerClient`) on the pooled connection to the Worker chosen "
     "for `block_id`: its `read_block_positioned` must be awaited from asynchronous code. Purely "
     "synchronous code should use `positioned_read`, which does the whole sequence in one call."},
    {nullptr, nullptr, 0, nullptr},
};

// `dealloc_instance<PyZembrix>` runs the `PyZembrix` destructor, which decides whether the handles
// are released or parked as forked-child leftovers.
PyType_Slot zembrix_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("Zembrix(config)\n--\n\n"
                       "Synchronous (blocking) file-system client: the blocking counterpart of "
                       "`AsyncZembrix`, for code outside an asyncio event loop. Its methods called "
                       "while an event loop runs on the same thread raise `RuntimeError` rather "
                       "than dead-lock.")},
    {Py_tp_new, reinterpret_cast<void*>(new_slot<zembrix_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<PyZembrix>)},
    {Py_tp_repr, reinterpret_cast<void*>(unary_slot<zembrix_repr>)},
    {Py_tp_methods, zembrix_methods},
    {Py_tp_members, weakref_members()},
    {0, nullptr},
};

// Only `Py_TPFLAGS_DEFAULT` is set, so Python code cannot subclass this type; each instance's size
// is that of `Instance<PyZembrix>`.
PyType_Spec zembrix_spec = {"zembrix._zembrix.Zembrix", sizeof(Instance<PyZembrix>), 0, Py_TPFLAGS_DEFAULT,
                            zembrix_slots};

}  // namespace

TypeCell zembrix_cell(&zembrix_spec, "Zembrix");

// Refusal for ordinary methods in a forked child, with advice to reconnect. For example, creator
// 100, current 104 and class "Zembrix" give "Zembrix cannot be used after fork (created in
// pid=100, now in pid=104); reconnect in the child process".
std::string fork_refusal_text(pid_t creator, pid_t current, std::string_view class_name) {
  return fmt::format(
      "{} cannot be used after fork (created in pid={}, now in pid={}); reconnect in the child process",
      class_name, creator, current);
}

// The same text without the advice, used when closing in a forked child (`take_for_close`,
// `ObjectOwner::usable`).
std::string fork_close_refusal_text(pid_t creator, pid_t current, std::string_view class_name) {
  return fmt::format("{} cannot be used after fork (created in pid={}, now in pid={})", class_name, creator,
                     current);
}

PyZembrix::PyZembrix(ClientHandles handles, pid_t creator, const char* class_name)
    : handles_(std::move(handles)), creator_(creator), class_name_(class_name) {}

// The lock itself is not moved; only the poisoned flag, the handles and the identity are carried
// over to the new object.
PyZembrix::PyZembrix(PyZembrix&& other) noexcept
    : poisoned_(other.poisoned_),
      handles_(std::move(other.handles_)),
      creator_(other.creator_),
      class_name_(other.class_name_) {
  // A moved-from `std::optional` stays engaged, so it is reset here. Without this, the source's
  // destructor in a forked child would park an emptied handle set on the leftover list.
  other.handles_.reset();
}

namespace {
// The handles of clients destroyed in a forked child, kept until the process exits (see the class
// comment). A lock-free list: a lock could be held by a parent thread that the child does not
// have.
struct LeftHandles {
  // Moved out of the destroyed client and never destroyed: nodes are allocated and never freed, so
  // these handles stay alive until the process exits.
  ClientHandles handles;
  LeftHandles* next;
};
// Head of the lock-free stack of parked handles, only ever pushed to.
std::atomic<LeftHandles*> g_forked_leftovers{nullptr};
}  // namespace

// In the creating process nothing happens here, and the member destructor releases the handles
// normally. Only a process other than the creator parks them instead of destroying them.
PyZembrix::~PyZembrix() {
  if (handles_ && getpid() != creator_) {
    auto* node = new LeftHandles{std::move(*handles_), g_forked_leftovers.load(std::memory_order_relaxed)};
    // On failure `compare_exchange_weak` reloads the current head into `node->next`, so the loop
    // retries until the node sits on top. Release order makes the node's contents visible to
    // whoever loads the head.
    while (!g_forked_leftovers.compare_exchange_weak(node->next, node, std::memory_order_release)) {
    }
  }
}

// Checks the process first with `getpid()`, then, under the lock, poisoned before closed. On
// success the handles are copied out and stay in the client.
std::expected<ClientHandles, PendingError> PyZembrix::handle() {
  pid_t now = getpid();
  if (now != creator_) {
    return std::unexpected(PendingError::runtime_error(fork_refusal_text(creator_, now, class_name_)));
  }
  return locked([this](bool poisoned,
                       std::optional<ClientHandles>& handles) -> std::expected<ClientHandles, PendingError> {
    if (poisoned) return std::unexpected(PendingError::runtime_error("handle mutex poisoned"));
    // A closed client yields "{class} is closed", the same text that `closed_error` builds for the
    // stream classes.
    if (!handles)
      return std::unexpected(PendingError::runtime_error(fmt::format("{} is closed", class_name_)));
    return *handles;
  });
}

// Distinguishes refusal from nothing to close. A forked child gets an error, while a poisoned lock
// or an already closed client gives an empty success, so `close_client` treats both as done.
std::expected<std::optional<ClientHandles>, PendingError> PyZembrix::take_for_close() {
  pid_t now = getpid();
  if (now != creator_) {
    return std::unexpected(PendingError::runtime_error(fork_close_refusal_text(creator_, now, class_name_)));
  }
  return locked([](bool poisoned, std::optional<ClientHandles>& handles) {
    std::optional<ClientHandles> taken;
    // The swap leaves the client's handles empty, so every later `handle()` reports the client
    // closed.
    if (!poisoned) std::swap(taken, handles);
    return taken;
  });
}

// Three outcomes, by lock state: poisoned, closed, or open with the master address from the
// context's configuration. It makes no fork check, so it also works in a forked child.
std::string PyZembrix::repr() {
  return locked([this](bool poisoned, std::optional<ClientHandles>& handles) -> std::string {
    if (poisoned) return fmt::format("{}(<poisoned>)", class_name_);
    if (!handles) return fmt::format("{}(<closed>)", class_name_);
    return fmt::format("{}(master={})", class_name_, handles->context->config->master_addr);
  });
}

PyObject* status_list_to_py(std::vector<URIStatus> statuses) {
  // The list is created at full length and its slots filled in order, so the result keeps the
  // order of the input.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(statuses.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    PyObject* item = new_uri_status(std::move(statuses[i]));
    // On a failed item the `Ref` drops the partly filled list; the slots not yet set hold NULL,
    // which list deallocation accepts.
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals `item`
  }
  return list.release();
}

}  // namespace zembrix_py
