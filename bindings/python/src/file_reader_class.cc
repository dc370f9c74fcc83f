#include "file_reader_class.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "awaitable.h"
#include "bytes_like.h"
#include "client_args.h"
#include "context.h"
#include "io/reader.h"
#include "logging/logging.h"
#include "rt/sync.h"
#include "runtime.h"
#include "stream_bridge.h"
#include "sync_fs.h"

namespace zembrix_py {

namespace rt = zembrix_sdk::rt;
using zembrix_sdk::SdkError;
using zembrix_sdk::URIStatus;
using zembrix_sdk::ZembrixConfig;
using zembrix_sdk::context::FileSystemContext;
using zembrix_sdk::io::Bytes;
using zembrix_sdk::io::ZembrixFileInStream;

rt::Task<std::expected<ZembrixFileInStream, PendingError>> open_file_in_stream(
    std::shared_ptr<FileSystemContext> context, std::string path) {
  if (auto violated = ZembrixConfig::validate(*context->config)) {
    co_return std::unexpected(sdk_error_to_py(SdkError::config(*violated)));
  }
  auto stream = co_await ZembrixFileInStream::open_with_context(context, path);
  if (!stream) co_return std::unexpected(sdk_error_to_py(std::move(stream).error()));
  const URIStatus& status = stream->status();
  // The open gave the stream the page cache (and checked the file's identity there) on these terms.
  const bool cached = status.file_id >= 1 && context->page_cache != nullptr;
  ZMX_DEBUG(zembrix_sdk::io::kFileInStreamTarget, "ZembrixFileInStream opened (context mode)", {"path", path},
            {"file_length", status.length}, {"block_count", status.block_ids.size()},
            {"cache_enabled", cached});
  co_return std::move(*stream);
}

namespace {

template <typename T>
using Outcome = std::expected<T, PendingError>;

// How far a read with nothing parked fetches ahead of what it returns.
constexpr std::int64_t kReadAhead = std::int64_t{1} << 20;

// The open stream; absent once closed. Every operation holds `mutex` while it uses `stream`.
struct StreamCell {
  rt::Mutex mutex;
  std::optional<ZembrixFileInStream> stream;
};

// Bytes taken from the stream that immediately follow the reader's logical position.
class Parked {
 public:
  std::size_t size() {
    std::lock_guard lock(mu_);
    return bytes_.size();
  }
  // Up to `n` bytes from the front; nullopt when nothing is parked.
  std::optional<Bytes> take_front(std::size_t n) {
    std::lock_guard lock(mu_);
    if (bytes_.empty()) return std::nullopt;
    Bytes head = bytes_.slice(0, n);
    bytes_ = bytes_.slice(head.size(), bytes_.size());
    return head;
  }
  Bytes take_all() {
    std::lock_guard lock(mu_);
    return std::exchange(bytes_, Bytes{});
  }
  // Puts `front` back before whatever is parked.
  void put_front(Bytes front) {
    if (front.empty()) return;
    std::lock_guard lock(mu_);
    if (bytes_.empty()) {
      bytes_ = std::move(front);
      return;
    }
    std::string joined;
    joined.reserve(front.size() + bytes_.size());
    joined.append(front.view()).append(bytes_.view());
    bytes_ = Bytes::from_string(std::move(joined));
  }
  void clear() { take_all(); }

 private:
  std::mutex mu_;
  Bytes bytes_;
};

using CellHandle = std::shared_ptr<StreamCell>;
using ParkedHandle = std::shared_ptr<Parked>;

// Bytes read for one call that Python has not received yet: `bytes` starts with the result (its
// first `head` bytes) and goes on with what is to stay parked. Until `hand_over`, it keeps the
// stream lock, so no other operation of the reader runs in between; dropped undelivered (the
// caller cancelled or interrupted, or the result object could not be made), it parks all of it
// again, so the next read starts at the same byte.
class Delivery {
 public:
  Delivery(Bytes bytes, std::size_t head, ParkedHandle parked, rt::Mutex::Guard guard)
      : bytes_(std::move(bytes)), head_(head), parked_(std::move(parked)), guard_(std::move(guard)) {}
  Delivery(Delivery&&) noexcept = default;
  Delivery& operator=(Delivery&& other) noexcept {
    if (this != &other) {
      park_back();
      bytes_ = std::move(other.bytes_);
      head_ = other.head_;
      parked_ = std::move(other.parked_);
      guard_ = std::move(other.guard_);
    }
    return *this;
  }
  ~Delivery() { park_back(); }

