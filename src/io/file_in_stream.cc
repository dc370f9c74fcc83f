#include "io/file_in_stream.h"

// g++ 12 misreads the recycling allocator of asio's coroutine frames as a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <utility>

#include "block/locations.h"
#include "context.h"
#include "logging/logging.h"
#include "metrics_registry.h"
#include "pagecache/cache_manager.h"

namespace zembrix_sdk::io {
namespace {

using client::worker::WorkerClient;
constexpr std::string_view kTarget = kFileInStreamTarget;

bool is_auth_failure(const SdkError& e) { return e.kind() == SdkError::Kind::AuthenticationFailed; }

}  // namespace

PieceQueue::PieceQueue(std::vector<Bytes> pieces) : pieces_(std::move(pieces)) {
  for (const Bytes& p : pieces_) size_ += p.size();
}

std::size_t PieceQueue::take(std::span<char> out) {
  std::size_t done = 0;
  while (done < out.size() && next_ < pieces_.size()) {
    Bytes& p = pieces_[next_];
    const std::size_t n = std::min(out.size() - done, p.size());
    std::memcpy(out.data() + done, p.data(), n);
    done += n;
    if (n == p.size()) {
      p = {};
      ++next_;
    } else {
      p = p.slice(n, p.size() - n);
    }
  }
  size_ -= done;
  return done;
}

void PieceQueue::skip(std::size_t n) {
  while (n > 0 && next_ < pieces_.size()) {
    Bytes& p = pieces_[next_];
    const std::size_t k = std::min(n, p.size());
    n -= k;
    size_ -= k;
    if (k == p.size()) {
      p = {};
      ++next_;
    } else {
      p = p.slice(k, p.size() - k);
    }
  }
}

ZembrixFileInStream::ZembrixFileInStream(Parts parts)
    : status_(std::move(parts.status)),
      snapshot_(std::move(parts.snapshot)),
      pool_(std::move(parts.pool)),
      config_(std::move(parts.config)),
      cache_(std::move(parts.cache)),
      length_(std::max<std::int64_t>(status_->length, 0)) {
  // Pages are keyed by the file id: without a valid one, pages of different files would mix.
  if (status_->file_id < 1) cache_.reset();
  if (cache_) file_key_ = pagecache::make_file_key(std::to_string(status_->file_id));
  ufs_.ufs_path = status_->ufs_path;
  ufs_.mount_id = status_->mount_id;
  ufs_.no_cache = !status_->cacheable;
  ufs_.file_length = status_->length;
  ufs_.block_size = status_->block_size_bytes;
}

Result<ZembrixFileInStream> ZembrixFileInStream::create(Parts parts) {
  const URIStatus& s = *parts.status;
  if (s.folder) return std::unexpected(SdkError::is_a_directory(s.path));
  // Bytes without a block size cannot be placed in blocks; reading them as an empty file would
  // hand out a wrong result as a success.
  if (s.length > 0 && s.block_size_bytes < 1) {
    return std::unexpected(SdkError::internal(
        fmt::format("file {} has {} bytes but block size {}", s.path, s.length, s.block_size_bytes)));
  }
  return ZembrixFileInStream(std::move(parts));
}

rt::Task<Result<ZembrixFileInStream>> ZembrixFileInStream::open_with_context(
    std::shared_ptr<context::FileSystemContext> context, std::string path) {
  ZMX_CO_TRY(FileInfo file, co_await context->get_status(path));
  if (file.folder()) co_return std::unexpected(SdkError::is_a_directory(path));
  if (!file.completed())
    co_return std::unexpected(SdkError::file_incomplete(fmt::format("{} is incomplete", path)));
  auto snapshot = context->router->snapshot();
  file = co_await block::enrich_block_locations(std::move(file), snapshot, context->worker_pool,
                                                context->config->file_check_block_replicas);
  auto status = std::make_shared<const URIStatus>(URIStatus::from_proto(std::move(file)));
  std::shared_ptr<pagecache::CacheManager> cache;
  if (context->page_cache && status->file_id >= 1) {
    cache = context->page_cache;
    // Drops the pages of an earlier version of the file before this stream can read any.
    co_await cache->check_identity(std::to_string(status->file_id), status->length,
                                   status->last_modification_time_ms);
  }
  co_return create(Parts{
      .status = std::move(status),
      .snapshot = std::move(snapshot),
      .pool = context->worker_pool,
      .config = context->config,
      .cache = std::move(cache),
  });
}

std::uint64_t ZembrixFileInStream::block_index(std::int64_t offset) const {
  const std::int64_t b = status_->block_size_bytes;
  return b < 1 ? 0 : static_cast<std::uint64_t>(offset / b);
}

std::int64_t ZembrixFileInStream::block_end(std::uint64_t index) const {
  const std::int64_t b = status_->block_size_bytes;
  if (b < 1) return length_;
  std::int64_t end = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(index + 1), b, &end)) return length_;
  return std::min(end, length_);
}

