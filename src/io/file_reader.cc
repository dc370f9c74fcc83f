#include "io/file_reader.h"

// g++ 12 misreads the recycling allocator of asio's coroutine frames as a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "block/locations.h"
#include "context.h"
#include "io/reader.h"
#include "logging/logging.h"
#include "uri_status.h"

namespace zembrix_sdk::io {
namespace {

using client::worker::WorkerClient;
constexpr std::string_view kTarget = kFileReaderTarget;
// The UFS read concurrency every block read asks for.
constexpr std::int32_t kUfsReadSetting = 8;

std::uint64_t file_length(const FileInfo& f) {
  return f.has_length() && f.length() > 0 ? static_cast<std::uint64_t>(f.length()) : 0;
}

std::uint64_t block_size_of(const FileInfo& f) {
  if (!f.has_block_size_bytes()) return kDefaultBlockSize;
  return static_cast<std::uint64_t>(f.block_size_bytes());
}

// The id a block is read under: the block info listed at its position first, the plan's id
// otherwise; 0 when neither is positive.
std::int64_t usable_block_id(const FileInfo& f, const BlockSegment& seg) {
  if (seg.block_index < static_cast<std::uint64_t>(f.file_block_infos_size())) {
    const auto& info = f.file_block_infos(static_cast<int>(seg.block_index)).block_info();
    if (info.has_block_id() && info.block_id() > 0) return info.block_id();
  }
  return seg.block_id > 0 ? seg.block_id : 0;
}

const block::BlockLocations& known_locations(const FileInfo& f, std::int64_t block_id) {
  static const block::BlockLocations kNone;
  for (const auto& fbi : f.file_block_infos()) {
    if (fbi.block_info().block_id() == block_id) return fbi.block_info().locations();
  }
  return kNone;
}

}  // namespace

std::vector<BlockSegment> split_range_into_block_segments(const FileInfo& status, std::uint64_t offset,
                                                          std::uint64_t length) {
  const std::uint64_t b = block_size_of(status);
  const std::uint64_t l = file_length(status);
  std::vector<BlockSegment> out;
  if (length == 0 || b == 0 || offset >= l) return out;
  std::uint64_t remaining = std::min(l - offset, length);
  std::uint64_t position = offset;
  while (remaining > 0) {
    const std::uint64_t index = position / b;
    const std::uint64_t in_block = position - index * b;
    const std::uint64_t n = std::min(b - in_block, remaining);
    const std::int64_t id = index < static_cast<std::uint64_t>(status.block_ids_size())
                                ? status.block_ids(static_cast<int>(index))
                                : -1;
    out.push_back({id, index, in_block, n});
    position += n;
    remaining -= n;
  }
  return out;
}

ZembrixFileReader::ZembrixFileReader(block::WorkerSnapshot snapshot, std::shared_ptr<const FileInfo> status,
                                     std::shared_ptr<client::worker::WorkerClientPool> pool,
                                     std::shared_ptr<const ZembrixConfig> config,
                                     std::vector<BlockSegment> segments)
    : snapshot_(std::move(snapshot)),
      status_(std::move(status)),
      pool_(std::move(pool)),
      config_(std::move(config)),
      segments_(std::move(segments)) {}

std::uint64_t ZembrixFileReader::block_size() const { return block_size_of(*status_); }

std::optional<block_pb::OpenUfsBlockOptions> ZembrixFileReader::ufs_block_options_for_index(
    std::uint64_t index) const {
  const FileInfo& f = *status_;
  if (!f.has_ufs_path() || f.ufs_path().empty()) return std::nullopt;
  block_pb::OpenUfsBlockOptions o;
  o.set_ufs_path(f.ufs_path());
  const auto b = static_cast<std::int64_t>(block_size_of(f));
  std::int64_t start = 0;
  if (b > 0 && __builtin_mul_overflow(static_cast<std::int64_t>(std::min<std::uint64_t>(
                                          index, std::numeric_limits<std::int64_t>::max())),
                                      b, &start)) {
    start = std::numeric_limits<std::int64_t>::max();
  }
  o.set_offset_in_file(start);
  std::int64_t block_length = b;
  if (f.has_length()) {
    block_length = (b < 1 || start >= f.length()) ? 0 : std::min(b, f.length() - start);
  }
  o.set_block_length(block_length);
  o.set_max_ufs_read_concurrency(kUfsReadSetting);
  if (f.has_mount_id()) o.set_mount_id(f.mount_id());
  o.set_no_cache(f.has_cacheable() && !f.cacheable());
  if (f.has_length()) o.set_file_length(f.length());
  return o;
}

rt::Task<Result<ZembrixFileReader>> ZembrixFileReader::open_with_context(
    std::shared_ptr<context::FileSystemContext> context, std::string path, std::optional<Range> range) {
  ZMX_CO_TRY(FileInfo file, co_await context->get_status(path));
  if (file.folder()) co_return std::unexpected(SdkError::is_a_directory(path));
  const std::uint64_t length = file_length(file);
  if (length == 0) ZMX_DEBUG(kTarget, "file is empty", {"path", path});
  // A non-empty file without a usable block geometry cannot be read; reporting it as empty
  // would hand the caller a wrong result as a success.
  if (length > 0 && file.has_block_size_bytes() && file.block_size_bytes() <= 0) {
    co_return std::unexpected(SdkError::internal(
        fmt::format("file {} has {} bytes but block size {}", path, length, file.block_size_bytes())));
  }
  ZMX_DEBUG(kTarget, "fetched file metadata (via context)", {"path", path}, {"file_length", length},
            {"block_count", file.block_ids_size()}, {"block_size", file.block_size_bytes()});
  auto workers = context->router->workers();
  if (!workers || workers->empty()) {
    co_return std::unexpected(SdkError::no_worker_available("no workers available for reading"));
  }
  auto snapshot = context->router->snapshot();
  ZMX_DEBUG(kTarget, "reusing worker snapshot from context (A1)");
  file = co_await block::enrich_block_locations(std::move(file), snapshot, context->worker_pool,
                                                context->config->file_check_block_replicas);
  const Range plan = range.value_or(Range{0, length});
  auto segments = split_range_into_block_segments(file, plan.offset, plan.length);
  ZMX_DEBUG(kTarget, "read plan created", {"path", path}, {"offset", plan.offset}, {"length", plan.length},
            {"block_segments", segments.size()});
  co_return ZembrixFileReader(std::move(snapshot), std::make_shared<const FileInfo>(std::move(file)),
                              context->worker_pool, context->config, std::move(segments));
}

rt::Task<Result<WorkerClient>> ZembrixFileReader::acquire(const std::string& address) {
  auto client = co_await pool_->get_or_create(address);
  if (!client && client.error().kind() == SdkError::Kind::AuthenticationFailed) {
    ZMX_DEBUG(kTarget, "authentication failed on connect, reconnecting", {"worker", address},
              {"error", client.error()});
    co_return co_await pool_->force_reconnect(address);
  }
  co_return client;
}

namespace {

// Copies the block range of `reader` into `out`: exactly `length` bytes or an error.
rt::Task<Result<void>> drain_into(GrpcBlockReader& reader, std::int64_t block_id, std::uint64_t length,
                                  char* out) {
  std::uint64_t got = 0;
  for (;;) {
    ZMX_CO_TRY(auto chunk, co_await reader.next_chunk());
    if (!chunk) break;
    if (chunk->size() > length - got) {
      co_return std::unexpected(SdkError::block_io(
          fmt::format("block {} delivered more than the {} bytes asked for", block_id, length)));
    }
    std::memcpy(out + got, chunk->data(), chunk->size());
    got += chunk->size();
  }
  if (got == 0) {
    co_return std::unexpected(
        SdkError::internal(fmt::format("read_file_range: 0 bytes for block {}", block_id)));
  }
  if (got != length) {
    co_return std::unexpected(
        SdkError::block_io(fmt::format("block {} ended after {} of {} bytes", block_id, got, length)));
  }
  co_return Result<void>{};
}

}  // namespace

rt::Task<Result<void>> ZembrixFileReader::read_segment(const BlockSegment& seg, std::int64_t block_id,
                                                       char* out) {
  const auto options = ufs_block_options_for_index(seg.block_index);
  const auto& locations = known_locations(*status_, block_id);
  const auto replication = config_->file_replication_number;
  const auto retries = config_->file_read_max_node_retry;
  auto choose = [&]() -> Result<block::WorkerInfo> {
    ZMX_TRY(auto worker, snapshot_.select_workers_for_read(block_id, locations, replication, retries));
    if (!worker.has_address()) return std::unexpected(SdkError::internal("worker has no address"));
    return worker;
  };
  ZMX_CO_TRY(block::WorkerInfo worker, choose());
  std::string address = client::worker::worker_address(worker.address());
  auto client = co_await acquire(address);
  if (!client && client.error().kind() != SdkError::Kind::AuthenticationFailed) {
    SdkError first = client.error();
    snapshot_.failed().mark_failed(worker.address());
    ZMX_WARN(kTarget, "worker connection failed, trying another worker", {"worker", address},
             {"error", first});
    auto again = choose();
    if (!again) {
      if (again.error().kind() == SdkError::Kind::Internal) co_return std::unexpected(again.error());
      co_return std::unexpected(first);
    }
    address = client::worker::worker_address(again->address());
    client = co_await pool_->get_or_create(address);
  }
  if (!client) co_return std::unexpected(client.error());

  const auto offset = static_cast<std::int64_t>(seg.offset_in_block);
  const auto length = static_cast<std::int64_t>(seg.length);
  const auto chunk = static_cast<std::int64_t>(config_->chunk_size);
  auto attempt = [&](WorkerClient c) -> rt::Task<Result<void>> {
    ZMX_CO_TRY(auto reader,
               co_await GrpcBlockReader::open(std::move(c), block_id, offset, length, chunk, options));
    co_return co_await drain_into(reader, block_id, seg.length, out);
  };
  auto read = co_await attempt(*client);
  if (!read && read.error().kind() == SdkError::Kind::AuthenticationFailed) {
    const auto stale = client->generation();
    ZMX_DEBUG(kTarget, "auth failed during block read, requesting single-flight reconnect",
              {"block_id", block_id}, {"worker", address}, {"stale_generation", stale},
              {"error", read.error()});
    ZMX_CO_TRY(auto fresh, co_await pool_->reconnect_stale(address, stale));
    read = co_await attempt(std::move(fresh));
  }
  co_return read;
}

rt::Task<Result<Bytes>> ZembrixFileReader::read_to_end() {
  std::uint64_t total = 0;
  for (const auto& seg : segments_) total += seg.length;
  if (total == 0) co_return Bytes{};
  // Uninitialised: every byte is written by exactly one block read before the buffer is shared.
  std::shared_ptr<char[]> buffer = std::make_shared_for_overwrite<char[]>(total);
  std::uint64_t written = 0;
  for (const auto& seg : segments_) {
    const std::int64_t id = usable_block_id(*status_, seg);
    if (id == 0) {
      co_return std::unexpected(
          SdkError::internal(fmt::format("no valid block_id at index {}", seg.block_index)));
    }
    ZMX_CO_TRY_VOID(co_await read_segment(seg, id, buffer.get() + written));
    const std::uint64_t abs_offset = block_size() * seg.block_index + seg.offset_in_block;
    written += seg.length;
    ZMX_DEBUG(kTarget, "block segment read complete", {"abs_offset", abs_offset},
              {"abs_end", abs_offset + seg.length}, {"bytes_read", seg.length}, {"total_read", written},
              {"cache_enabled", false});
  }
  const char* data = buffer.get();
  co_return Bytes(std::shared_ptr<const void>(std::move(buffer)), data, total);
}

rt::Task<Result<Bytes>> ZembrixFileReader::read_file_with_context(
    std::shared_ptr<context::FileSystemContext> context, std::string path) {
  ZMX_CO_TRY(auto reader, co_await open_with_context(std::move(context), std::move(path), std::nullopt));
  co_return co_await reader.read_to_end();
}

rt::Task<Result<Bytes>> ZembrixFileReader::read_range_with_context(
    std::shared_ptr<context::FileSystemContext> context, std::string path, std::uint64_t offset,
    std::uint64_t length) {
  ZMX_CO_TRY(auto reader,
             co_await open_with_context(std::move(context), std::move(path), Range{offset, length}));
  co_return co_await reader.read_to_end();
}

}  // namespace zembrix_sdk::io
