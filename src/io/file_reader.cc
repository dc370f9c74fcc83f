/*
 * Reads a whole file or a byte range of it in one pass into a single buffer. `open_with_context`
 * fetches the file's status through the context, refuses directories and non-empty files with a
 * non-positive block size, adds block locations, and splits the range into per-block segments.
 * `read_to_end_into` then reserves the total once and fills the segments in order. For each
 * segment it picks a Worker from the reader's snapshot, gets a pooled client for it, and streams
 * the block. When a connect or first call fails it moves to one other Worker; a stream that ends
 * early is reopened once; an authentication failure reconnects once and retries.
 */
#include "io/file_reader.h"

// g++ 12 misreads the recycling allocator of asio's coroutine frames as a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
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

// A missing, zero or negative length all count as 0, so such a file plans no segments and reads as
// empty.
std::uint64_t file_length(const FileInfo& f) {
  return f.has_length() && f.length() > 0 ? static_cast<std::uint64_t>(f.length()) : 0;
}

std::uint64_t block_size_of(const FileInfo& f) {
  // A present block size is used as it stands, including 0; `open_with_context` rejects a
  // non-positive size only for non-empty files.
  if (!f.has_block_size_bytes()) return kDefaultBlockSize;
  return static_cast<std::uint64_t>(f.block_size_bytes());
}

// The id a block is read under: the block info listed at its position first, the plan's id
// otherwise; 0 when neither is positive.
std::int64_t usable_block_id(const FileInfo& f, const BlockSegment& seg) {
  // Guards the index because the block info list can be shorter than the plan, for example when
  // the status carries no block infos.
  if (seg.block_index < static_cast<std::uint64_t>(f.file_block_infos_size())) {
    const auto& info = f.file_block_infos(static_cast<int>(seg.block_index)).block_info();
    if (info.has_block_id() && info.block_id() > 0) return info.block_id();
  }
  // The plan's -1 for an index past `block_ids` also becomes 0 here, which `read_to_end_into`
  // reports as having no valid block id.
  return seg.block_id > 0 ? seg.block_id : 0;
}

const block::BlockLocations& known_locations(const FileInfo& f, std::int64_t block_id) {
  // A function-local static, so the returned reference stays valid when no listed block matches;
  // the first matching entry wins.
  static const block::BlockLocations kNone;
  for (const auto& fbi : f.file_block_infos()) {
    if (fbi.block_info().block_id() == block_id) return fbi.block_info().locations();
  }
  return kNone;
}

}  // namespace

// Clamps the range to the file's end and cuts it at block boundaries. For a 1 MiB block, offset
// 1048572 and length 10 give {index 0, offset 1048572, 4 bytes} and {index 1, offset 0, 6 bytes}.
// The result is empty for a zero length, a zero block size or an offset at or past the end.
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
    // A segment whose index has no entry in `block_ids` carries -1 as its id.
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
      segments_(std::move(segments)) {
  // Gathers what the per-block UFS options need. `no_cache` is set only when the status explicitly
  // marks the file not cacheable, and the file length only when the status has one.
  const FileInfo& f = *status_;
  if (f.has_ufs_path()) ufs_.ufs_path = f.ufs_path();
  if (f.has_mount_id()) ufs_.mount_id = f.mount_id();
  ufs_.no_cache = f.has_cacheable() && !f.cacheable();
  if (f.has_length()) ufs_.file_length = f.length();
  ufs_.block_size = static_cast<std::int64_t>(block_size_of(f));
}

std::uint64_t ZembrixFileReader::block_size() const { return block_size_of(*status_); }

std::optional<block_pb::OpenUfsBlockOptions> ZembrixFileReader::ufs_block_options_for_index(
    std::uint64_t index) const {
  return detail::ufs_block_options(ufs_, index);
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
  // This check runs before the length is looked at, so even an empty file fails to open when the
  // router lists no Workers.
  auto workers = context->router->workers();
  if (!workers || workers->empty()) {
    co_return std::unexpected(SdkError::no_worker_available("no workers available for reading"));
  }
  auto snapshot = context->router->snapshot();
  ZMX_DEBUG(kTarget, "reusing worker snapshot from context (A1)");
  // Replaces the status with one whose block infos carry locations, which `known_locations` later
  // uses to guide Worker choice.
  file = co_await block::enrich_block_locations(std::move(file), snapshot, context->worker_pool,
                                                context->config->file_check_block_replicas);
  // Without a range the plan covers the whole file from byte 0.
  const Range plan = range.value_or(Range{0, length});
  auto segments = split_range_into_block_segments(file, plan.offset, plan.length);
  ZMX_DEBUG(kTarget, "read plan created", {"path", path}, {"offset", plan.offset}, {"length", plan.length},
            {"block_segments", segments.size()});
  co_return ZembrixFileReader(std::move(snapshot), std::make_shared<const FileInfo>(std::move(file)),
                              context->worker_pool, context->config, std::move(segments));
}

