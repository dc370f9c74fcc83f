#include "file_writer_class.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "awaitable.h"
#include "bytes_like.h"
#include "client_args.h"
#include "enums.h"
#include "io/file_writer.h"
#include "rt/channel.h"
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
  // No write cut short yet; no close issued yet.
  static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

  rt::Mutex mutex;
  WriterPtr writer;
  std::optional<PendingError> failure;
  // The lowest sequence number of a write cut short: interrupted or cancelled while it ran, or
  // whose caller was told it did not happen however far it got (its awaitable cancelled, a signal
  // handler raising as it returned, its outcome never delivered). The file cannot be completed,
  // and the writes issued after it fail; one issued before it runs or fails on its own.
  std::atomic<std::uint64_t> cut_from{kNone};
  // The sequence number of the first close under way (an awaited one from its issue, a blocking
  // one from its start): the writes issued after it find the writer closed, whenever their tasks
  // run.
  std::atomic<std::uint64_t> closing_from{kNone};

  void cut_short(std::uint64_t seq) {
    std::uint64_t lowest = cut_from.load(std::memory_order_relaxed);
    while (seq < lowest && !cut_from.compare_exchange_weak(lowest, seq, std::memory_order_relaxed)) {
    }
  }
  bool cut_before(std::uint64_t seq) const { return cut_from.load(std::memory_order_relaxed) < seq; }
  bool cut_at_all() const { return cut_from.load(std::memory_order_relaxed) != kNone; }
  bool closed_before(std::uint64_t seq) const { return closing_from.load(std::memory_order_relaxed) < seq; }

  // The sequence number of a write issued now (the order in which writes and closes are issued;
  // their tasks may take the lock in another order). The write is unsettled until `settle`.
  std::uint64_t issue_write() {
    std::lock_guard lock(settle_mu_);
    const std::uint64_t seq = issued_++;
    unsettled_.insert(seq);
    return seq;
  }
  // The sequence number of a close issued now.
  std::uint64_t issue_close() {
    std::lock_guard lock(settle_mu_);
    return issued_++;
  }
  // The close `seq` has begun to run: the writes issued after it are refused.
  void begin_close(std::uint64_t seq) {
    std::uint64_t first = closing_from.load(std::memory_order_relaxed);
    while (seq < first && !closing_from.compare_exchange_weak(first, seq, std::memory_order_relaxed)) {
    }
  }
  // The write `seq` has settled: its caller has its outcome, or it was cut short, or it failed
  // or was refused. Wakes the closes that no longer wait for anything.
  void settle(std::uint64_t seq) {
    std::vector<rt::OneshotSender<std::monostate>> woken;  // dropping a sender wakes its close
    std::lock_guard lock(settle_mu_);
    if (unsettled_.erase(seq) == 0) return;
    const std::uint64_t oldest = unsettled_.empty() ? kNone : *unsettled_.begin();
    auto ready = std::partition(close_waiters_.begin(), close_waiters_.end(),
                                [oldest](const auto& waiter) { return waiter.first > oldest; });
    for (auto it = ready; it != close_waiters_.end(); ++it) woken.push_back(std::move(it->second));
    close_waiters_.erase(ready, close_waiters_.end());
  }
  bool settled(std::uint64_t seq) const {
    std::lock_guard lock(settle_mu_);
    return !unsettled_.contains(seq);
  }
  // Nothing when every write issued before `seq` has settled; otherwise what wakes once more of
  // them have (perhaps all).
  std::optional<rt::OneshotReceiver<std::monostate>> wait_for_writes_before(std::uint64_t seq) {
    std::lock_guard lock(settle_mu_);
    if (unsettled_.empty() || *unsettled_.begin() >= seq) return std::nullopt;
    auto [tx, rx] = rt::oneshot<std::monostate>();
    close_waiters_.emplace_back(seq, std::move(tx));
    return std::move(rx);
  }

 private:
  mutable std::mutex settle_mu_;
  std::uint64_t issued_ = 0;
  std::set<std::uint64_t> unsettled_;
  std::vector<std::pair<std::uint64_t, rt::OneshotSender<std::monostate>>> close_waiters_;
};
using CellHandle = std::shared_ptr<WriterCell>;

PendingError interrupted_write(const char* class_name) {
  return PendingError::runtime_error(fmt::format(
      "{} cannot complete its file: an earlier write was interrupted before it finished", class_name));
}

