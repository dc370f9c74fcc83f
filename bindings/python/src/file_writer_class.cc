#include "file_writer_class.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <utility>

#include "awaitable.h"
#include "bytes_like.h"
#include "client_args.h"
#include "enums.h"
#include "io/file_writer.h"
#include "rt/sync.h"
#include "runtime.h"
#include "stream_bridge.h"
#include "sync_fs.h"

namespace zembrix_py {

namespace rt = zembrix_sdk::rt;
using zembrix_sdk::context::FileSystemContext;
using zembrix_sdk::io::Bytes;
using zembrix_sdk::io::ZembrixFileWriter;
using CreateOptions = zembrix_sdk::client::master::CreateFilePOptions;
using WriterPtr = std::unique_ptr<ZembrixFileWriter>;

rt::Task<std::expected<WriterPtr, PendingError>> open_file_writer(std::shared_ptr<FileSystemContext> context,
                                                                  std::string path, CreateOptions options) {
  auto writer = co_await ZembrixFileWriter::create(std::move(context), std::move(path), std::move(options));
  if (!writer) co_return std::unexpected(sdk_error_to_py(std::move(writer).error()));
  co_return std::move(*writer);
}

std::optional<CreateFileArgs> create_file_args(const ArgSpec& spec, PyObject* args, PyObject* kwargs) {
  auto a = bind<4>(spec, args, kwargs);
  if (!a) return std::nullopt;
  CreateFileArgs out;
  if (!convert((*a)[0], "path", out.path) || !create_options_arg((*a)[1], (*a)[2], (*a)[3], out.options)) {
    return std::nullopt;
  }
  return out;
}

namespace {

template <typename T>
using Outcome = std::expected<T, PendingError>;

// The open writer (absent once closed or cancelled) and the failure that poisoned it.
struct WriterCell {
  rt::Mutex mutex;
  WriterPtr writer;
  std::optional<PendingError> failure;
  // Set on the loop's thread when the awaitable of a write is cancelled, before the caller sees
  // the cancellation: however far that write got (its bytes may all have been sent), its caller
  // was told it did not happen, so the file cannot be completed. Read under `mutex` by the next
  // operation, which then poisons the cell.
  std::atomic<bool> write_cancelled{false};
};
using CellHandle = std::shared_ptr<WriterCell>;

PendingError interrupted_write(const char* class_name) {
  return PendingError::runtime_error(fmt::format(
      "{} cannot complete its file: an earlier write was interrupted before it finished", class_name));
}

// Poisons the cell once a write's awaitable was cancelled (lock held).
void take_cancelled_write(WriterCell& cell, const char* class_name) {
  if (!cell.failure && cell.write_cancelled.load(std::memory_order_relaxed)) {
    cell.failure = interrupted_write(class_name);
  }
}

// Poisons the cell unless the write it guards completed: an error, an interruption (Ctrl-C) or a
// cancellation all leave data that may have reached the cluster only in part.
class WriteInProgress {
 public:
  WriteInProgress(WriterCell& cell, const char* class_name) : cell_(cell), class_name_(class_name) {}
  ~WriteInProgress() {
    if (!done_ && !cell_.failure) cell_.failure = interrupted_write(class_name_);
  }
  void failed(PendingError error) {
    cell_.failure = std::move(error);
    done_ = true;
  }
  void succeeded() { done_ = true; }

