#include "file_writer_class.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <string_view>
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
  // No write cut short yet.
  static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

  rt::Mutex mutex;
  WriterPtr writer;
  std::optional<PendingError> failure;
  // The sequence number of the next write, in the order the writes are issued (their tasks may
  // take the lock in another order).
  std::atomic<std::uint64_t> issued{0};
  // The lowest sequence number of a write cut short: interrupted or cancelled while it ran, or
  // whose caller was told it did not happen however far it got (its awaitable cancelled, a signal
  // handler raising as it returned, its outcome never delivered). The file cannot be completed,
  // and the writes issued after it fail; one issued before it runs or fails on its own.
  std::atomic<std::uint64_t> cut_from{kNone};

  // Marks the write `seq` cut short. A waiting close wakes: it cancels the file now, whatever
  // else it was waiting for.
  void cut_short(std::uint64_t seq) {
    std::uint64_t lowest = cut_from.load(std::memory_order_relaxed);
    while (seq < lowest) {
      if (cut_from.compare_exchange_weak(lowest, seq, std::memory_order_relaxed)) {
        wake_closes();
        return;
      }
    }
  }
  bool cut_before(std::uint64_t seq) const { return cut_from.load(std::memory_order_relaxed) < seq; }
  bool cut_at_all() const { return cut_from.load(std::memory_order_relaxed) != kNone; }

  // An `AsyncFileWriter.cancel()` was issued. It ends the writer without waiting for a close
  // ahead of it: that close stops waiting and cancels the file.
  void cancel_issued() {
    cancelling_.store(true, std::memory_order_relaxed);
    wake_closes();
  }
  bool cancelling() const { return cancelling_.load(std::memory_order_relaxed); }

  // Completed writes whose callers have not been told yet (`WriteDone`). A close waits for them:
  // the file must not be completed while the caller of a write in it may still hear that the
  // write did not happen. It stops waiting once a write is cut short or a cancel is issued, as
  // the file is then cancelled.
  void untold() {
    std::lock_guard lock(told_mu_);
    ++untold_;
  }
  // One of them is told, or cut short.
  void told() {
    std::vector<rt::OneshotSender<std::monostate>> woken;  // dropped after the lock: wakes them
    std::lock_guard lock(told_mu_);
    if (--untold_ == 0) woken.swap(waiters_);
  }
  // Nothing once a close can decide (no completed write untold, a write cut short or a cancel
  // issued); otherwise what wakes when that may have changed.
  std::optional<rt::OneshotReceiver<std::monostate>> wait_until_decided() {
    std::lock_guard lock(told_mu_);
    if (untold_ == 0 || cut_at_all() || cancelling()) return std::nullopt;
    auto [tx, rx] = rt::oneshot<std::monostate>();
    waiters_.push_back(std::move(tx));
    return std::move(rx);
  }

 private:
  void wake_closes() {
    std::vector<rt::OneshotSender<std::monostate>> woken;
    std::lock_guard lock(told_mu_);
    woken.swap(waiters_);
  }

  std::atomic<bool> cancelling_{false};
  mutable std::mutex told_mu_;
  std::size_t untold_ = 0;
  std::vector<rt::OneshotSender<std::monostate>> waiters_;
};
using CellHandle = std::shared_ptr<WriterCell>;

constexpr const char* kSyncName = "FileWriter";
constexpr const char* kAsyncName = "AsyncFileWriter";

// A blocking write is cut short only by an interruption (a signal handler raising as it ran or as
// it returned); an awaitable one also by its cancellation, or by an outcome its loop never
// delivered, even when its bytes all reached the cluster.
PendingError cut_short_write(const char* class_name) {
  const bool awaitable = std::string_view(class_name) == kAsyncName;
  return PendingError::runtime_error(
      fmt::format("{} cannot complete its file: an earlier write was cut short ({})", class_name,
                  awaitable ? "interrupted, cancelled, or its result could not reach its event loop"
                            : "interrupted"));
}

PendingError cancelled_writer(const char* class_name) {
  return PendingError::runtime_error(
      fmt::format("{} cannot complete its file: it was cancelled before the file was completed", class_name));
}

// Marks the write cut short unless it completed: an interruption (Ctrl-C) or a cancellation
// leaves data that may have reached the cluster only in part. A write that fails poisons the cell
// with its error instead.
class WriteInProgress {
 public:
  WriteInProgress(WriterCell& cell, std::uint64_t seq) : cell_(cell), seq_(seq) {}
  ~WriteInProgress() {
    if (!done_) cell_.cut_short(seq_);
  }
  void failed(PendingError error) {
    cell_.failure = std::move(error);
    done_ = true;
  }
  void succeeded() { done_ = true; }