Result<std::int64_t> ZembrixFileInStream::block_id_for_index(std::uint64_t index) const {
  const URIStatus& s = *status_;
  if (index < s.block_ids.size() && s.block_ids[index] > 0) return s.block_ids[index];
  const std::int64_t start = static_cast<std::int64_t>(index) * s.block_size_bytes;
  for (const auto& [id, fbi] : s.block_info_by_id) {
    if (fbi.offset() == start && fbi.block_info().block_id() > 0) return fbi.block_info().block_id();
  }
  return std::unexpected(SdkError::internal(fmt::format("no valid block_id at index {}", index)));
}

void ZembrixFileInStream::drop_reader() {
  reader_.reset();
  current_block_id_ = -1;
}

void ZembrixFileInStream::drop_cancelled_reader() {
  if (!reader_ || !reader_->cancelled()) return;
  ZMX_DEBUG(kTarget, "dropping a block reader whose call was cancelled", {"block_id", current_block_id_},
            {"pos", pos_});
  drop_reader();
}

Result<block::WorkerInfo> ZembrixFileInStream::choose(std::int64_t block_id, std::string_view no_address) {
  static const block::BlockLocations kNone;
  const auto found = status_->block_info_by_id.find(block_id);
  const auto& locations =
      found == status_->block_info_by_id.end() ? kNone : found->second.block_info().locations();
  ZMX_TRY(auto worker,
          snapshot_.select_workers_for_read(block_id, locations, config_->file_replication_number,
                                            config_->file_read_max_node_retry));
  if (!worker.has_address()) return std::unexpected(SdkError::internal(std::string(no_address)));
  return worker;
}

rt::Task<Result<WorkerClient>> ZembrixFileInStream::acquire_worker(std::int64_t block_id,
                                                                   WorkerChoice* choice) {
  ZMX_CO_TRY(auto worker, choose(block_id, "worker has no address"));
  if (choice) choice->worker = worker;
  std::string address = client::worker::worker_address(worker.address());
  auto client = co_await pool_->get_or_create(address);
  if (client) co_return client;
  if (is_auth_failure(client.error())) {
    ZMX_DEBUG(kTarget, "authentication failed on acquire, reconnecting with fresh credentials",
              {"worker", address}, {"error", client.error()});
    co_return co_await pool_->force_reconnect(address);
  }
  // A failed connect: one other choice is tried (the same Worker when no other qualifies).
  co_return co_await replace_unreachable(block_id, std::move(worker), std::move(client).error(), choice);
}

rt::Task<Result<WorkerClient>> ZembrixFileInStream::replace_unreachable(std::int64_t block_id,
                                                                        block::WorkerInfo failed,
                                                                        SdkError error,
                                                                        WorkerChoice* choice) {
  const std::string address = client::worker::worker_address(failed.address());
  snapshot_.failed().mark_failed(failed.address());
  pool_->invalidate(address);
  ZMX_WARN(kTarget, "worker connect failed, retrying", {"worker", address}, {"error", error},
           {"detail", detail::connect_failure_detail(error)});
  auto again = choose(block_id, "retry worker has no address");
  if (!again) {
    if (again.error().kind() == SdkError::Kind::Internal) co_return std::unexpected(std::move(again).error());
    co_return std::unexpected(std::move(error));
  }
  if (choice) *choice = {*again, true};
  co_return co_await pool_->get_or_create(client::worker::worker_address(again->address()));
}