 private:
  WriterCell& cell_;
  const char* class_name_;
  bool done_ = false;
};

// ---- Operations ------------------------------------------------------------------------------
// Each owns a share of the cell and its data, holds no Python object and runs as a task of the
// shared runtime, owned by the bridge it is handed to (`guarded_block_on` or `into_awaitable`).
// Each takes the cell's lock first. Dropped at a suspension point: a write poisons the writer;
// a close or cancel has already taken the writer out, which then goes with the task (its own drop
// rule does nothing once close or cancel began).

rt::Task<Outcome<std::uint64_t>> write_op(CellHandle cell, Bytes data, const char* class_name) {
  auto guard = co_await cell->mutex.lock();
  if (!cell->writer) co_return std::unexpected(closed_error(class_name));
  take_cancelled_write(*cell, class_name);
  if (cell->failure) co_return std::unexpected(*cell->failure);
  WriteInProgress progress(*cell, class_name);
  const std::uint64_t size = data.size();
  auto written = co_await cell->writer->write(std::move(data));
  if (!written) {
    PendingError error = sdk_error_to_py(std::move(written).error());
    progress.failed(error);
    co_return std::unexpected(std::move(error));
  }
  progress.succeeded();
  co_return size;
}

// Commits the file, or, on a poisoned writer, cancels it and raises the poisoning failure.
rt::Task<Outcome<void>> close_op(CellHandle cell, const char* class_name) {
  auto guard = co_await cell->mutex.lock();
  WriterPtr writer = std::move(cell->writer);
  if (!writer) co_return Outcome<void>{};
  take_cancelled_write(*cell, class_name);
  if (cell->failure) {
    co_await writer->cancel();
    co_return std::unexpected(*cell->failure);
  }
  auto closed = co_await writer->close();
  if (!closed) co_return std::unexpected(sdk_error_to_py(std::move(closed).error()));
  co_return Outcome<void>{};
}

rt::Task<Outcome<void>> cancel_op(CellHandle cell) {
  auto guard = co_await cell->mutex.lock();
  WriterPtr writer = std::move(cell->writer);
  if (writer) co_await writer->cancel();
  co_return Outcome<void>{};
}

// The cancel of a writer that Python let go of while open; runs detached on the shared runtime.
rt::Task<void> abandon(CellHandle cell) { (void)co_await cancel_op(std::move(cell)); }

// ---- Native state ----------------------------------------------------------------------------

class WriterState {
 public:
  WriterState(WriterPtr writer, std::string path, const char* class_name)
      : cell_(std::make_shared<WriterCell>()), path_(std::move(path)), owner_(class_name) {
    cell_->writer = std::move(writer);
  }
  WriterState(WriterState&&) noexcept = default;
  WriterState(const WriterState&) = delete;
  ~WriterState() {
    if (!cell_) return;
    if (owner_.in_forked_child()) {
      // The writer's connections and threads belong to the parent: leaked, not torn down.
      new CellHandle(std::move(cell_));
      return;
    }
    if (auto guard = cell_->mutex.try_lock(); guard && !cell_->writer) return;  // closed: nothing to do
    auto runtime = shared_runtime();
    if (runtime) (void)(*runtime)->spawn(abandon(std::move(cell_)));
  }

  bool usable() const { return owner_.usable(); }

  const CellHandle& cell() const { return cell_; }
  const std::string& path() const { return path_; }
  const char* class_name() const { return owner_.class_name(); }