// A write from its issue until its caller is told of its outcome; it keeps the write unsettled
// (see `WriterCell::settle`) so that a close issued after it waits for it. Let go before `told`
// once its data has begun to go out (interrupted or cancelled while it ran, or finished and its
// caller never told: a cancelled awaitable, a signal handler raising as the blocking call
// returns, an outcome whose event loop was closed), it marks the write cut short: its data may
// have reached the cluster, whole or in part. Let go before that, it only settles the write. A
// write that fails poisons the cell with its error instead.
class UntoldWrite {
 public:
  UntoldWrite(std::uint64_t size, CellHandle cell)
      : size_(size), seq_(cell->issue_write()), cell_(std::move(cell)) {}
  // A moved-from one holds no cell, so only the new owner marks the write.
  UntoldWrite(UntoldWrite&& other) noexcept = default;
  UntoldWrite& operator=(UntoldWrite&& other) noexcept {
    if (this != &other) {
      drop();
      size_ = other.size_;
      seq_ = other.seq_;
      started_ = other.started_;
      cell_ = std::move(other.cell_);
    }
    return *this;
  }
  ~UntoldWrite() { drop(); }
  std::uint64_t size() const { return size_; }
  std::uint64_t seq() const { return seq_; }
  // The data begins to go out.
  void started() { started_ = true; }
  // The caller has the outcome, or the write had no effect (refused, or failed and poisoned the
  // cell).
  void told() {
    if (cell_) std::exchange(cell_, nullptr)->settle(seq_);
  }

 private:
  void drop() {
    if (!cell_) return;
    CellHandle cell = std::exchange(cell_, nullptr);
    if (started_) cell->cut_short(seq_);
    cell->settle(seq_);
  }

  std::uint64_t size_;
  std::uint64_t seq_;
  bool started_ = false;
  CellHandle cell_;
};

// ---- Operations ------------------------------------------------------------------------------
// Each owns a share of the cell and its data, holds no Python object and runs as a task of the
// shared runtime, owned by the bridge it is handed to (`guarded_block_on` or `into_awaitable`).
// Each takes the cell's lock first. Dropped at a suspension point: a write poisons the writer;
// a close or cancel has already taken the writer out, which then goes with the task (its own drop
// rule does nothing once close or cancel began).

// `untold` is the write, issued when the caller called (its sequence number fixes its order).
rt::Task<Outcome<UntoldWrite>> write_op(CellHandle cell, Bytes data, UntoldWrite untold,
                                        const char* class_name) {
  auto guard = co_await cell->mutex.lock();
  const std::uint64_t seq = untold.seq();
  std::optional<PendingError> refused;
  if (!cell->writer || cell->closed_before(seq)) {
    refused = closed_error(class_name);
  } else if (cell->failure) {
    refused = *cell->failure;
  } else if (cell->cut_before(seq)) {
    refused = interrupted_write(class_name);
  }
  if (refused) {
    untold.told();  // nothing of it was written
    co_return std::unexpected(std::move(*refused));
  }
  untold.started();
  auto written = co_await cell->writer->write(std::move(data));
  if (!written) {
    PendingError error = sdk_error_to_py(std::move(written).error());
    cell->failure = error;
    untold.told();  // the failure poisons every later call
    co_return std::unexpected(std::move(error));
  }
  co_return std::move(untold);
}

// Waits until every write issued before the close `seq` has settled: a write's caller must have
// its outcome (or have lost it) before the file it went into is completed, or a cancellation
// landing after the commit would be a write the caller was told did not happen. Holds no lock:
// those writes may not have run yet.
rt::Task<void> writes_settled_before(CellHandle cell, std::uint64_t seq) {
  while (auto woken = cell->wait_for_writes_before(seq)) (void)co_await woken->recv();
}