Result<block::WorkerInfo> ZembrixFileReader::choose(std::int64_t block_id,
                                                    const block::BlockLocations& locations) {
  // A selection error is returned unchanged, and a chosen Worker without an address is an internal
  // error.
  ZMX_TRY(auto worker,
          snapshot_.select_workers_for_read(block_id, locations, config_->file_replication_number,
                                            config_->file_read_max_node_retry));
  if (!worker.has_address()) return std::unexpected(SdkError::internal("worker has no address"));
  return worker;
}

// Returns the pooled client when the connect succeeds. After an authentication failure it forces
// one reconnect to the same Worker and returns that reconnect's result. Any other failure moves to
// `replace`, and `replaced` is set so `read_segment` does not replace a second time.
rt::Task<Result<ZembrixFileReader::Acquired>> ZembrixFileReader::acquire(
    const block::WorkerInfo& first, std::int64_t block_id, const block::BlockLocations& locations,
    bool& replaced) {
  std::string address = client::worker::worker_address(first.address());
  auto client = co_await pool_->get_or_create(address);
  if (client) co_return Acquired{std::move(*client), std::move(address), first};
  if (client.error().kind() == SdkError::Kind::AuthenticationFailed) {
    ZMX_DEBUG(kTarget, "authentication failed on connect, reconnecting", {"worker", address},
              {"error", client.error()});
    ZMX_CO_TRY(auto fresh, co_await pool_->force_reconnect(address));
    co_return Acquired{std::move(fresh), std::move(address), first};
  }
  replaced = true;
  co_return co_await replace(first, std::move(client).error(), block_id, locations);
}

rt::Task<Result<ZembrixFileReader::Acquired>> ZembrixFileReader::replace(
    const block::WorkerInfo& failed, SdkError error, std::int64_t block_id,
    const block::BlockLocations& locations) {
  std::string address = client::worker::worker_address(failed.address());
  // Marks the failed Worker in this reader's snapshot before selecting again, so the failure is
  // remembered for later segments of this reader.
  snapshot_.failed().mark_failed(failed.address());
  // Its pooled clients cannot reach it either: later users connect afresh (and fail over at once
  // while it stays down) instead of failing on a channel that was made while it was up.
  pool_->invalidate(address);
  ZMX_WARN(kTarget, "worker connection failed, trying another worker", {"worker", address}, {"error", error},
           {"detail", detail::connect_failure_detail(error)});
  auto again = snapshot_.select_workers_for_read(block_id, locations, config_->file_replication_number,
                                                 config_->file_read_max_node_retry);
  // When no other Worker can be chosen, the caller gets the original connect error, not the
  // selection error.
  if (!again) co_return std::unexpected(std::move(error));
  if (!again->has_address()) co_return std::unexpected(SdkError::internal("worker has no address"));
  address = client::worker::worker_address(again->address());
  // An error on this second connect is returned as it is; there is no third Worker.
  ZMX_CO_TRY(auto second, co_await pool_->get_or_create(address));
  co_return Acquired{std::move(second), std::move(address), std::move(*again)};
}

// `got` counts the bytes delivered so far, and each reopen asks for the rest at `offset + got`.
// For example, a 1 MiB segment whose stream ends after 1000 bytes is reopened at offset 1000 for
// the remaining 1047576 bytes. `reached` is set once a block stream has opened, which tells the
// caller a later failure is not a connect failure.
rt::Task<Result<void>> ZembrixFileReader::read_block_segment(
    const std::optional<block_pb::OpenUfsBlockOptions>& options, WorkerClient client, std::int64_t block_id,
    std::uint64_t offset, std::uint64_t length, char* out, bool& reached) {
  const auto chunk_size = static_cast<std::int64_t>(config_->chunk_size);
  std::uint64_t got = 0;
  bool reopened = false;
  for (;;) {
    ZMX_CO_TRY(auto reader,
               co_await GrpcBlockReader::open(client, block_id, static_cast<std::int64_t>(offset + got),
                                              static_cast<std::int64_t>(length - got), chunk_size, options));
    reached = true;
    auto read = co_await reader.read_all_into(out + got);
    if (read) co_return read;
    got += static_cast<std::uint64_t>(reader.bytes_received());
    // Any failure other than an early end is returned without reopening.
    if (!reader.ended_early()) co_return read;
    if (reopened) {
      // Here `got` counts both attempts, so this message means neither stream delivered any bytes.
      if (got == 0) {
        co_return std::unexpected(
            SdkError::internal(fmt::format("read_file_range: 0 bytes for block {}", block_id)));
      }
      co_return std::unexpected(SdkError::internal(fmt::format(
          "read stream ended early on block {}: received {} of {} bytes", block_id, got, length)));
    }
    reopened = true;
    ZMX_WARN(kTarget, "block stream ended early, reopening at the first missing byte", {"block_id", block_id},
             {"offset_in_block", offset + got}, {"remaining", length - got});
  }
}