 private:
  CellHandle cell_;
  std::string path_;
  ObjectOwner owner_;
};

WriterState& writer_of(PyObject* self) { return state_of<WriterState>(self); }

PyObject* repr_of(PyObject* self) {
  WriterState& w = writer_of(self);
  return py_str(fmt::format("{}(path={})", w.class_name(), quote_repr(w.path())));
}

constexpr const char* kWritePos[] = {"data"};
constexpr const char* kWriterExitPos[] = {"exc_type", "_exc_value", "_traceback"};

// The data of `write(data)`, taken at the call (bytes_like.h); nullopt with the error set.
std::optional<Bytes> write_data(const ArgSpec& spec, PyObject* args, PyObject* kwargs) {
  auto a = bind<1>(spec, args, kwargs);
  if (!a) return std::nullopt;
  auto data = extract_bytes_like((*a)[0]);
  if (!data) noted("data");
  return data;
}

PyObject* enter(PyObject* self) { return Py_NewRef(self); }

// ---- FileWriter ------------------------------------------------------------------------------

constexpr const char* kSyncName = "FileWriter";

constexpr ArgSpec kSyncWriteSpec{"FileWriter.write", kWritePos, 1, {}};
PyObject* file_writer_write(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto data = write_data(kSyncWriteSpec, args, kwargs);
  if (!data) return nullptr;
  WriterState& w = writer_of(self);
  if (!w.usable()) return nullptr;
  return block_on_stream(write_op(w.cell(), std::move(*data), kSyncName), py_uint);
}

PyObject* file_writer_close(PyObject* self) {
  WriterState& w = writer_of(self);
  if (!w.usable()) return nullptr;
  return block_on_stream(close_op(w.cell(), kSyncName), py_none);
}

PyObject* file_writer_cancel(PyObject* self) {
  WriterState& w = writer_of(self);
  if (!w.usable()) return nullptr;
  return block_on_stream(cancel_op(w.cell()), py_none);
}

constexpr ArgSpec kSyncExitSpec{"FileWriter.__exit__", kWriterExitPos, 0, {}};
PyObject* file_writer_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = bind<3>(kSyncExitSpec, args, kwargs);
  if (!a) return nullptr;
  PyObject* exc_type = (*a)[0];
  const bool raised = exc_type != nullptr && exc_type != Py_None;
  if (raised && !PyType_Check(exc_type)) {
    raise_not_instance(exc_type, "type");
    noted("exc_type");
    return nullptr;
  }
  Ref done = Ref::steal(raised ? file_writer_cancel(self) : file_writer_close(self));
  if (!done) return nullptr;
  return py_bool(false);
}

constexpr int kWithArgs = METH_VARARGS | METH_KEYWORDS;

PyMethodDef file_writer_methods[] = {
    {"write", as_cfunction(call_kw<file_writer_write>), kWithArgs,
     "write($self, data)\n--\n\n"
     "Appends `data` (bytes, bytearray, memoryview or a sequence of ints 0..255) and returns its "
     "length. A write that fails or is interrupted leaves the file uncompletable: later writes "
     "fail and `close` cancels the file and raises."},
    {"close", as_cfunction(call_noargs<file_writer_close>), METH_NOARGS,
     "close($self)\n--\n\nCompletes the file. Idempotent."},
    {"cancel", as_cfunction(call_noargs<file_writer_cancel>), METH_NOARGS,
     "cancel($self)\n--\n\nAbandons the file and removes what was written. Idempotent."},
    {"__enter__", as_cfunction(call_noargs<enter>), METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", as_cfunction(call_kw<file_writer_exit>), kWithArgs,
     "__exit__($self, exc_type=None, _exc_value=None, _traceback=None)\n--\n\n"
     "Completes the file, or cancels it when the block raised."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot file_writer_slots[] = {
    {Py_tp_doc, const_cast<char*>("Synchronous streaming writer of one new file, the blocking mirror "
                                  "of `AsyncFileWriter`; made by `Zembrix.create_file`.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<WriterState>)},
    {Py_tp_repr, reinterpret_cast<void*>(unary_slot<repr_of>)},
    {Py_tp_methods, file_writer_methods},
    {0, nullptr},
};

PyType_Spec file_writer_spec = {"zembrix._zembrix.FileWriter", sizeof(Instance<WriterState>), 0,
                                Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, file_writer_slots};

// ---- AsyncFileWriter -------------------------------------------------------------------------

constexpr const char* kAsyncName = "AsyncFileWriter";

constexpr ArgSpec kAsyncWriteSpec{"AsyncFileWriter.write", kWritePos, 1, {}};
PyObject* async_file_writer_write(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto data = write_data(kAsyncWriteSpec, args, kwargs);
  if (!data) return nullptr;
  WriterState& w = writer_of(self);
  if (!w.usable()) return nullptr;
  OnDone on_done{[cell = w.cell()] { cell->write_cancelled.store(true, std::memory_order_relaxed); },
                 nullptr};
  return into_awaitable(write_op(w.cell(), std::move(*data), kAsyncName), py_uint, std::move(on_done));
}

PyObject* async_file_writer_close(PyObject* self) {
  WriterState& w = writer_of(self);
  if (!w.usable()) return nullptr;
  return into_awaitable(close_op(w.cell(), kAsyncName), py_none);
}

PyObject* async_file_writer_cancel(PyObject* self) {
  WriterState& w = writer_of(self);
  if (!w.usable()) return nullptr;
  return into_awaitable(cancel_op(w.cell()), py_none);
}

PyObject* async_file_writer_aenter(PyObject* self) {
  if (!writer_of(self).usable()) return nullptr;
  return awaitable_of_self(self);
}

constexpr ArgSpec kAsyncExitSpec{"AsyncFileWriter.__aexit__", kWriterExitPos, 0, {}};
PyObject* async_file_writer_aexit(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = bind<3>(kAsyncExitSpec, args, kwargs);
  if (!a) return nullptr;
  PyObject* exc_type = (*a)[0];
  const bool raised = exc_type != nullptr && exc_type != Py_None;
  return raised ? async_file_writer_cancel(self) : async_file_writer_close(self);
}

PyMethodDef async_file_writer_methods[] = {
    {"write", as_cfunction(call_kw<async_file_writer_write>), kWithArgs,
     "write($self, data)\n--\n\n"
     "`await w.write(data)` → `int`: appends `data` (taken at the call: later changes to it are not "
     "written). A write that fails or is cancelled (whenever the cancellation lands, even after its "
     "bytes were sent) leaves the file uncompletable: later writes fail and `close` cancels the file "
     "and raises."},
    {"close", as_cfunction(call_noargs<async_file_writer_close>), METH_NOARGS,
     "close($self)\n--\n\n`await w.close()`: completes the file. Idempotent."},
    {"cancel", as_cfunction(call_noargs<async_file_writer_cancel>), METH_NOARGS,
     "cancel($self)\n--\n\n`await w.cancel()`: abandons the file. Idempotent."},
    {"__aenter__", as_cfunction(call_noargs<async_file_writer_aenter>), METH_NOARGS,
     "__aenter__($self)\n--\n\n"},
    {"__aexit__", as_cfunction(call_kw<async_file_writer_aexit>), kWithArgs,
     "__aexit__($self, exc_type=None, _exc_value=None, _traceback=None)\n--\n\n"
     "Completes the file, or cancels it when the block raised."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot async_file_writer_slots[] = {
    {Py_tp_doc, const_cast<char*>("Streaming writer of one new file for asyncio code; made by "
                                  "`AsyncZembrix.create_file`.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<WriterState>)},
    {Py_tp_repr, reinterpret_cast<void*>(unary_slot<repr_of>)},
    {Py_tp_methods, async_file_writer_methods},
    {0, nullptr},
};

PyType_Spec async_file_writer_spec = {"zembrix._zembrix.AsyncFileWriter", sizeof(Instance<WriterState>), 0,
                                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                      async_file_writer_slots};

PyObject* new_writer(TypeCell& cell, WriterPtr writer, std::string path, const char* class_name) {
  WriterState state(std::move(writer), std::move(path), class_name);
  PyTypeObject* type = cell.get();
  if (type == nullptr) return nullptr;
  return create_instance(type, std::move(state));
}

}  // namespace

TypeCell file_writer_cell(&file_writer_spec, "FileWriter");
TypeCell async_file_writer_cell(&async_file_writer_spec, "AsyncFileWriter");

PyObject* new_file_writer(WriterPtr writer, std::string path) {
  return new_writer(file_writer_cell, std::move(writer), std::move(path), kSyncName);
}
PyObject* new_async_file_writer(WriterPtr writer, std::string path) {
  return new_writer(async_file_writer_cell, std::move(writer), std::move(path), kAsyncName);
}

}  // namespace zembrix_py