rt::Task<Result<WorkerClient>> ZembrixFileInStream::reacquire_worker(std::int64_t block_id,
                                                                     std::uint64_t stale) {
  ZMX_CO_TRY(auto worker, choose(block_id, "worker has no address"));
  co_return co_await pool_->reconnect_stale(client::worker::worker_address(worker.address()), stale);
}

rt::Task<Result<void>> ZembrixFileInStream::open_reader(std::uint64_t index, std::int64_t block_id) {
  const std::int64_t offset = status_->block_size_bytes < 1 ? pos_ : pos_ % status_->block_size_bytes;
  const std::int64_t length = block_end(index) - pos_;
  const auto options = detail::ufs_block_options(ufs_, index);
  const ZembrixConfig& c = *config_;
  auto open = [&](WorkerClient client) {
    return GrpcBlockReader::open_buffered(std::move(client), block_id, offset, length,
                                          static_cast<std::int64_t>(c.chunk_size), options,
                                          std::max<std::size_t>(1, c.read_buffer_messages),
                                          std::max<std::int64_t>(0, c.read_ack_threshold_bytes),
                                          static_cast<std::int32_t>(c.read_prefetch_window),
                                          std::max<std::uint32_t>(1, c.read_ack_threshold_chunks));
  };
  WorkerChoice choice;
  ZMX_CO_TRY(auto client, co_await acquire_worker(block_id, &choice));
  auto reader = co_await open(client);
  if (!reader && !choice.replaced && reader.error().grpc_code() == StatusCode::Unavailable) {
    // A pooled channel made while the Worker was up cannot reach it now: a failed connect.
    ZMX_CO_TRY(client, co_await replace_unreachable(block_id, choice.worker, std::move(reader).error()));
    reader = co_await open(client);
  }
  if (!reader && is_auth_failure(reader.error())) {
    ZMX_DEBUG(kTarget, "auth failed on block reader open, requesting single-flight reconnect",
              {"block_id", block_id}, {"stale_generation", client.generation()}, {"error", reader.error()});
    ZMX_CO_TRY(auto fresh, co_await reacquire_worker(block_id, client.generation()));
    reader = co_await open(std::move(fresh));
  }
  if (!reader) co_return std::unexpected(std::move(reader).error());
  reader_.reset();
  reader_.emplace(std::move(*reader));
  current_block_id_ = block_id;
  co_return Result<void>{};
}

rt::Task<Result<std::size_t>> ZembrixFileInStream::read(std::span<char> buffer) {
  const std::size_t n = buffer.size();
  if (n == 0) co_return 0;
  if (!carry_over_.empty()) co_return carry_over_.take(buffer);
  if (pos_ >= length_) co_return 0;
  if (cache_ && config_->cache_sequential_read_enabled) {
    const auto rest = static_cast<std::uint64_t>(length_ - pos_);
    std::int64_t end = n >= rest ? length_ : pos_ + static_cast<std::int64_t>(n);
    // Cached pages go straight into the caller's buffer, one after the other, until one is not
    // there whole; a read that got some bytes ends there (the next one starts with that page).
    ZMX_CO_TRY(const std::size_t hit,
               co_await read_cached_into(buffer.first(static_cast<std::size_t>(end - pos_))));
    if (hit > 0) {
      pos_ += static_cast<std::int64_t>(hit);
      co_return hit;
    }
    // The first page is missing: it alone is fetched (and cached), so a large read does not hold
    // every page of its range in memory at once.
    const std::int64_t page_size = cache_page_size();
    end = std::min(end, (pos_ / page_size + 1) * page_size);
    ZMX_CO_TRY(Bytes data, co_await read_at_cached(pos_, end));
    const std::size_t k = std::min(n, data.size());
    std::memcpy(buffer.data(), data.data(), k);
    pos_ += static_cast<std::int64_t>(k);
    co_return k;
  }
  bool reopened = false;
  for (;;) {
    const std::uint64_t index = block_index(pos_);
    ZMX_CO_TRY(const std::int64_t id, block_id_for_index(index));
    drop_cancelled_reader();
    if (!reader_ || current_block_id_ != id) {
      ZMX_CO_TRY_VOID(co_await open_reader(index, id));
    }
    auto chunk = co_await reader_->next_chunk_pieces();
    if (!chunk) {
      // A failed call delivers nothing more: the next attempt opens a new reader at `pos_`.
      const bool early = reader_->ended_early();
      drop_reader();
      if (!early || reopened) co_return std::unexpected(std::move(chunk).error());
      reopened = true;
      ZMX_WARN(kTarget, "block stream ended early, reopening at the position", {"block_id", id},
               {"pos", pos_});
      continue;
    }
    if (!*chunk) {
      // The reader's range was used up (by a skip); the next block starts at `pos_`.
      drop_reader();
      continue;
    }
    PieceQueue data(std::move(**chunk));
    const std::size_t c = data.size();
    const std::size_t k = data.take(buffer);
    if (c > k) {
      carry_over_ = std::move(data);
      ZMX_DEBUG(kTarget, "chunk larger than caller buffer — overflow parked in carry_over", {"chunk_len", c},
                {"copied", k}, {"carried", carry_over_.size()});
    }
    pos_ += static_cast<std::int64_t>(c);
    if (reader_->bytes_received() >= reader_->length()) drop_reader();
    co_return k;
  }
}