 private:
  WriterCell& cell_;
  std::uint64_t seq_;
  bool done_ = false;
};

// A completed write on its way to its caller, untold until `accept`. Let go before that (the
// caller was never told of it: a cancelled awaitable, an interrupted blocking call, an outcome
// whose event loop was closed), it marks the write cut short.
class WriteDone {
 public:
  WriteDone(std::uint64_t size, CellHandle cell, std::uint64_t seq)
      : size_(size), cell_(std::move(cell)), seq_(seq) {
    cell_->untold();
  }
  // A moved-from one holds no cell, so only the new owner tells.
  WriteDone(WriteDone&& other) noexcept = default;
  WriteDone& operator=(WriteDone&& other) noexcept {
    if (this != &other) {
      drop();
      size_ = other.size_;
      cell_ = std::move(other.cell_);
      seq_ = other.seq_;
    }
    return *this;
  }
  ~WriteDone() { drop(); }
  std::uint64_t size() const { return size_; }
  void accept() {
    if (cell_) std::exchange(cell_, nullptr)->told();
  }

 private:
  void drop() {
    if (!cell_) return;
    CellHandle cell = std::exchange(cell_, nullptr);
    cell->cut_short(seq_);
    cell->told();
  }

  std::uint64_t size_;
  CellHandle cell_;
  std::uint64_t seq_;
};

// ---- Operations ------------------------------------------------------------------------------
// Each owns a share of the cell and its data, holds no Python object and runs as a task of the
// shared runtime, owned by the bridge it is handed to (`guarded_block_on` or `into_awaitable`).
// Each takes the cell's lock first. Dropped at a suspension point: a write poisons the writer;
// a close or cancel has already taken the writer out, which then goes with the task (its own drop
// rule does nothing once close or cancel began).

// `seq` is the write's sequence number (`WriterCell::issued`).
rt::Task<Outcome<WriteDone>> write_op(CellHandle cell, Bytes data, std::uint64_t seq,
                                      const char* class_name) {
  auto guard = co_await cell->mutex.lock();
  if (!cell->writer) co_return std::unexpected(closed_error(class_name));
  if (cell->failure) co_return std::unexpected(*cell->failure);
  if (cell->cut_before(seq)) co_return std::unexpected(cut_short_write(class_name));
  WriteInProgress progress(*cell, seq);
  const std::uint64_t size = data.size();
  auto written = co_await cell->writer->write(std::move(data));
  if (!written) {
    PendingError error = sdk_error_to_py(std::move(written).error());
    progress.failed(error);
    co_return std::unexpected(std::move(error));
  }
  progress.succeeded();
  co_return WriteDone(size, std::move(cell), seq);
}

