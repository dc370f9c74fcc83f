#include "file_reader_class.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "awaitable.h"
#include "bytes_destination.h"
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
//
// `position` is the reader's position as its caller knows it: only results the caller received
// move it (see `Delivery`). The stream may lie elsewhere (bytes taken for a result the caller
// never got, a seek not yet carried out): each operation that reads first brings it back.
struct StreamCell {
  rt::Mutex mutex;
  std::optional<ZembrixFileInStream> stream;
  std::atomic<std::int64_t> position{0};
  std::atomic<bool> closed{false};
  // Calls of the reader whose caller has not had their outcome yet (tell refuses meanwhile).
  std::atomic<int> calls_in_flight{0};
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
// again and leaves the position alone, so the next read starts at the same byte.
class Delivery {
 public:
  Delivery(Bytes bytes, std::size_t head, ParkedHandle parked, rt::Mutex::Guard guard,
           std::shared_ptr<StreamCell> cell)
      : bytes_(std::move(bytes)),
        head_(std::min(head, bytes_.size())),
        parked_(std::move(parked)),
        guard_(std::move(guard)),
        cell_(std::move(cell)) {}
  Delivery(Delivery&&) noexcept = default;
  Delivery& operator=(Delivery&& other) noexcept {
    if (this != &other) {
      park_back();
      bytes_ = std::move(other.bytes_);
      head_ = other.head_;
      parked_ = std::move(other.parked_);
      guard_ = std::move(other.guard_);
      cell_ = std::move(other.cell_);
    }
    return *this;
  }
  ~Delivery() { park_back(); }

  Bytes head() const { return bytes_.slice(0, head_); }
  // The result was delivered: the position moves past it, the rest becomes the parked bytes and
  // the lock is released.
  void hand_over() {
    cell_->position.fetch_add(static_cast<std::int64_t>(head_), std::memory_order_relaxed);
    parked_->put_front(bytes_.slice(head_, bytes_.size()));
    parked_.reset();
    guard_.unlock();
  }
  // Forgets the bytes of a result that holds them all (their memory went to Python with it):
  // dropped undelivered, the delivery then parks nothing, and the next read fetches them again.
  void forget_bytes() { bytes_ = Bytes{}; }

 private:
  void park_back() {
    if (parked_) std::exchange(parked_, nullptr)->put_front(std::move(bytes_));
  }

  Bytes bytes_;
  std::size_t head_;
  ParkedHandle parked_;
  rt::Mutex::Guard guard_;
  std::shared_ptr<StreamCell> cell_;
};

// A seek on its way to Python: the target, applied to the position only once delivered. Holds the
// stream lock until then, so operations issued after it find the position it leaves.
class SeekTo {
 public:
  SeekTo(std::int64_t target, rt::Mutex::Guard guard, std::shared_ptr<StreamCell> cell)
      : target_(target), guard_(std::move(guard)), cell_(std::move(cell)) {}
  std::int64_t target() const { return target_; }
  void hand_over() {
    cell_->position.store(target_, std::memory_order_relaxed);
    guard_.unlock();
  }

