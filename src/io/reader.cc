#include "io/reader.h"

#include <sys/mman.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "generated/decode.h"
#include "generated/grpc_client.h"
#include "io/stream_wait_internal.h"
#include "logging/logging.h"
#include "metrics_registry.h"
#include "rpc/slices.h"

namespace zembrix_sdk::io {
namespace {

constexpr std::string_view kTarget = "zembrix_sdk::io::reader";

// Where the data of one ReadResponse lies inside the received message, without copying it.
struct ChunkView {
  std::vector<grpc::Slice> slices;
  std::size_t slice = 0;  // first slice of the data
  std::size_t pos = 0;    // offset of the data in that slice
  std::size_t size = 0;

  // Copies the data to `out`.
  void copy_to(char* out) const { rpc::SliceCursor(slices, slice, pos).copy(size, out); }

  // The data as the received slices it lies in, each shared, none copied.
  std::vector<Bytes> pieces() const {
    std::vector<Bytes> out;
    std::size_t left = size;
    for (std::size_t i = slice, p = pos; left > 0 && i < slices.size(); ++i, p = 0) {
      const std::size_t n = std::min(left, slices[i].size() - p);
      if (n == 0) continue;
      auto owner = std::make_shared<grpc::Slice>(slices[i]);
      const char* data = reinterpret_cast<const char*>(owner->begin()) + p;
      out.emplace_back(std::move(owner), data, n);
      left -= n;
    }
    return out;
  }

  // The data as a shared buffer: the received slice itself when the data lies in one slice,
  // otherwise a copy.
  Bytes to_bytes() const {
    if (size == 0) return {};
    if (slices[slice].size() - pos >= size) {
      auto owner = std::make_shared<grpc::Slice>(slices[slice]);
      const char* data = reinterpret_cast<const char*>(owner->begin()) + pos;
      return Bytes(std::move(owner), data, size);
    }
    auto buf = std::make_shared_for_overwrite<char[]>(size);
    copy_to(buf.get());
    const char* data = buf.get();
    return Bytes(std::move(buf), data, size);
  }
};

// Decodes one ReadResponse. The usual shape (one chunk holding one data field) is located in
// place; anything else goes through the full validating decoder, which also produces the exact
// error text of a malformed message.
Result<ChunkView> decode_read_response(const grpc::ByteBuffer& message) {
  ChunkView view;
  if (!message.Dump(&view.slices).ok()) {
    return std::unexpected(SdkError::internal("failed to read a received ReadResponse"));
  }
  const std::size_t total = message.Length();
  if (total == 0) return view;
  rpc::SliceCursor cur(view.slices);
  uint8_t key = 0;
  uint64_t outer = 0, inner = 0;
  if (cur.byte(key) && key == 0x0a && cur.varint(outer) && cur.consumed() + outer == total) {
    std::size_t header = cur.consumed();
    if (outer == 0) return view;  // a chunk without data
    if (cur.byte(key) && key == 0x0a && cur.varint(inner) && cur.consumed() - header + inner == outer) {
      cur.skip_empty();
      view.slice = cur.slice();
      view.pos = cur.pos();
      view.size = inner;
      return view;
    }
  }
  std::string flat;
  flat.resize(total);
  ChunkView whole{view.slices, 0, 0, total};
  whole.copy_to(flat.data());
  block_pb::ReadResponse decoded;
  if (grpc::Status status = generated::decode_message(std::string_view(flat), decoded); !status.ok()) {
    return std::unexpected(SdkError::from_status(status));
  }
  ChunkView out;
  if (decoded.has_chunk() && decoded.chunk().has_data() && !decoded.chunk().data().empty()) {
    out.slices.emplace_back(decoded.chunk().data());
    out.size = decoded.chunk().data().size();
  }
  return out;
}

// Mapped block buffers whose last owner let go, kept for the next whole-block read: a fresh
// mapping has to be faulted in (and zeroed) page by page, which costs more than filling it. At
// most two are kept; the rest are unmapped.
class BlockBufferCache {
 public:
  static BlockBufferCache& instance() {
    static BlockBufferCache* cache = new BlockBufferCache();  // never destroyed: buffers may outlive main
    return *cache;
  }
  void* take(std::size_t size) {
    std::lock_guard lock(mu_);
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      if (it->second == size) {
        void* p = it->first;
        free_.erase(it);
        return p;
      }
    }
    return nullptr;
  }
  void give(void* p, std::size_t size) {
    {
      std::lock_guard lock(mu_);
      if (free_.size() < kKept) {
        free_.emplace_back(p, size);
        return;
      }
    }
    ::munmap(p, size);
  }