rt::Task<Result<std::int64_t>> ZembrixFileInStream::seek(std::int64_t target) {
  const std::int64_t t = std::clamp<std::int64_t>(target, 0, length_);
  if (t == tell()) co_return t;
  carry_over_ = PieceQueue();
  drop_cancelled_reader();
  const bool same_block = status_->block_size_bytes < 1 || block_index(t) == block_index(pos_);
  const bool near = t > pos_ ? t - pos_ < kSeekSkipWindow : pos_ - t < kSeekSkipWindow;
  if (!near || !same_block || !reader_ || t <= pos_) {
    drop_reader();
    pos_ = t;
    co_return t;
  }
  // Skip forward on the open reader; the tail of the chunk that holds `t` is parked. `pos_` follows
  // every chunk taken, so a seek dropped part way leaves the reader and the position in step. A
  // failure puts `pos_` back where it was; the failed reader is dropped.
  const std::int64_t before = pos_;
  while (pos_ < t) {
    auto chunk = co_await reader_->next_chunk_pieces();
    if (!chunk) {
      const bool early = reader_->ended_early();
      drop_reader();
      // The bytes up to `t` are not needed: the next read opens a reader at `t`.
      if (early) break;
      pos_ = before;
      co_return std::unexpected(std::move(chunk).error());
    }
    if (!*chunk) break;
    PieceQueue data(std::move(**chunk));
    const auto c = static_cast<std::int64_t>(data.size());
    if (c > t - pos_) {
      data.skip(static_cast<std::size_t>(t - pos_));
      carry_over_ = std::move(data);
      break;
    }
    pos_ += c;
  }
  pos_ = t + static_cast<std::int64_t>(carry_over_.size());
  if (reader_ && reader_->bytes_received() >= reader_->length()) drop_reader();
  co_return t;
}

rt::Task<Result<Bytes>> ZembrixFileInStream::read_at(std::int64_t offset, std::int64_t length) {
  if (offset < 0 || length < 0) {
    co_return std::unexpected(SdkError::invalid_argument(
        fmt::format("read_at needs a non-negative offset and length, not {} and {}", offset, length)));
  }
  if (length == 0 || offset >= length_) co_return Bytes{};
  const std::int64_t end = length > length_ - offset ? length_ : offset + length;
  co_return co_await read_at_cached(offset, end);
}