// Commits the file, or, on a poisoned writer, cancels it and raises the poisoning failure. `seq`
// is the close's place among the writes (`WriterCell::issue_close`).
rt::Task<Outcome<void>> close_op(CellHandle cell, std::uint64_t seq, const char* class_name) {
  cell->begin_close(seq);
  co_await writes_settled_before(cell, seq);
  auto guard = co_await cell->mutex.lock();
  WriterPtr writer = std::move(cell->writer);
  if (!writer) co_return Outcome<void>{};
  if (cell->failure || cell->cut_at_all()) {
    co_await writer->cancel();
    co_return std::unexpected(cell->failure ? *cell->failure : interrupted_write(class_name));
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

  // Keeps the event loop of the awaited write `seq` (whose future is `future`) until the write
  // settles. Interpreter lock held; false with the error set.
  bool keep_loop(std::uint64_t seq, PyObject* future) {
    Ref loop = Ref::steal(PyObject_CallMethod(future, "get_loop", nullptr));
    if (!loop) return false;
    if (write_loops_.size() >= 2 * kept_after_prune_ + 16) {
      forget_settled();
      kept_after_prune_ = write_loops_.size();
    }
    write_loops_.emplace_back(seq, std::move(loop));
    return true;
  }

  // At an awaited close (issued on a running loop): an earlier write whose outcome waits for
  // another loop that is not running cannot be told before the close needs it, so it counts as
  // cut short now, and the close does not wait for it. (Delivered later, should that loop run
  // again, its outcome no longer decides anything.) Interpreter lock held; false with the error
  // set.
  bool give_up_writes_of_stopped_loops() {
    forget_settled();
    for (auto& [seq, loop] : write_loops_) {
      Ref running = Ref::steal(PyObject_CallMethod(loop.get(), "is_running", nullptr));
      if (!running) return false;
      const int is_running = PyObject_IsTrue(running.get());
      if (is_running < 0) return false;
      if (is_running == 0) {
        cell_->cut_short(seq);
        cell_->settle(seq);
      }
    }
    return true;
  }

 private:
  void forget_settled() {
    std::erase_if(write_loops_, [this](const auto& entry) { return cell_->settled(entry.first); });
  }

  CellHandle cell_;
  std::string path_;
  ObjectOwner owner_;
  // The event loops of awaited writes not known to have settled, by sequence number.
  std::vector<std::pair<std::uint64_t, Ref>> write_loops_;
  std::size_t kept_after_prune_ = 0;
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
  // The caller is told of the write as the call returns, unless a signal handler raises first.
  auto told = [](UntoldWrite done) -> PyObject* {
    if (signal_handler_raised()) return nullptr;
    PyObject* out = py_uint(done.size());
    if (out != nullptr) done.told();
    return out;
  };
  UntoldWrite untold(data->size(), w.cell());
  return block_on_stream(write_op(w.cell(), std::move(*data), std::move(untold), kSyncName), told);
}

PyObject* file_writer_close(PyObject* self) {
  WriterState& w = writer_of(self);
  if (!w.usable()) return nullptr;
  return block_on_stream(close_op(w.cell(), w.cell()->issue_close(), kSyncName), py_none);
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
  UntoldWrite untold(data->size(), w.cell());
  const std::uint64_t seq = untold.seq();
  // Cancelled, the write is cut short at once, before the caller sees the cancellation: the
  // writes issued after it (and `close`) find the writer poisoned, whenever they take the lock.
  OnDone on_done{[cell = w.cell(), seq] { cell->cut_short(seq); }, nullptr};
  // The caller is told of the write as its future gets the value (awaitable.h).
  auto told = [](UntoldWrite done) -> StagedResult {
    PyObject* out = py_uint(done.size());
    if (out == nullptr) return {nullptr, {}};
    return {out, [d = std::move(done)]() mutable { d.told(); }};
  };
  Ref future = Ref::steal(into_awaitable(write_op(w.cell(), std::move(*data), std::move(untold), kAsyncName),
                                         std::move(told), std::move(on_done)));
  if (!future) return nullptr;
  // Without its loop kept, a close waits for this write even when its loop stops.
  if (!w.keep_loop(seq, future.get())) PyErr_WriteUnraisable(self);
  return future.release();
}

PyObject* async_file_writer_close(PyObject* self) {
  WriterState& w = writer_of(self);
  if (!w.usable()) return nullptr;
  const std::uint64_t seq = w.cell()->issue_close();
  Ref future = Ref::steal(into_awaitable(close_op(w.cell(), seq, kAsyncName), py_none));
  if (!future) return nullptr;
  // From here on, the writes issued after it are refused, even if their tasks run before its own.
  w.cell()->begin_close(seq);
  // The close is under way: a failure here only leaves it waiting for such a write's loop.
  if (!w.give_up_writes_of_stopped_loops()) PyErr_WriteUnraisable(self);
  return future.release();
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
     "bytes were sent), or whose result its event loop never delivers (closed, or stopped while a "
     "close is issued on another loop), leaves the file uncompletable: the writes issued after it "
     "fail and `close` cancels the file and raises."},
    {"close", as_cfunction(call_noargs<async_file_writer_close>), METH_NOARGS,
     "close($self)\n--\n\n`await w.close()`: completes the file once every write issued before it "
     "has its outcome; the writes issued after it are refused. Idempotent."},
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