 private:
  static constexpr std::size_t kKept = 2;
  std::mutex mu_;
  std::vector<std::pair<void*, std::size_t>> free_;
};

}  // namespace

std::shared_ptr<char[]> block_buffer(std::size_t size) {
  constexpr std::size_t kHuge = std::size_t(2) << 20;
  if (size < 2 * kHuge) return std::make_shared_for_overwrite<char[]>(std::max<std::size_t>(size, 1));
  std::size_t rounded = (size + kHuge - 1) / kHuge * kHuge;
  void* p = BlockBufferCache::instance().take(rounded);
  if (p == nullptr) {
    p = ::mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return std::make_shared_for_overwrite<char[]>(size);
    ::madvise(p, rounded, MADV_HUGEPAGE);
    ::madvise(p, rounded, MADV_POPULATE_WRITE);  // best effort: without it the copy faults the pages in
  }
  return std::shared_ptr<char[]>(static_cast<char*>(p),
                                 [rounded](char* q) { BlockBufferCache::instance().give(q, rounded); });
}

namespace {

// One step of a call as the reader takes it: a response, or how the call ended once every
// response has been taken.
struct Response {
  enum class Kind { kData, kEof, kError };
  Kind kind;
  grpc::ByteBuffer message;
  std::optional<SdkError> error;
};

Response last_response(const grpc::Status& finished) {
  grpc::Status status = generated::internal::caller_status(finished);
  Response last{status.ok() ? Response::Kind::kEof : Response::Kind::kError, {}, std::nullopt};
  if (!status.ok()) last.error = SdkError::from_status(status);
  return last;
}

}  // namespace

struct GrpcBlockReader::State {
  int64_t block_id = 0;
  int64_t offset = 0;
  int64_t length = 0;
  int64_t bytes_received = 0;
  // Held until every byte has arrived: dropping it half-closes the request side (the first
  // request went out through it). Acknowledgements go straight to `stream`: a data chunk comes
  // only after the Worker has had the first request, so they cannot overtake it.
  std::optional<rt::Sender<block_pb::ReadRequest>> request_sender;
  // Every reader takes each response from the call itself, on the thread its arrival woke; the
  // call reads a few ahead (a buffered reader's `buffer_messages` more).
  std::shared_ptr<rpc::Stream> stream;
  bool direct = true;         // not `open_buffered`'s
  bool stream_ended = false;  // the end or failure of the call has been taken
  bool ended_early = false;   // the call ended cleanly before `length` bytes
  // How long one wait for the next message may take while data is outstanding.
  rt::Duration wait_limit = rt::Duration::max();
  // Acknowledgements.
  int64_t ack_pending_bytes = 0;
  int64_t ack_threshold_bytes = 0;
  uint32_t ack_pending_chunks = 0;
  uint32_t ack_threshold_chunks = 1;
  bool in_progress = false;  // holds one count of Client.BlocksReadInProgress

  void start_progress() {
    MetricsRegistry::gauge("Client.BlocksReadInProgress").inc();
    in_progress = true;
  }
  void end_progress() {
    if (!in_progress) return;
    in_progress = false;
    MetricsRegistry::gauge("Client.BlocksReadInProgress").dec();
  }

  void half_close() {
    if (!request_sender) return;
    request_sender.reset();
    ZMX_DEBUG(kTarget, "half-closed ReadBlock request stream (Worker will unlock)", {"block_id", block_id},
              {"bytes_received", bytes_received});
  }