 private:
  std::int64_t target_;
  rt::Mutex::Guard guard_;
  std::shared_ptr<StreamCell> cell_;
};

// Bytes gathered at `data` (memory kept alive by `owner`) by a read in progress, after the parked
// bytes the read took (`taken`, until they are copied there); all parked again unless the read kept
// them.
struct Gathered {
  ParkedHandle parked;
  std::shared_ptr<const void> owner;
  char* data = nullptr;
  std::size_t filled = 0;
  Bytes taken;
  bool kept = false;
  ~Gathered() {
    if (kept) return;
    if (filled > 0) {
      parked->put_front(Bytes(owner, data, filled));
    } else {
      parked->put_front(std::move(taken));
    }
  }
  // Copies the taken bytes to the start of `data`.
  void place_taken() {
    if (!taken.empty()) std::memcpy(data, taken.data(), taken.size());
    filled = taken.size();
    taken = Bytes{};
  }
  Bytes keep() {
    kept = true;
    return Bytes(owner, data, filled);
  }
};

// What `read()` gathered: the delivery, and the destination its bytes lie in when the read had
// anything to fetch (none when the parked bytes were all there was).
struct WholeRead {
  WholeRead(Delivery d, std::shared_ptr<BytesDestination> dest)
      : delivery(std::move(d)), destination(std::move(dest)) {}
  Delivery delivery;
  std::shared_ptr<BytesDestination> destination;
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
// `into_awaitable`). Each takes the stream lock first and tests the closed state under it. A read
// or seek moves the position only through the result it hands over, when the caller receives it;
// dropped before that (interrupted, cancelled, or its future cancelled before the result arrived),
// it releases the lock and leaves the position where it was, parking again every byte it took.

// Reads from the stream until `want` bytes are gathered or the file ends, into `g`.
rt::Task<zembrix_sdk::Result<void>> fill(ZembrixFileInStream& stream, Gathered& g, std::size_t want) {
  while (g.filled < want) {
    auto n = co_await stream.read(std::span<char>(g.data + g.filled, want - g.filled));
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

// Whether the parked bytes and then the stream go on from the reader's position (lock held).
bool at_position(const StreamCell& cell, Parked& parked) {
  return cell.stream->tell() - static_cast<std::int64_t>(parked.size()) ==
         cell.position.load(std::memory_order_relaxed);
}

// Brings the stream and the parked bytes to the reader's position (lock held): after a seek, or
// after a read whose result never reached its caller and whose bytes were not parked again.
rt::Task<Outcome<void>> align(StreamCell& cell, Parked& parked) {
  if (at_position(cell, parked)) co_return Outcome<void>{};
  parked.clear();
  auto moved = co_await cell.stream->seek(cell.position.load(std::memory_order_relaxed));
  if (!moved) co_return std::unexpected(sdk_error_to_py(std::move(moved).error()));
  co_return Outcome<void>{};
}

// `read(size)` with `size` >= 0: the parked bytes when there are any, else a fetch of at least
// 1 MiB (never more than the file still has) whose first `size` bytes are the result.
rt::Task<Outcome<Delivery>> read_op(CellHandle cell, ParkedHandle parked, std::int64_t size,
                                    const char* class_name) {
  auto guard = co_await cell->mutex.lock();
  if (!cell->stream) co_return std::unexpected(closed_error(class_name));
  if (auto aligned = co_await align(*cell, *parked); !aligned) co_return std::unexpected(aligned.error());
  const auto n = static_cast<std::size_t>(size);
  Bytes from_parked = parked->take_all();
  if (!from_parked.empty()) {
    co_return Delivery(std::move(from_parked), n, std::move(parked), std::move(guard), std::move(cell));
  }
  ZembrixFileInStream& stream = *cell->stream;
  const std::size_t want =
      std::min(static_cast<std::size_t>(std::max(size, kReadAhead)), stream_remaining(stream));
  auto buffer = std::make_shared_for_overwrite<char[]>(want);
  Gathered g{parked, buffer, buffer.get()};
  if (auto r = co_await fill(stream, g, want); !r)
    co_return std::unexpected(sdk_error_to_py(std::move(r).error()));
  co_return Delivery(g.keep(), n, std::move(parked), std::move(guard), std::move(cell));
}

// `read()`: the parked bytes and the rest of the file, gathered in one buffer of their size: from
// 1 MiB on, the `bytes` object that is returned (bytes_destination.h), so each byte is copied once.
rt::Task<Outcome<WholeRead>> read_all_op(CellHandle cell, ParkedHandle parked, const char* class_name) {
  auto guard = co_await cell->mutex.lock();
  if (!cell->stream) co_return std::unexpected(closed_error(class_name));
  if (auto aligned = co_await align(*cell, *parked); !aligned) co_return std::unexpected(aligned.error());
  ZembrixFileInStream& stream = *cell->stream;
  Bytes taken = parked->take_all();
  const std::size_t total = taken.size() + stream_remaining(stream);
  if (taken.size() == total) {
    co_return WholeRead(
        Delivery(std::move(taken), total, std::move(parked), std::move(guard), std::move(cell)), nullptr);
  }
  Gathered g{parked};
  g.taken = std::move(taken);
  auto destination = std::make_shared<BytesDestination>();
  auto reserved = co_await destination->reserve(total);
  if (!reserved) co_return std::unexpected(sdk_error_to_py(std::move(reserved).error()));
  g.owner = destination;
  g.data = *reserved;
  g.place_taken();
  if (auto r = co_await fill(stream, g, total); !r)
    co_return std::unexpected(sdk_error_to_py(std::move(r).error()));
  const std::size_t got = g.filled;
  co_return WholeRead(Delivery(g.keep(), got, std::move(parked), std::move(guard), std::move(cell)),
                      std::move(destination));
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

// The target, clamped to the file, from the position the operations before it left. The stream
// itself moves with the next read, so a refused seek, or one whose caller never got its result,
// leaves the reader where it was.
rt::Task<Outcome<SeekTo>> seek_op(CellHandle cell, std::int64_t offset, std::int32_t whence,
                                  std::int64_t length, const char* class_name) {
  auto guard = co_await cell->mutex.lock();
  if (!cell->stream) co_return std::unexpected(closed_error(class_name));
  if (whence == 0 && offset < 0) {
    co_return std::unexpected(
        PendingError::value_error("negative seek offset is invalid for whence=0 (SEEK_SET)"));
  }
  const std::int64_t position = cell->position.load(std::memory_order_relaxed);
  const std::int64_t target = whence == 0 ? offset : saturating_add(whence == 1 ? position : length, offset);
  co_return SeekTo(std::clamp<std::int64_t>(target, 0, std::max<std::int64_t>(length, 0)), std::move(guard),
                   std::move(cell));
}

rt::Task<Outcome<void>> close_op(CellHandle cell, ParkedHandle parked) {
  auto guard = co_await cell->mutex.lock();
  std::optional<ZembrixFileInStream> stream = std::exchange(cell->stream, std::nullopt);
  cell->closed.store(true, std::memory_order_relaxed);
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
    cell_->position.store(stream.tell(), std::memory_order_relaxed);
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

  // Counts one call of the reader until its caller has the outcome: held across a blocking call,
  // or for an awaitable one until its future gets its outcome or is cancelled (awaitable.h).
  std::shared_ptr<void> call_in_flight() const {
    cell_->calls_in_flight.fetch_add(1, std::memory_order_relaxed);
    const CellHandle& cell = cell_;
    return std::shared_ptr<void>(
        cell.get(), [cell](void*) { cell->calls_in_flight.fetch_sub(1, std::memory_order_relaxed); });
  }
  OnDone awaited_call() const { return OnDone{{}, call_in_flight()}; }

  // The position without waiting; nullptr with RuntimeError `busy` while a call of the reader has
  // not returned (or its awaitable is not done), or the closed error. A call whose caller got no
  // result (cancelled, interrupted) has not moved it.
  PyObject* tell(const char* busy) const {
    if (cell_->calls_in_flight.load(std::memory_order_relaxed) > 0)
      return raise(PendingError::runtime_error(busy));
    if (cell_->closed.load(std::memory_order_relaxed)) return raise(closed_error(owner_.class_name()));
    return py_int(cell_->position.load(std::memory_order_relaxed));
  }

 private:
  CellHandle cell_;
  ParkedHandle parked_;
  std::int64_t length_;
  ObjectOwner owner_;
};

ReaderState& reader(PyObject* self) { return state_of<ReaderState>(self); }

// The results of reads and seeks: what the caller gets, and the change it makes to the reader,
// applied as the caller gets it (for an awaitable, as its future does: awaitable.h).
StagedResult staged_bytes(Delivery delivery) {
  PyObject* out = new_bytes(delivery.head());
  if (out == nullptr) return {nullptr, {}};
  return {out, [d = std::move(delivery)]() mutable { d.hand_over(); }};
}

// The result of `read()`: the destination's own object when it holds exactly the result.
StagedResult staged_whole(WholeRead read) {
  const std::size_t size = read.delivery.head().size();
  PyObject* out = read.destination ? read.destination->to_py(size) : new_bytes(read.delivery.head());
  if (out == nullptr) return {nullptr, {}};
  if (read.destination) read.delivery.forget_bytes();
  return {out, [d = std::move(read.delivery)]() mutable { d.hand_over(); }};
}

StagedResult staged_seek(SeekTo seek) {
  PyObject* out = py_int(seek.target());
  if (out == nullptr) return {nullptr, {}};
  return {out, [s = std::move(seek)]() mutable { s.hand_over(); }};
}

// A blocking call's result: its caller has it as the call returns, so the change applies at once,
// unless a signal handler raises first (the change is then dropped unapplied).
PyObject* applied(StagedResult staged) {
  Ref value = Ref::steal(staged.value);
  if (!value || signal_handler_raised()) return nullptr;
  staged.commit();
  return value.release();
}

PyObject* bytes_to_py(Bytes bytes) { return new_bytes(bytes); }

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

// `read(n)` served from the parked bytes, without the bridge (so it works inside an event loop
// too): only while no operation holds the stream and the parked bytes follow the position. True
// when served, with the result or nullptr with the error in `out`.
bool serve_parked(ReaderState& r, std::size_t n, PyObject*& out) {
  StreamCell& cell = *r.cell();
  auto guard = cell.mutex.try_lock();
  if (!guard || !cell.stream) return false;
  if (!at_position(cell, *r.parked())) return false;
  auto served = r.parked()->take_front(n);
  if (!served) return false;
  out = new_bytes(*served);
  if (out == nullptr) {
    r.parked()->put_front(std::move(*served));
  } else {
    cell.position.fetch_add(static_cast<std::int64_t>(served->size()), std::memory_order_relaxed);
  }
  return true;
}

constexpr const char* kSyncName = "FileReader";

constexpr ArgSpec kSyncReadSpec{"FileReader.read", kReadPos, 0, {}};
PyObject* file_reader_read(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto size = size_arg(kSyncReadSpec, args, kwargs);
  if (!size) return nullptr;
  ReaderState& r = reader(self);
  if (!r.usable()) return nullptr;
  if (*size >= 0) {
    if (PyObject* out = nullptr; serve_parked(r, static_cast<std::size_t>(*size), out)) return out;
    auto in_flight = r.call_in_flight();
    return block_on_stream(read_op(r.cell(), r.parked(), *size, kSyncName),
                           [](Delivery d) { return applied(staged_bytes(std::move(d))); });
  }
  auto in_flight = r.call_in_flight();
  return block_on_stream(read_all_op(r.cell(), r.parked(), kSyncName),
                         [](WholeRead w) { return applied(staged_whole(std::move(w))); });
}

constexpr ArgSpec kSyncReadAtSpec{"FileReader.read_at", kReadAtPos, 2, {}};
PyObject* file_reader_read_at(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = read_at_args(kSyncReadAtSpec, args, kwargs);
  if (!a) return nullptr;
  ReaderState& r = reader(self);
  if (!r.usable()) return nullptr;
  auto in_flight = r.call_in_flight();
  return block_on_stream(read_at_op(r.cell(), a->offset, a->length, kSyncName), bytes_to_py);
}

constexpr ArgSpec kSyncSeekSpec{"FileReader.seek", kSeekPos, 1, {}};
PyObject* file_reader_seek(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = seek_args(kSyncSeekSpec, args, kwargs);
  if (!a) return nullptr;
  ReaderState& r = reader(self);
  if (!r.usable()) return nullptr;
  auto in_flight = r.call_in_flight();
  return block_on_stream(seek_op(r.cell(), a->offset, a->whence, r.length(), kSyncName),
                         [](SeekTo seek) { return applied(staged_seek(std::move(seek))); });
}

PyObject* file_reader_tell(PyObject* self) {
  ReaderState& r = reader(self);
  if (!r.usable()) return nullptr;
  return r.tell("tell() while another op is in flight");
}

PyObject* file_reader_close(PyObject* self) {
  ReaderState& r = reader(self);
  if (!r.usable()) return nullptr;
  auto in_flight = r.call_in_flight();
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
     "The next `size` bytes, or everything left when `size` is negative or omitted. Fewer than "
     "`size` may come back before the end of the file too: where the bytes already fetched end, "
     "e.g. at a block boundary; the next read goes on from there. Only an empty result means the "
     "end of the file."},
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
  if (*size >= 0) {
    return into_awaitable(read_op(r.cell(), r.parked(), *size, kAsyncName), staged_bytes, r.awaited_call());
  }
  return into_awaitable(read_all_op(r.cell(), r.parked(), kAsyncName), staged_whole, r.awaited_call());
}

constexpr ArgSpec kAsyncReadAtSpec{"AsyncFileReader.read_at", kReadAtPos, 2, {}};
PyObject* async_file_reader_read_at(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = read_at_args(kAsyncReadAtSpec, args, kwargs);
  if (!a) return nullptr;
  ReaderState& r = reader(self);
  if (!r.usable()) return nullptr;
  return into_awaitable(read_at_op(r.cell(), a->offset, a->length, kAsyncName), bytes_to_py,
                        r.awaited_call());
}

constexpr ArgSpec kAsyncSeekSpec{"AsyncFileReader.seek", kSeekPos, 1, {}};
PyObject* async_file_reader_seek(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = seek_args(kAsyncSeekSpec, args, kwargs);
  if (!a) return nullptr;
  ReaderState& r = reader(self);
  if (!r.usable()) return nullptr;
  return into_awaitable(seek_op(r.cell(), a->offset, a->whence, r.length(), kAsyncName), staged_seek,
                        r.awaited_call());
}

PyObject* async_file_reader_tell(PyObject* self) {
  ReaderState& r = reader(self);
  if (!r.usable()) return nullptr;
  return r.tell("tell() while another read/seek is in flight; await the in-flight call first");
}

PyObject* async_file_reader_close(PyObject* self) {
  ReaderState& r = reader(self);
  if (!r.usable()) return nullptr;
  return into_awaitable(close_op(r.cell(), r.parked()), py_none, r.awaited_call());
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
     "`await r.read(size)`: the next `size` bytes, or everything left when `size` is negative or "
     "omitted. Fewer than `size` may come back before the end of the file too: where the bytes "
     "already fetched end, e.g. at a block boundary; the next read goes on from there. Only an "
     "empty result means the end of the file."},
    {"read_at", as_cfunction(call_kw<async_file_reader_read_at>), kWithArgs,
     "read_at($self, offset, length)\n--\n\n"
     "`await r.read_at(offset, length)`: up to `length` bytes from `offset`, without moving the "
     "position."},
    {"seek", as_cfunction(call_kw<async_file_reader_seek>), kWithArgs,
     "seek($self, offset, whence=0)\n--\n\n"
     "`await r.seek(offset, whence)`: the new position; targets outside the file are clamped to "
     "it."},
    {"tell", as_cfunction(call_noargs<async_file_reader_tell>), METH_NOARGS,
     "tell($self)\n--\n\nThe position, at once; refused while an awaitable of this reader is not done. "
     "A read or seek whose awaitable was cancelled before it had its result has not moved it."},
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