rt::Task<Result<void>> ZembrixFileReader::read_segment(const BlockSegment& seg, std::int64_t block_id,
                                                       char* out) {
  const auto options = ufs_block_options_for_index(seg.block_index);
  const auto& locations = known_locations(*status_, block_id);
  ZMX_CO_TRY(block::WorkerInfo worker, choose(block_id, locations));
  bool replaced = false;
  ZMX_CO_TRY(Acquired use, co_await acquire(worker, block_id, locations, replaced));
  bool reached = false;
  auto read = co_await read_block_segment(options, use.client, block_id, seg.offset_in_block, seg.length, out,
                                          reached);
  // Only an Unavailable failure before any stream opened, on a Worker that was not already
  // replaced, counts as an unreachable pooled client. The segment is then read once more through
  // another Worker, from its start.
  if (!read && !reached && !replaced && read.error().grpc_code() == StatusCode::Unavailable) {
    // A pooled client made while the Worker was up: its channel cannot reach the Worker now. That
    // is a failed connect like any other, and the one replacement of the Worker applies.
    ZMX_CO_TRY(use, co_await replace(use.worker, std::move(read).error(), block_id, locations));
    read = co_await read_block_segment(options, use.client, block_id, seg.offset_in_block, seg.length, out,
                                       reached);
  }
  if (!read && read.error().kind() == SdkError::Kind::AuthenticationFailed) {
    // The generation of the refused client is passed along so the pool reconnects only if that
    // client has not already been replaced.
    const auto stale = use.client.generation();
    ZMX_DEBUG(kTarget, "auth failed during block read, requesting single-flight reconnect",
              {"block_id", block_id}, {"worker", use.address}, {"stale_generation", stale},
              {"error", read.error()});
    ZMX_CO_TRY(auto fresh, co_await pool_->reconnect_stale(use.address, stale));
    // Only one retry happens here; a second authentication failure is what the caller gets.
    read = co_await read_block_segment(options, std::move(fresh), block_id, seg.offset_in_block, seg.length,
                                       out, reached);
  }
  co_return read;
}

rt::Task<Result<Bytes>> ZembrixFileReader::read_to_end() {
  // Reads into a fresh in-memory destination and returns only the `size` bytes that were written.
  auto buffer = std::make_shared<BufferDestination>();
  ZMX_CO_TRY(std::size_t size, co_await read_to_end_into(buffer));
  co_return buffer->bytes(size);
}

rt::Task<Result<std::size_t>> ZembrixFileReader::read_to_end_into(
    std::shared_ptr<ReadDestination> destination) {
  std::uint64_t total = 0;
  for (const auto& seg : segments_) total += seg.length;
  // An empty plan returns 0 without reserving space or contacting any Worker.
  if (total == 0) co_return std::size_t{0};
  // One reservation for the whole plan; each segment writes right after the previous one, so the
  // output is contiguous in file order.
  ZMX_CO_TRY(char* out, co_await destination->reserve(static_cast<std::size_t>(total)));
  std::uint64_t written = 0;
  for (const auto& seg : segments_) {
    const std::int64_t id = usable_block_id(*status_, seg);
    // A block without a positive id fails the read instead of leaving a gap or shortening the
    // result.
    if (id == 0) {
      co_return std::unexpected(
          SdkError::internal(fmt::format("no valid block_id at index {}", seg.block_index)));
    }
    ZMX_CO_TRY_VOID(co_await read_segment(seg, id, out + written));
    // Used only for the log line: the segment's position in the file, block size times index plus
    // offset in block.
    const std::uint64_t abs_offset = block_size() * seg.block_index + seg.offset_in_block;
    written += seg.length;
    ZMX_DEBUG(kTarget, "block segment read complete", {"abs_offset", abs_offset},
              {"abs_end", abs_offset + seg.length}, {"bytes_read", seg.length}, {"total_read", written},
              {"cache_enabled", false});
  }
  co_return static_cast<std::size_t>(total);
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

rt::Task<Result<std::size_t>> ZembrixFileReader::read_file_into(
    std::shared_ptr<context::FileSystemContext> context, std::string path,
    std::shared_ptr<ReadDestination> destination) {
  ZMX_CO_TRY(auto reader, co_await open_with_context(std::move(context), std::move(path), std::nullopt));
  co_return co_await reader.read_to_end_into(std::move(destination));
}

rt::Task<Result<std::size_t>> ZembrixFileReader::read_range_into(
    std::shared_ptr<context::FileSystemContext> context, std::string path, std::uint64_t offset,
    std::uint64_t length, std::shared_ptr<ReadDestination> destination) {
  ZMX_CO_TRY(auto reader,
             co_await open_with_context(std::move(context), std::move(path), Range{offset, length}));
  co_return co_await reader.read_to_end_into(std::move(destination));
}

}  // namespace zembrix_sdk::io