// Commits the file, or, on a poisoned writer, cancels it and raises the poisoning failure. It
// first waits, holding the lock, until the callers of the completed writes are told, or until a
// write is cut short or a cancel is issued: a cancellation landing after the commit would be a
// write in the file whose caller heard it did not happen. Those writes hold no lock, so nothing
// they wait for waits for it. A cancel issued while it waits wins: the file is cancelled.
rt::Task<Outcome<void>> close_op(CellHandle cell, const char* class_name) {
  auto guard = co_await cell->mutex.lock();
  while (auto decided = cell->wait_until_decided()) (void)co_await decided->recv();
  WriterPtr writer = std::move(cell->writer);
  if (!writer) co_return Outcome<void>{};
  if (cell->failure || cell->cut_at_all() || cell->cancelling()) {
    co_await writer->cancel();
    co_return std::unexpected(cell->failure        ? *cell->failure
                              : cell->cut_at_all() ? cut_short_write(class_name)
                                                   : cancelled_writer(class_name));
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

// `future.done()`: 1, 0, or -1 with the error set.
int is_done(PyObject* future) {
  Ref done = Ref::steal(PyObject_CallMethod(future, "done", nullptr));
  return done ? PyObject_IsTrue(done.get()) : -1;
}

// 0: the future waits for a running loop; 1: it is done; 2: it waits for a loop that is not
// running; -1 with the error set.
int future_state(PyObject* future) {
  if (const int done = is_done(future); done != 0) return done;
  Ref loop = Ref::steal(PyObject_CallMethod(future, "get_loop", nullptr));
  Ref running = loop ? Ref::steal(PyObject_CallMethod(loop.get(), "is_running", nullptr)) : Ref();
  const int is_running = running ? PyObject_IsTrue(running.get()) : -1;
  return is_running < 0 ? -1 : is_running == 1 ? 0 : 2;
}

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
  // The sequence number of a write issued now.
  std::uint64_t next_write() const { return cell_->issued.fetch_add(1, std::memory_order_relaxed); }
  const std::string& path() const { return path_; }
  const char* class_name() const { return owner_.class_name(); }

  // Keeps the future of the awaited write `seq` until it is done. Interpreter lock held.
  void keep_future(std::uint64_t seq, PyObject* future) {
    if (write_futures_.size() >= 2 * kept_after_prune_ + 16) {
      std::erase_if(write_futures_, [](const auto& entry) {
        const int done = is_done(entry.second.get());
        if (done < 0) PyErr_Clear();  // kept: looked at again by the next close or cancel
        return done == 1;
      });
      kept_after_prune_ = write_futures_.size();
    }
    write_futures_.emplace_back(seq, Ref::borrow(future));
  }

  // As an awaited close is issued: sets a `WriteWatch` over the earlier writes whose futures wait
  // on another loop than the close's, and has it look once now. Interpreter lock held; false with
  // the error set.
  bool watch_writes_for(PyObject* close);

 private:
  CellHandle cell_;
  std::string path_;
  ObjectOwner owner_;
  // The futures of awaited writes, by sequence number, until they are seen done.
  std::vector<std::pair<std::uint64_t, Ref>> write_futures_;
  std::size_t kept_after_prune_ = 0;
};

// The watch of one awaited close over the earlier writes whose futures wait on other loops. A
// write's caller is told only when its loop runs, and a close must never wait for a loop that is
// not running: from the close's issue until it ends, the watch looks at those futures every
// `kWatchPeriod` on the close's loop, and the first write it finds waiting for a loop that is not
// running (stopped or closed, before the close was issued or while it waits) is cut short. The
// close then cancels the file at once. Delivered later, should its loop run again, such a write's
// result no longer decides anything.
//
// Owned by the close's loop, as the timer handle of its next look; it ends once the close is
// done, once every watched future is done (told, or cancelled and so cut short) or once the file
// is decided by a cut. Stopping the close's loop pauses it (that close is its caller's own
// suspended task); closing that loop drops it.
struct WriteWatch {
  CellHandle cell;
  Ref close;
  Ref loop;  // the close's
  std::vector<std::pair<std::uint64_t, Ref>> writes;
};

constexpr double kWatchPeriod = 0.05;  // seconds

PyObject* write_watch_call(PyObject* self, PyObject* /*args*/, PyObject* /*kwargs*/) noexcept {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    auto& watch = state_of<WriteWatch>(self);
    if (!watch.close) return py_none();  // ended already
    const int close_done = is_done(watch.close.get());
    bool failed = close_done < 0;
    if (close_done != 0) watch.writes.clear();
    std::erase_if(watch.writes, [&](const auto& entry) {
      if (failed || watch.cell->cut_at_all()) return true;
      const int state = future_state(entry.second.get());
      failed = state < 0;
      if (state == 2) watch.cell->cut_short(entry.first);
      return state != 0;
    });
    if (!failed && !watch.writes.empty()) {
      Ref period = Ref::steal(PyFloat_FromDouble(kWatchPeriod));
      Ref next =
          period ? Ref::steal(PyObject_CallMethod(watch.loop.get(), "call_later", "OO", period.get(), self))
                 : Ref();
      failed = !next;
    }
    // A failure only leaves a close waiting for such a loop, as it would without the watch.
    if (failed) PyErr_WriteUnraisable(self);
    if (failed || watch.writes.empty()) watch = WriteWatch{};  // nothing more to look at
    return py_none();
  });
}

PyType_Slot write_watch_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(write_watch_call)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<WriteWatch>)},
    {0, nullptr},
};
PyType_Spec write_watch_spec = {"zembrix._zembrix._WriteWatch", sizeof(Instance<WriteWatch>), 0,
                                Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, write_watch_slots};
TypeCell write_watch_cell(&write_watch_spec, "_WriteWatch");