  void maybe_send_ack(int64_t n) {
    ack_pending_bytes += n;
    ack_pending_chunks += 1;
    bool due = ack_pending_bytes >= ack_threshold_bytes || ack_pending_chunks >= ack_threshold_chunks ||
               bytes_received >= length;
    if (!due || !request_sender) return;
    block_pb::ReadRequest ack;
    ack.set_offset_received(offset + bytes_received);
    grpc::ByteBuffer message = client::worker::encode_read_request(ack);
    auto offered = stream->try_write(message);
    if (offered && *offered) {
      ack_pending_bytes = 0;
      ack_pending_chunks = 0;
    } else if (offered) {
      ZMX_WARN(kTarget, "ACK channel closed (read may be complete)", {"block_id", block_id});
    }
    // A full write buffer skips this acknowledgement; the next chunk offers a newer one.
  }

  // The next response of the call, or how the call ended once none is left, waiting at most
  // `wait_limit` for either (the caller has taken everything before it, so the Worker owes the
  // next message). A passed limit cancels the call: the Worker sees the cancellation, the reader
  // reports the stall. Cancelling this wait takes nothing and leaves the call as it is.
  rt::Task<Result<Response>> next_response() {
    auto stalled = [this] {
      stream->cancel();
      return detail::stream_stalled("ReadBlock", block_id,
                                    fmt::format("no data after {} of {} bytes", bytes_received, length),
                                    wait_limit);
    };
    while (true) {
      if (auto message = stream->try_read()) {
        co_return Response{Response::Kind::kData, std::move(*message), std::nullopt};
      }
      auto waited = co_await rt::timeout(wait_limit, stream->readable());
      if (!waited) co_return std::unexpected(stalled());
      if (*waited) continue;
      // The response side has ended; the status follows at once unless the Worker stalls.
      auto finished = co_await rt::timeout(wait_limit, stream->finish());
      if (!finished) co_return std::unexpected(stalled());
      co_return last_response(*finished);
    }
  }

  // What `next` found.
  enum class Step { kData, kEnd, kEndedEarly };

  // One step of reading: the next data chunk (located in `view`, counted and acknowledged), the
  // end of the data, or a stream that ended before `length` bytes.
  rt::Task<Result<Step>> next(ChunkView& view) {
    if (bytes_received >= length) {
      half_close();
      co_return Step::kEnd;
    }
    while (true) {
      if (stream_ended) {
        // The call ended before; it stays ended.
        if (direct) co_return Step::kEndedEarly;
        co_return std::unexpected(SdkError::internal(
            fmt::format("read stream drain task ended unexpectedly on block {} ({} of {} bytes received)",
                        block_id, bytes_received, length)));
      }
      ZMX_CO_TRY(Response item, co_await next_response());
      if (item.kind != Response::Kind::kData) stream_ended = true;
      if (item.kind == Response::Kind::kEof) {
        ended_early = true;
        if (direct) {
          ZMX_DEBUG(kTarget, "stream ended before all expected data received", {"block_id", block_id},
                    {"bytes_received", bytes_received});
        } else {
          ZMX_DEBUG(kTarget, "buffered stream reached clean EOF", {"block_id", block_id},
                    {"bytes_received", bytes_received});
        }
        co_return Step::kEndedEarly;
      }
      if (item.kind == Response::Kind::kError) {
        co_return std::unexpected(std::move(*item.error));
      }
      auto decoded = decode_read_response(item.message);
      if (!decoded) co_return std::unexpected(std::move(decoded).error());
      if (decoded->size == 0) {
        ZMX_TRACE(kTarget, "received empty data frame, awaiting next chunk", {"block_id", block_id},
                  {"bytes_received", bytes_received}, {"expected", length});
        continue;
      }
      int64_t n = static_cast<int64_t>(decoded->size);
      if (n > length - bytes_received) {
        co_return std::unexpected(SdkError::block_io(
            fmt::format("Worker sent more data than requested on block {}: a chunk of {} bytes with {} of {} "
                        "bytes received",
                        block_id, n, bytes_received, length)));
      }
      bytes_received += n;
      ZMX_TRACE(kTarget, "received chunk", {"block_id", block_id}, {"chunk_len", n},
                {"total_received", bytes_received});
      MetricsRegistry::counter("Client.BytesReadLocal").add(n);
      maybe_send_ack(n);
      if (bytes_received >= length) half_close();
      view = std::move(*decoded);
      co_return Step::kData;
    }
  }

  SdkError ended_early_error() const {
    return SdkError::internal(fmt::format("read stream ended early on block {}: received {} of {} bytes",
                                          block_id, bytes_received, length));
  }