rt::Task<Result<Bytes>> ZembrixFileInStream::read_at_direct(std::int64_t start, std::int64_t end) {
  const std::int64_t b = status_->block_size_bytes;
  auto offset_in_block = [b](std::int64_t o) { return b < 1 ? o : o % b; };
  const std::uint64_t first = block_index(start);
  if (end <= block_end(first)) {
    ZMX_CO_TRY(const std::int64_t id, block_id_for_index(first));
    const std::int64_t off = offset_in_block(start);
    ZMX_CO_TRY(Bytes data, co_await positioned_read_block(first, id, off, end - start));
    if (data.empty()) {
      co_return std::unexpected(SdkError::internal(
          fmt::format("read_at: positioned_read returned 0 bytes for block {} offset_in_block {} length {}",
                      id, off, end - start)));
    }
    co_return data;
  }
  const auto total = static_cast<std::size_t>(end - start);
  // Uninitialised: every byte is written by exactly one block read before the buffer is shared.
  std::shared_ptr<char[]> buffer = std::make_shared_for_overwrite<char[]>(total);
  std::int64_t cur = start;
  while (cur < end) {
    const std::uint64_t index = block_index(cur);
    ZMX_CO_TRY(const std::int64_t id, block_id_for_index(index));
    const std::int64_t off = offset_in_block(cur);
    const std::int64_t n = std::min(block_end(index), end) - cur;
    ZMX_CO_TRY(Bytes data, co_await positioned_read_block(index, id, off, n));
    if (data.empty()) {
      co_return std::unexpected(SdkError::internal(
          fmt::format("read_at: positioned_read returned 0 bytes for block {} offset_in_block {} length {} "
                      "(cur={}, end={})",
                      id, off, n, cur, end)));
    }
    // A positioned read delivers exactly `n` bytes or fails.
    std::memcpy(buffer.get() + (cur - start), data.data(), data.size());
    cur += static_cast<std::int64_t>(data.size());
  }
  const char* data = buffer.get();
  co_return Bytes(std::shared_ptr<const void>(std::move(buffer)), data, total);
}

pagecache::FileIdentity ZembrixFileInStream::cache_identity() const {
  return {status_->length, status_->last_modification_time_ms};
}

std::int64_t ZembrixFileInStream::cache_page_size() const {
  return static_cast<std::int64_t>(
      std::clamp<std::uint64_t>(cache_->page_size(), 1, std::numeric_limits<std::int64_t>::max()));
}

rt::Task<Result<std::size_t>> ZembrixFileInStream::read_cached_into(std::span<char> buffer) {
  const std::int64_t page_size = cache_page_size();
  std::size_t done = 0;
  while (done < buffer.size()) {
    const std::int64_t cur = pos_ + static_cast<std::int64_t>(done);
    const std::int64_t index = cur / page_size;
    const std::int64_t page_end = std::min(length_, (index + 1) * page_size);
    const auto want = std::min(buffer.size() - done, static_cast<std::size_t>(page_end - cur));
    pagecache::PageId id(file_key_, static_cast<std::uint64_t>(index));
    const std::size_t got = co_await cache_->get_into(std::move(id), cache_identity(),
                                                      static_cast<std::uint64_t>(cur - index * page_size),
                                                      buffer.subspan(done, want));
    // Only a page that holds every byte asked of it is used (as in `read_at_cached`).
    if (got != want) break;
    done += want;
  }
  co_return done;
}