bool WriterState::watch_writes_for(PyObject* close) {
  Ref loop = Ref::steal(PyObject_CallMethod(close, "get_loop", nullptr));
  if (!loop) return false;
  WriteWatch watch{cell_, Ref::borrow(close), std::move(loop), {}};
  bool failed = false;
  std::erase_if(write_futures_, [&](const auto& entry) {
    if (failed) return false;
    const int done = is_done(entry.second.get());
    if (done != 0) {
      failed = done < 0;
      return done == 1;
    }
    Ref its_loop = Ref::steal(PyObject_CallMethod(entry.second.get(), "get_loop", nullptr));
    if (!its_loop) {
      failed = true;
      return false;
    }
    if (its_loop.get() != watch.loop.get())
      watch.writes.emplace_back(entry.first, Ref::borrow(entry.second.get()));
    return false;
  });
  if (failed) return false;
  if (watch.writes.empty()) return true;
  PyTypeObject* type = write_watch_cell.get();
  Ref made = type != nullptr ? Ref::steal(create_instance(type, std::move(watch))) : Ref();
  if (!made) return false;
  Ref first_look = Ref::steal(PyObject_CallNoArgs(made.get()));
  return static_cast<bool>(first_look);
}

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

constexpr ArgSpec kSyncWriteSpec{"FileWriter.write", kWritePos, 1, {}};
PyObject* file_writer_write(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto data = write_data(kSyncWriteSpec, args, kwargs);
  if (!data) return nullptr;
  WriterState& w = writer_of(self);
  if (!w.usable()) return nullptr;
  // The caller is told of the write as the call returns, unless a signal handler raises first.
  auto told = [](WriteDone done) -> PyObject* {
    if (signal_handler_raised()) return nullptr;
    PyObject* out = py_uint(done.size());
    if (out != nullptr) done.accept();
    return out;
  };
  return block_on_stream(write_op(w.cell(), std::move(*data), w.next_write(), kSyncName), told);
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


constexpr ArgSpec kAsyncWriteSpec{"AsyncFileWriter.write", kWritePos, 1, {}};
PyObject* async_file_writer_write(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto data = write_data(kAsyncWriteSpec, args, kwargs);
  if (!data) return nullptr;
  WriterState& w = writer_of(self);
  if (!w.usable()) return nullptr;
  const std::uint64_t seq = w.next_write();
  // Cancelled, the write is cut short at once, before the caller sees the cancellation: the
  // writes issued after it (and `close`) find the writer poisoned, whenever they take the lock.
  OnDone on_done{[cell = w.cell(), seq] { cell->cut_short(seq); }, nullptr};
  // The caller is told of the write as its future gets the value (awaitable.h).
  auto told = [](WriteDone done) -> StagedResult {
    PyObject* out = py_uint(done.size());
    if (out == nullptr) return {nullptr, {}};
    return {out, [d = std::move(done)]() mutable { d.accept(); }};
  };
  PyObject* future = into_awaitable(write_op(w.cell(), std::move(*data), seq, kAsyncName), std::move(told),
                                    std::move(on_done));
  if (future != nullptr) w.keep_future(seq, future);
  return future;
}

PyObject* async_file_writer_close(PyObject* self) {
  WriterState& w = writer_of(self);
  if (!w.usable()) return nullptr;
  PyObject* close = into_awaitable(close_op(w.cell(), kAsyncName), py_none);
  // The close is under way: a failure to watch only leaves it waiting for such a loop.
  if (close != nullptr && !w.watch_writes_for(close)) PyErr_WriteUnraisable(self);
  return close;
}

PyObject* async_file_writer_cancel(PyObject* self) {
  WriterState& w = writer_of(self);
  if (!w.usable()) return nullptr;
  PyObject* cancel = into_awaitable(cancel_op(w.cell()), py_none);
  if (cancel != nullptr) w.cell()->cancel_issued();
  return cancel;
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
     "bytes were sent), or whose result its event loop never delivers (closed, or not running while a "
     "close issued on another loop is pending), leaves the file uncompletable: the writes issued "
     "after it fail and `close` cancels the file and raises."},
    {"close", as_cfunction(call_noargs<async_file_writer_close>), METH_NOARGS,
     "close($self)\n--\n\n`await w.close()`: completes the file once the callers of the writes "
     "that went into it have their results; a `cancel` issued meanwhile cancels it instead, and "
     "the close raises. Idempotent."},
    {"cancel", as_cfunction(call_noargs<async_file_writer_cancel>), METH_NOARGS,
     "cancel($self)\n--\n\n`await w.cancel()`: abandons the file, at once even while a `close` "
     "waits. Idempotent."},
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