  Bytes head() const { return bytes_.slice(0, head_); }
  // The result was delivered: the rest becomes the parked bytes and the lock is released.
  void hand_over() {
    parked_->put_front(bytes_.slice(head_, bytes_.size()));
    parked_.reset();
    guard_.unlock();
  }

 private:
  void park_back() {
    if (parked_) std::exchange(parked_, nullptr)->put_front(std::move(bytes_));
  }

  Bytes bytes_;
  std::size_t head_;
  ParkedHandle parked_;
  rt::Mutex::Guard guard_;
};

// Bytes gathered into `buffer` by a read in progress; parked again unless the read kept them.
struct Gathered {
  ParkedHandle parked;
  std::shared_ptr<char[]> buffer;
  std::size_t filled = 0;
  bool kept = false;
  ~Gathered() {
    if (!kept && filled > 0) parked->put_front(Bytes(buffer, buffer.get(), filled));
  }
  Bytes keep() {
    kept = true;
    return Bytes(buffer, buffer.get(), filled);
  }
};

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

// ---- Operations ------------------------------------------------------------------------------
// Each owns a share of the cell and of the parked bytes, holds no Python object and runs as a
// task of the shared runtime, owned by the bridge it is handed to (`guarded_block_on` or
// `into_awaitable`). Each takes the stream lock first and tests the closed state under it. Dropped
// at a suspension point (interrupted or cancelled), it releases the lock and parks again every
// byte it had taken: the stream itself only moves by bytes it delivered.

// Reads from the stream until `want` bytes are gathered or the file ends, into `g`.
rt::Task<zembrix_sdk::Result<void>> fill(ZembrixFileInStream& stream, Gathered& g, std::size_t want) {
  while (g.filled < want) {
    auto n = co_await stream.read(std::span<char>(g.buffer.get() + g.filled, want - g.filled));
    if (!n) co_return std::unexpected(std::move(n).error());
    if (*n == 0) break;
    g.filled += *n;
  }
  co_return zembrix_sdk::Result<void>{};
}

// The bytes the stream still holds for the reader: its carry-over and the file after its position.
std::size_t stream_remaining(const ZembrixFileInStream& s) {
  return static_cast<std::size_t>(std::max<std::int64_t>(s.length() - s.tell(), 0));
}

// `read(size)` with `size` >= 0: the parked bytes when there are any, else a fetch of at least
// 1 MiB (never more than the file still has) whose first `size` bytes are the result.
rt::Task<Outcome<Delivery>> read_op(CellHandle cell, ParkedHandle parked, std::int64_t size,
                                    const char* class_name) {
  auto guard = co_await cell->mutex.lock();
  if (!cell->stream) co_return std::unexpected(closed_error(class_name));
  const auto n = static_cast<std::size_t>(size);
  Bytes from_parked = parked->take_all();
  if (!from_parked.empty()) {
    co_return Delivery(std::move(from_parked), n, std::move(parked), std::move(guard));
  }
  ZembrixFileInStream& stream = *cell->stream;
  const std::size_t want =
      std::min(static_cast<std::size_t>(std::max(size, kReadAhead)), stream_remaining(stream));
  Gathered g{parked, std::make_shared_for_overwrite<char[]>(want)};
  if (auto r = co_await fill(stream, g, want); !r)
    co_return std::unexpected(sdk_error_to_py(std::move(r).error()));
  co_return Delivery(g.keep(), n, std::move(parked), std::move(guard));
}

// `read()`: the parked bytes and the rest of the file, gathered into one buffer of their size.
rt::Task<Outcome<Delivery>> read_all_op(CellHandle cell, ParkedHandle parked, const char* class_name) {
  auto guard = co_await cell->mutex.lock();
  if (!cell->stream) co_return std::unexpected(closed_error(class_name));
  ZembrixFileInStream& stream = *cell->stream;
  Bytes taken = parked->take_all();
  const std::size_t total = taken.size() + stream_remaining(stream);
  if (taken.size() == total) co_return Delivery(std::move(taken), total, std::move(parked), std::move(guard));
  Gathered g{parked, nullptr};
  try {
    g.buffer = zembrix_sdk::io::block_buffer(total);
  } catch (...) {
    parked->put_front(std::move(taken));
    throw;
  }
  // Nothing parked: the empty buffer has no memory to copy from.
  if (!taken.empty()) std::memcpy(g.buffer.get(), taken.data(), taken.size());
  g.filled = taken.size();
  if (auto r = co_await fill(stream, g, total); !r)
    co_return std::unexpected(sdk_error_to_py(std::move(r).error()));
  const std::size_t got = g.filled;
  co_return Delivery(g.keep(), got, std::move(parked), std::move(guard));
}

rt::Task<Outcome<Bytes>> read_at_op(CellHandle cell, std::int64_t offset, std::uint64_t length,
                                    const char* class_name) {
  auto guard = co_await cell->mutex.lock();
  if (!cell->stream) co_return std::unexpected(closed_error(class_name));
  const auto capped = static_cast<std::int64_t>(
      std::min<std::uint64_t>(length, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  auto r = co_await cell->stream->read_at(offset, capped);
  if (!r) co_return std::unexpected(sdk_error_to_py(std::move(r).error()));
  co_return std::move(*r);
}

// The parked bytes are dropped only once the stream has moved: a refused or failed seek leaves
// the reader where it was.
rt::Task<Outcome<std::int64_t>> seek_op(CellHandle cell, ParkedHandle parked, std::int64_t offset,
                                        std::int32_t whence, std::int64_t length, const char* class_name) {
  auto guard = co_await cell->mutex.lock();
  if (!cell->stream) co_return std::unexpected(closed_error(class_name));
  if (whence == 0 && offset < 0) {
    co_return std::unexpected(
        PendingError::value_error("negative seek offset is invalid for whence=0 (SEEK_SET)"));
  }
  ZembrixFileInStream& stream = *cell->stream;
  const std::int64_t before = stream.tell();
  const auto logical = before - static_cast<std::int64_t>(parked->size());
  const std::int64_t target = whence == 0 ? offset : saturating_add(whence == 1 ? logical : length, offset);
  auto moved = co_await stream.seek(target);
  if (!moved) {
    if (stream.tell() != before) parked->clear();
    co_return std::unexpected(sdk_error_to_py(std::move(moved).error()));
  }
  parked->clear();
  co_return *moved;
}

rt::Task<Outcome<void>> close_op(CellHandle cell, ParkedHandle parked) {
  auto guard = co_await cell->mutex.lock();
  std::optional<ZembrixFileInStream> stream = std::exchange(cell->stream, std::nullopt);
  parked->clear();
  co_return Outcome<void>{};
}

// ---- Native state ----------------------------------------------------------------------------

// The state of one `FileReader` or `AsyncFileReader`.
class ReaderState {
 public:
  ReaderState(ZembrixFileInStream stream, const char* class_name)
      : cell_(std::make_shared<StreamCell>()),
        parked_(std::make_shared<Parked>()),
        length_(stream.length()),
        owner_(class_name) {
    cell_->stream.emplace(std::move(stream));
  }
  ReaderState(ReaderState&&) noexcept = default;
  ReaderState(const ReaderState&) = delete;
  ~ReaderState() {
    // In a forked child the stream's connections and threads belong to the parent: leaked, not
    // torn down.
    if (cell_ && owner_.in_forked_child()) new CellHandle(std::move(cell_));
  }

  bool usable() const { return owner_.usable(); }

  const CellHandle& cell() const { return cell_; }
  const ParkedHandle& parked() const { return parked_; }
  std::int64_t length() const { return length_; }
  const char* class_name() const { return owner_.class_name(); }

  // The logical position without waiting; nullptr with RuntimeError `busy` while an operation
  // holds the stream, or the closed error.
  PyObject* tell(const char* busy) const {
    auto guard = cell_->mutex.try_lock();
    if (!guard) return raise(PendingError::runtime_error(busy));
    if (!cell_->stream) return raise(closed_error(owner_.class_name()));
    return py_int(cell_->stream->tell() - static_cast<std::int64_t>(parked_->size()));
  }

 private:
  CellHandle cell_;
  ParkedHandle parked_;
  std::int64_t length_;
  ObjectOwner owner_;
};

ReaderState& reader(PyObject* self) { return state_of<ReaderState>(self); }

PyObject* delivered_bytes(Delivery delivery) {
  PyObject* out = new_bytes(delivery.head());
  if (out != nullptr) delivery.hand_over();
  return out;
}

PyObject* bytes_to_py(Bytes bytes) { return new_bytes(bytes); }
PyObject* position_to_py(std::int64_t position) { return py_int(position); }

constexpr const char* kReadPos[] = {"size"};
constexpr const char* kReadAtPos[] = {"offset", "length"};
constexpr const char* kSeekPos[] = {"offset", "whence"};

struct SeekArgs {
  std::int64_t offset = 0;
  std::int32_t whence = 0;
};
std::optional<SeekArgs> seek_args(const ArgSpec& spec, PyObject* args, PyObject* kwargs) {
  auto a = bind<2>(spec, args, kwargs);
  if (!a) return std::nullopt;
  SeekArgs s;
  if (!convert((*a)[0], "offset", s.offset) || !convert_or_default((*a)[1], "whence", s.whence))
    return std::nullopt;
  if (s.whence < 0 || s.whence > 2) {
    raise(PendingError::value_error(fmt::format("invalid whence value: {} (expected 0, 1, or 2)", s.whence)));
    return std::nullopt;
  }
  return s;
}

struct ReadAtArgs {
  std::int64_t offset = 0;
  std::uint64_t length = 0;
};
std::optional<ReadAtArgs> read_at_args(const ArgSpec& spec, PyObject* args, PyObject* kwargs) {
  auto a = bind<2>(spec, args, kwargs);
  if (!a) return std::nullopt;
  ReadAtArgs r;
  if (!convert((*a)[0], "offset", r.offset) || !convert((*a)[1], "length", r.length)) return std::nullopt;
  if (r.offset < 0) {
    raise(PendingError::value_error("offset must be non-negative"));
    return std::nullopt;
  }
  return r;
}

std::optional<std::int64_t> size_arg(const ArgSpec& spec, PyObject* args, PyObject* kwargs) {
  auto a = bind<1>(spec, args, kwargs);
  if (!a) return std::nullopt;
  std::int64_t size = -1;
  if (!convert_or_default((*a)[0], "size", size)) return std::nullopt;
  return size;
}

PyObject* repr_of(PyObject* self) {
  return py_str(fmt::format("{}(length={})", reader(self).class_name(), reader(self).length()));
}

// ---- FileReader ------------------------------------------------------------------------------

constexpr const char* kSyncName = "FileReader";

constexpr ArgSpec kSyncReadSpec{"FileReader.read", kReadPos, 0, {}};
PyObject* file_reader_read(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto size = size_arg(kSyncReadSpec, args, kwargs);
  if (!size) return nullptr;
  ReaderState& r = reader(self);
  if (!r.usable()) return nullptr;
  if (*size >= 0) {
    // Served from memory, without the bridge: works inside an event loop too.
    if (auto served = r.parked()->take_front(static_cast<std::size_t>(*size))) {
      PyObject* out = new_bytes(*served);
      if (out == nullptr) r.parked()->put_front(std::move(*served));
      return out;
    }
    return block_on_stream(read_op(r.cell(), r.parked(), *size, kSyncName), delivered_bytes);
  }
  return block_on_stream(read_all_op(r.cell(), r.parked(), kSyncName), delivered_bytes);
}

constexpr ArgSpec kSyncReadAtSpec{"FileReader.read_at", kReadAtPos, 2, {}};
PyObject* file_reader_read_at(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = read_at_args(kSyncReadAtSpec, args, kwargs);
  if (!a) return nullptr;
  ReaderState& r = reader(self);
  if (!r.usable()) return nullptr;
  return block_on_stream(read_at_op(r.cell(), a->offset, a->length, kSyncName), bytes_to_py);
}

constexpr ArgSpec kSyncSeekSpec{"FileReader.seek", kSeekPos, 1, {}};
PyObject* file_reader_seek(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = seek_args(kSyncSeekSpec, args, kwargs);
  if (!a) return nullptr;
  ReaderState& r = reader(self);
  if (!r.usable()) return nullptr;
  return block_on_stream(seek_op(r.cell(), r.parked(), a->offset, a->whence, r.length(), kSyncName),
                         position_to_py);
}

PyObject* file_reader_tell(PyObject* self) {
  ReaderState& r = reader(self);
  if (!r.usable()) return nullptr;
  return r.tell("tell() while another op is in flight");
}

PyObject* file_reader_close(PyObject* self) {
  ReaderState& r = reader(self);
  if (!r.usable()) return nullptr;
  return block_on_stream(close_op(r.cell(), r.parked()), py_none);
}

PyObject* file_reader_enter(PyObject* self) { return Py_NewRef(self); }

constexpr ArgSpec kSyncExitSpec{"FileReader.__exit__", kExitPos, 0, {}};
PyObject* file_reader_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!exit_args(kSyncExitSpec, args, kwargs)) return nullptr;
  Ref closed = Ref::steal(file_reader_close(self));
  if (!closed) return nullptr;
  return py_bool(false);
}

Py_ssize_t file_reader_len(PyObject* self) {
  const std::int64_t length = reader(self).length();
  if (length < 0) {
    PyErr_SetString(PyExc_RuntimeError, "file length is negative");
    return -1;
  }
  return static_cast<Py_ssize_t>(length);
}

constexpr int kWithArgs = METH_VARARGS | METH_KEYWORDS;

PyMethodDef file_reader_methods[] = {
    {"read", as_cfunction(call_kw<file_reader_read>), kWithArgs,
     "read($self, size=...)\n--\n\n"
     "The next `size` bytes (fewer at the end of the file), or everything left when `size` is "
     "negative or omitted."},
    {"read_at", as_cfunction(call_kw<file_reader_read_at>), kWithArgs,
     "read_at($self, offset, length)\n--\n\n"
     "Up to `length` bytes from `offset`, without moving the position."},
    {"seek", as_cfunction(call_kw<file_reader_seek>), kWithArgs,
     "seek($self, offset, whence=0)\n--\n\n"
     "Moves the position (whence 0: from the start, 1: from the position, 2: from the end) and "
     "returns it; targets outside the file are clamped to it."},
    {"tell", as_cfunction(call_noargs<file_reader_tell>), METH_NOARGS, "tell($self)\n--\n\n"},
    {"close", as_cfunction(call_noargs<file_reader_close>), METH_NOARGS, "close($self)\n--\n\n"},
    {"__enter__", as_cfunction(call_noargs<file_reader_enter>), METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", as_cfunction(call_kw<file_reader_exit>), kWithArgs,
     "__exit__($self, _exc_type=None, _exc_value=None, _traceback=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot file_reader_slots[] = {
    {Py_tp_doc, const_cast<char*>("Synchronous seekable file reader, the blocking mirror of "
                                  "`AsyncFileReader`: each method that needs the stream runs on the "
                                  "shared runtime with the interpreter lock released.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<ReaderState>)},
    {Py_tp_repr, reinterpret_cast<void*>(unary_slot<repr_of>)},
    {Py_tp_methods, file_reader_methods},
    {Py_mp_length, reinterpret_cast<void*>(size_slot<file_reader_len>)},
    {0, nullptr},
};

PyType_Spec file_reader_spec = {"zembrix._zembrix.FileReader", sizeof(Instance<ReaderState>), 0,
                                Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, file_reader_slots};

// ---- AsyncFileReader -------------------------------------------------------------------------

constexpr const char* kAsyncName = "AsyncFileReader";

constexpr ArgSpec kAsyncReadSpec{"AsyncFileReader.read", kReadPos, 0, {}};
PyObject* async_file_reader_read(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto size = size_arg(kAsyncReadSpec, args, kwargs);
  if (!size) return nullptr;
  ReaderState& r = reader(self);
  if (!r.usable()) return nullptr;
  if (*size >= 0) return into_awaitable(read_op(r.cell(), r.parked(), *size, kAsyncName), delivered_bytes);
  return into_awaitable(read_all_op(r.cell(), r.parked(), kAsyncName), delivered_bytes);
}

constexpr ArgSpec kAsyncReadAtSpec{"AsyncFileReader.read_at", kReadAtPos, 2, {}};
PyObject* async_file_reader_read_at(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = read_at_args(kAsyncReadAtSpec, args, kwargs);
  if (!a) return nullptr;
  ReaderState& r = reader(self);
  if (!r.usable()) return nullptr;
  return into_awaitable(read_at_op(r.cell(), a->offset, a->length, kAsyncName), bytes_to_py);
}

constexpr ArgSpec kAsyncSeekSpec{"AsyncFileReader.seek", kSeekPos, 1, {}};
PyObject* async_file_reader_seek(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = seek_args(kAsyncSeekSpec, args, kwargs);
  if (!a) return nullptr;
  ReaderState& r = reader(self);
  if (!r.usable()) return nullptr;
  return into_awaitable(seek_op(r.cell(), r.parked(), a->offset, a->whence, r.length(), kAsyncName),
                        position_to_py);
}

PyObject* async_file_reader_tell(PyObject* self) {
  ReaderState& r = reader(self);
  if (!r.usable()) return nullptr;
  return r.tell("tell() while another read/seek is in flight; await the in-flight call first");
}

PyObject* async_file_reader_close(PyObject* self) {
  ReaderState& r = reader(self);
  if (!r.usable()) return nullptr;
  return into_awaitable(close_op(r.cell(), r.parked()), py_none);
}

PyObject* async_file_reader_aenter(PyObject* self) { return awaitable_of_self(self); }

constexpr ArgSpec kAsyncExitSpec{"AsyncFileReader.__aexit__", kExitPos, 0, {}};
PyObject* async_file_reader_aexit(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!bind<3>(kAsyncExitSpec, args, kwargs)) return nullptr;
  return async_file_reader_close(self);
}

Py_ssize_t async_file_reader_len(PyObject* self) {
  const std::int64_t length = reader(self).length();
  if (length < 0) {
    PyErr_SetString(PyExc_RuntimeError, "file length is negative — corrupt status");
    return -1;
  }
  return static_cast<Py_ssize_t>(length);
}

PyMethodDef async_file_reader_methods[] = {
    {"read", as_cfunction(call_kw<async_file_reader_read>), kWithArgs,
     "read($self, size=-1)\n--\n\n"
     "`await r.read(size)`: the next `size` bytes (fewer at the end of the file), or everything "
     "left when `size` is negative or omitted."},
    {"read_at", as_cfunction(call_kw<async_file_reader_read_at>), kWithArgs,
     "read_at($self, offset, length)\n--\n\n"
     "`await r.read_at(offset, length)`: up to `length` bytes from `offset`, without moving the "
     "position."},
    {"seek", as_cfunction(call_kw<async_file_reader_seek>), kWithArgs,
     "seek($self, offset, whence=0)\n--\n\n"
     "`await r.seek(offset, whence)`: the new position; targets outside the file are clamped to "
     "it."},
    {"tell", as_cfunction(call_noargs<async_file_reader_tell>), METH_NOARGS,
     "tell($self)\n--\n\nThe position, at once; refused while an operation of this reader runs."},
    {"close", as_cfunction(call_noargs<async_file_reader_close>), METH_NOARGS, "close($self)\n--\n\n"},
    {"__aenter__", as_cfunction(call_noargs<async_file_reader_aenter>), METH_NOARGS,
     "__aenter__($self)\n--\n\n"},
    {"__aexit__", as_cfunction(call_kw<async_file_reader_aexit>), kWithArgs,
     "__aexit__($self, _exc_type=None, _exc_value=None, _traceback=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot async_file_reader_slots[] = {
    {Py_tp_doc, const_cast<char*>("Seekable file reader for asyncio code: `async with await "
                                  "fs.open_file(path) as r`; its operations on one reader run one "
                                  "at a time.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<ReaderState>)},
    {Py_tp_repr, reinterpret_cast<void*>(unary_slot<repr_of>)},
    {Py_tp_methods, async_file_reader_methods},
    {Py_mp_length, reinterpret_cast<void*>(size_slot<async_file_reader_len>)},
    {0, nullptr},
};

PyType_Spec async_file_reader_spec = {"zembrix._zembrix.AsyncFileReader", sizeof(Instance<ReaderState>), 0,
                                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                      async_file_reader_slots};

PyObject* new_reader(TypeCell& cell, ZembrixFileInStream stream, const char* class_name) {
  PyTypeObject* type = cell.get();
  if (type == nullptr) return nullptr;
  return create_instance(type, ReaderState(std::move(stream), class_name));
}

}  // namespace

TypeCell file_reader_cell(&file_reader_spec, "FileReader");
TypeCell async_file_reader_cell(&async_file_reader_spec, "AsyncFileReader");

PyObject* new_file_reader(ZembrixFileInStream stream) {
  return new_reader(file_reader_cell, std::move(stream), kSyncName);
}
PyObject* new_async_file_reader(ZembrixFileInStream stream) {
  return new_reader(async_file_reader_cell, std::move(stream), kAsyncName);
}

namespace {
// A stream of a batch, held by a handle: the batch moves and copies handles, never streams.
using StreamPtr = std::shared_ptr<ZembrixFileInStream>;

rt::Task<std::expected<StreamPtr, PendingError>> open_for_batch(std::shared_ptr<FileSystemContext> context,
                                                                std::string path) {
  auto stream = co_await open_file_in_stream(std::move(context), std::move(path));
  if (!stream) co_return std::unexpected(std::move(stream).error());
  co_return std::make_shared<ZembrixFileInStream>(std::move(*stream));
}

// One reader object per stream, in order; the streams not yet wrapped go with the vector.
PyObject* readers_to_py(std::vector<StreamPtr> streams, PyObject* (*make)(ZembrixFileInStream)) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(streams.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    PyObject* reader = make(std::move(*streams[i]));
    if (reader == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), reader);  // steals `reader`
  }
  return list.release();
}
}  // namespace

rt::Task<BatchResult<std::shared_ptr<ZembrixFileInStream>, PendingError>> batch_open_file_op(
    std::shared_ptr<FileSystemContext> context, std::vector<std::string> paths) {
  auto item = [context](std::string path) { return open_for_batch(context, std::move(path)); };
  co_return co_await run_batch(std::move(paths), std::move(item));
}

PyObject* file_readers_to_py(std::vector<std::shared_ptr<ZembrixFileInStream>> streams) {
  return readers_to_py(std::move(streams), new_file_reader);
}
PyObject* async_file_readers_to_py(std::vector<std::shared_ptr<ZembrixFileInStream>> streams) {
  return readers_to_py(std::move(streams), new_async_file_reader);
}

}  // namespace zembrix_py