rt::Task<Result<Bytes>> ZembrixFileInStream::read_at_cached(std::int64_t start, std::int64_t end) {
  if (!cache_) co_return co_await read_at_direct(start, end);
  const std::int64_t page_size = cache_page_size();

  // The pages the range touches, in file order; the last page of the file ends with it.
  struct Piece {
    std::uint64_t index;
    std::int64_t page_start;
    std::int64_t page_end;
    std::int64_t offset;  // in the page
    std::int64_t length;
  };
  std::vector<Piece> pieces;
  std::vector<pagecache::PageRead> lookups;
  for (std::int64_t cur = start; cur < end;) {
    const std::int64_t index = cur / page_size;
    const std::int64_t page_start = index * page_size;
    const std::int64_t page_end = page_start + std::min(page_size, length_ - page_start);
    const std::int64_t piece_end = std::min(page_end, end);
    pieces.push_back(
        {static_cast<std::uint64_t>(index), page_start, page_end, cur - page_start, piece_end - cur});
    lookups.push_back({pagecache::PageId(file_key_, static_cast<std::uint64_t>(index)),
                       static_cast<std::uint64_t>(cur - page_start),
                       static_cast<std::uint64_t>(piece_end - cur), cache_identity()});
    cur = piece_end;
  }

  std::vector<Bytes> found = co_await cache_->get_pages(std::move(lookups));
  // Results that cannot be matched to their requests are not trusted: everything is fetched.
  if (found.size() != pieces.size()) found.assign(pieces.size(), Bytes{});

  const bool write_behind = config_->cache_async_write_enabled;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const Piece& p = pieces[i];
    // Only a page that holds every byte asked of it is used; anything shorter is fetched anew.
    if (found[i].size() == static_cast<std::size_t>(p.length)) continue;
    const auto began = std::chrono::steady_clock::now();
    ZMX_CO_TRY(Bytes page, co_await read_at_direct(p.page_start, p.page_end));
    const auto took =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - began);
    MetricsRegistry::counter("Client.CachePageReadExternalTimeNanos")
        .add(std::max<std::int64_t>(took.count(), 0));
    MetricsRegistry::counter("Client.CacheBytesReadExternal").add(static_cast<std::int64_t>(page.size()));
    MetricsRegistry::counter("Client.CacheBytesRequestedExternal").add(p.page_end - p.page_start);
    pagecache::update_cache_hit_rate();
    const auto expected = static_cast<std::size_t>(p.page_end - p.page_start);
    if (page.size() < expected) {
      co_return std::unexpected(SdkError::internal(
          fmt::format("read_through_cache: short external read for page {}: got {} of {} bytes", p.index,
                      page.size(), expected)));
    }
    page = page.slice(0, expected);
    pagecache::PageId id(file_key_, p.index);
    // A cached page that ended early cannot be right for this file: it goes, or the cache would
    // keep it and refuse the whole page in its place.
    if (!found[i].empty()) co_await cache_->delete_page(id);
    // The identity this stream was opened under: the cache refuses the page once the file was
    // overwritten, so an old stream never caches old bytes for readers of the new version.
    if (write_behind) {
      cache_->put_async(std::move(id), cache_identity(), page);
    } else {
      // A page the cache refuses is still served from what was fetched.
      co_await cache_->put(std::move(id), cache_identity(), page);
    }
    found[i] = page.slice(static_cast<std::size_t>(p.offset), static_cast<std::size_t>(p.length));
    if (found[i].size() != static_cast<std::size_t>(p.length)) {
      co_return std::unexpected(
          SdkError::internal(fmt::format("read_through_cache: 0 bytes for page {} (cur={}, end={})", p.index,
                                         p.page_start + p.offset, end)));
    }
  }

  if (found.size() == 1) co_return std::move(found[0]);
  const auto total = static_cast<std::size_t>(end - start);
  // Uninitialised: the pieces cover the range exactly, each checked for its full length above.
  std::shared_ptr<char[]> buffer = std::make_shared_for_overwrite<char[]>(total);
  std::size_t at = 0;
  for (const Bytes& piece : found) {
    std::memcpy(buffer.get() + at, piece.data(), piece.size());
    at += piece.size();
  }
  const char* data = buffer.get();
  co_return Bytes(std::shared_ptr<const void>(std::move(buffer)), data, total);
}

rt::Task<Result<Bytes>> ZembrixFileInStream::positioned_read_block(std::uint64_t index, std::int64_t block_id,
                                                                   std::int64_t offset_in_block,
                                                                   std::int64_t length) {
  WorkerChoice choice;
  ZMX_CO_TRY(auto client, co_await acquire_worker(block_id, &choice));
  const auto options = detail::ufs_block_options(ufs_, index);
  const auto chunk_size = static_cast<std::int64_t>(config_->chunk_size);
  auto data = co_await GrpcBlockReader::positioned_read(client, block_id, offset_in_block, length, chunk_size,
                                                        options);
  if (!data && !choice.replaced && data.error().grpc_code() == StatusCode::Unavailable) {
    // As in `open_reader`; a positioned read returns all of its range or nothing, so reading it
    // again elsewhere loses and repeats nothing.
    ZMX_CO_TRY(client, co_await replace_unreachable(block_id, choice.worker, std::move(data).error()));
    data = co_await GrpcBlockReader::positioned_read(client, block_id, offset_in_block, length, chunk_size,
                                                     options);
  }
  if (!data && is_auth_failure(data.error())) {
    ZMX_DEBUG(kTarget, "auth failed on positioned read, requesting single-flight reconnect",
              {"block_id", block_id}, {"stale_generation", client.generation()}, {"error", data.error()});
    ZMX_CO_TRY(auto fresh, co_await reacquire_worker(block_id, client.generation()));
    data = co_await GrpcBlockReader::positioned_read(std::move(fresh), block_id, offset_in_block, length,
                                                     chunk_size, options);
  }
  co_return data;
}

}  // namespace zembrix_sdk::io