  // Copies every remaining data chunk to `out` onwards, straight from the received messages, and
  // returns how the data ended (`kEnd` or `kEndedEarly`). Counts the block as read and ends its
  // progress unless an error is returned.
  rt::Task<Result<Step>> drain_into(char* out) {
    std::size_t filled = 0;
    Step step;
    while (true) {
      ChunkView view;
      ZMX_CO_TRY(step, co_await next(view));
      if (step != Step::kData) break;
      view.copy_to(out + filled);
      filled += view.size;
    }
    MetricsRegistry::counter("Client.BlocksReadTotal").inc();
    end_progress();
    co_return step;
  }
};

GrpcBlockReader::GrpcBlockReader(std::shared_ptr<State> state) : s_(std::move(state)) {}
GrpcBlockReader::GrpcBlockReader(GrpcBlockReader&&) noexcept = default;
GrpcBlockReader& GrpcBlockReader::operator=(GrpcBlockReader&& other) noexcept {
  if (this != &other) {
    GrpcBlockReader dropped(std::move(*this));
    s_ = std::move(other.s_);
  }
  return *this;
}

GrpcBlockReader::~GrpcBlockReader() {
  if (!s_) return;
  s_->half_close();
  bool complete = s_->bytes_received >= s_->length;
  if (!complete && !s_->stream_ended) s_->stream->cancel();
  s_->end_progress();
}

int64_t GrpcBlockReader::block_id() const { return s_->block_id; }
int64_t GrpcBlockReader::length() const { return s_->length; }
int64_t GrpcBlockReader::bytes_received() const { return s_->bytes_received; }
bool GrpcBlockReader::ended_early() const { return s_->ended_early; }
bool GrpcBlockReader::cancelled() const { return s_->stream->cancelled(); }
void GrpcBlockReader::cancel_call() { s_->stream->cancel(); }

namespace {

// Responses a call reads ahead of its reader: enough to keep the connection busy while the
// reader copies one.
constexpr std::size_t kReadAhead = 4;

// Opens the ReadBlock call (waiting for the response headers at most the wait limit), reading
// `read_ahead` responses ahead, and the reader's state over it.
rt::Task<Result<std::shared_ptr<GrpcBlockReader::State>>> open_state(
    client::worker::WorkerClient client, int64_t block_id, int64_t offset, int64_t length, int64_t chunk_size,
    std::optional<int32_t> prefetch_window, std::optional<block_pb::OpenUfsBlockOptions> open_ufs_options,
    bool position_short, std::size_t read_ahead) {
  const rt::Duration limit = detail::stream_wait_limit(client);
  // A passed limit cancels `read_block` inside its wait for the headers, which cancels the call.
  auto opened = co_await rt::timeout(
      limit, client::worker::read_block(client, block_id, offset, length, chunk_size, prefetch_window,
                                        std::move(open_ufs_options), position_short, read_ahead));
  if (!opened) {
    co_return std::unexpected(detail::stream_stalled("ReadBlock", block_id, "no response headers", limit));
  }
  ZMX_CO_TRY(auto call, std::move(*opened));
  auto s = std::make_shared<GrpcBlockReader::State>();
  s->block_id = block_id;
  s->offset = offset;
  s->length = length;
  s->request_sender = std::move(call.requests);
  s->stream = std::move(call.responses);
  s->wait_limit = limit;
  co_return s;
}

}  // namespace

rt::Task<Result<GrpcBlockReader>> GrpcBlockReader::open(
    client::worker::WorkerClient client, int64_t block_id, int64_t offset, int64_t length, int64_t chunk_size,
    std::optional<block_pb::OpenUfsBlockOptions> open_ufs_options) {
  ZMX_CO_TRY(auto s, co_await open_state(std::move(client), block_id, offset, length, chunk_size,
                                         std::nullopt, std::move(open_ufs_options), false, kReadAhead));
  s->start_progress();
  ZMX_DEBUG(kTarget, "opened GrpcBlockReader", {"block_id", block_id}, {"offset", offset},
            {"length", length});
  co_return GrpcBlockReader(std::move(s));
}

rt::Task<Result<GrpcBlockReader>> GrpcBlockReader::open_buffered(
    client::worker::WorkerClient client, int64_t block_id, int64_t offset, int64_t length, int64_t chunk_size,
    std::optional<block_pb::OpenUfsBlockOptions> open_ufs_options, std::size_t buffer_messages,
    int64_t ack_threshold_bytes, int32_t prefetch_window, uint32_t ack_threshold_chunks) {
  ZMX_CO_TRY(auto s, co_await open_state(std::move(client), block_id, offset, length, chunk_size,
                                         prefetch_window, std::move(open_ufs_options), false,
                                         kReadAhead + std::max<std::size_t>(buffer_messages, 1)));
  s->direct = false;
  s->start_progress();
  s->ack_threshold_bytes = ack_threshold_bytes;
  s->ack_threshold_chunks = ack_threshold_chunks;
  ZMX_DEBUG(kTarget, "opened GrpcBlockReader (sequential, buffered)", {"block_id", block_id},
            {"offset", offset}, {"length", length}, {"prefetch_window", prefetch_window},
            {"buffer_messages", buffer_messages});
  co_return GrpcBlockReader(std::move(s));
}

rt::Task<Result<Bytes>> GrpcBlockReader::positioned_read(
    client::worker::WorkerClient client, int64_t block_id, int64_t offset, int64_t length, int64_t chunk_size,
    std::optional<block_pb::OpenUfsBlockOptions> open_ufs_options) {
  ZMX_CO_TRY(auto s,
             co_await open_state(std::move(client), block_id, offset, length, chunk_size, std::nullopt,
                                 std::move(open_ufs_options), /*position_short=*/true, kReadAhead));
  ZMX_DEBUG(kTarget, "positioned_read: opened position_short stream", {"block_id", block_id},
            {"offset", offset}, {"length", length});
  GrpcBlockReader reader(std::move(s));
  reader.s_->start_progress();
  co_return co_await reader.read_all();
}

rt::Task<Result<std::optional<Bytes>>> GrpcBlockReader::next_chunk() {
  const std::shared_ptr<State> s = s_;  // the state outlives a reader dropped meanwhile
  ChunkView view;
  ZMX_CO_TRY(auto step, co_await s->next(view));
  if (step == State::Step::kEnd) co_return std::optional<Bytes>();
  if (step == State::Step::kEndedEarly) {
    co_return std::unexpected(s->ended_early_error());
  }
  co_return std::optional<Bytes>(view.to_bytes());
}

rt::Task<Result<std::optional<std::vector<Bytes>>>> GrpcBlockReader::next_chunk_pieces() {
  const std::shared_ptr<State> s = s_;  // the state outlives a reader dropped meanwhile
  ChunkView view;
  ZMX_CO_TRY(auto step, co_await s->next(view));
  if (step == State::Step::kEnd) co_return std::optional<std::vector<Bytes>>();
  if (step == State::Step::kEndedEarly) {
    co_return std::unexpected(s->ended_early_error());
  }
  co_return std::optional<std::vector<Bytes>>(view.pieces());
}

rt::Task<Result<Bytes>> GrpcBlockReader::read_all() {
  const std::shared_ptr<State> s = s_;  // the state outlives a reader dropped meanwhile
  std::size_t capacity = static_cast<std::size_t>(std::max<int64_t>(s->length - s->bytes_received, 0));
  auto buf = block_buffer(capacity);
  ZMX_CO_TRY(auto step, co_await s->drain_into(buf.get()));
  if (step == State::Step::kEndedEarly) {
    co_return std::unexpected(SdkError::internal(
        fmt::format("short positioned read on block {}: received {} of {} bytes (server half-closed early)",
                    s->block_id, s->bytes_received, s->length)));
  }
  const char* data = buf.get();
  co_return Bytes(std::move(buf), data, capacity);
}

rt::Task<Result<void>> GrpcBlockReader::read_all_into(char* out) {
  const std::shared_ptr<State> s = s_;  // the state outlives a reader dropped meanwhile
  ZMX_CO_TRY(auto step, co_await s->drain_into(out));
  if (step == State::Step::kEndedEarly) {
    co_return std::unexpected(s->ended_early_error());
  }
  co_return Result<void>{};
}

}  // namespace zembrix_sdk::io
