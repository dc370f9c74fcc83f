/*
 * Serves block-direct reads. `read` fetches the file's status, maps the block index to a block id
 * and its real length with `resolve_block`, and clamps the requested range. `read_one_block` then
 * asks the router for a Worker and reads through the pooled connection to it. `acquire` picks a
 * Worker for a block id in the same way and wraps the pooled client in a handle. Failures come
 * back as `PendingError` values inside `Outcome` rather than being raised. The exception is the
 * argument parsers `read_args` and `acquire_args`, which raise immediately.
 */
#include "positioned_read.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "block/router.h"
#include "context.h"
#include "fs/base_filesystem.h"
#include "io/file_read_internal.h"
#include "io/reader.h"

namespace zembrix_py::positioned {

namespace rt = zembrix_sdk::rt;
using zembrix_sdk::URIStatus;
using zembrix_sdk::client::worker::WorkerClient;
using zembrix_sdk::client::worker::block_pb::OpenUfsBlockOptions;
using zembrix_sdk::io::Bytes;
using zembrix_sdk::io::GrpcBlockReader;

namespace {

// Used as a saturating cap when index times block size overflows a signed 64-bit value.
constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();

template <typename T>
Outcome<T> converted(zembrix_sdk::Result<T> r) {
  if (!r) return std::unexpected(sdk_error_to_py(std::move(r).error()));
  return std::move(*r);
}

// The reference returned is either into `status` or to the function-local static `kNone`, so it is
// only valid while `status` lives. `kNone` is returned for an unknown block or for a record
// without block info.
const zembrix_sdk::block::BlockLocations& locations_of(const URIStatus& status, std::int64_t block_id) {
  static const zembrix_sdk::block::BlockLocations kNone;
  const auto found = status.block_info_by_id.find(block_id);
  if (found == status.block_info_by_id.end() || !found->second.has_block_info()) return kNone;
  return found->second.block_info().locations();
}

// The UFS fallback description of block `index`: `no_cache` is the inverse of the status's
// `cacheable`. The optional returned by `ufs_block_options` is passed on unchanged.
std::optional<OpenUfsBlockOptions> ufs_options(const URIStatus& status, std::uint64_t index) {
  return zembrix_sdk::io::detail::ufs_block_options({.ufs_path = status.ufs_path,
                                                     .mount_id = status.mount_id,
                                                     .no_cache = !status.cacheable,
                                                     .file_length = status.length,
                                                     .block_size = status.block_size_bytes},
                                                    index);
}

// The Worker the router picks for the block, as "host:port".
Outcome<std::string> choose_worker(const zembrix_sdk::context::FileSystemContext& context,
                                   std::int64_t block_id,
                                   const zembrix_sdk::block::BlockLocations& locations) {
  // The replication number and node-retry limit come from the context's configuration.
  auto worker = context.router->select_workers_for_read(
      block_id, locations, context.config->file_replication_number, context.config->file_read_max_node_retry);
  if (!worker) return std::unexpected(sdk_error_to_py(std::move(worker).error()));
  // A Worker without an address is reported as a RuntimeError, since there is no SDK error to
  // convert.
  if (!worker->has_address())
    return std::unexpected(PendingError::runtime_error("selected worker has no address"));
  return zembrix_sdk::client::worker::worker_address(worker->address());
}

// One positioned read of `n` bytes at `offset` of the block; an authentication failure of the
// pool's connection forces one reconnect, one of the read one reconnect of the stale client and one
// more read. No other Worker is tried.
rt::Task<Outcome<Bytes>> read_one_block(std::shared_ptr<zembrix_sdk::context::FileSystemContext> context,
                                        std::shared_ptr<const URIStatus> status, std::int64_t block_id,
                                        std::uint64_t index, std::int64_t offset, std::int64_t n,
                                        std::int64_t chunk_size) {
  using Kind = zembrix_sdk::SdkError::Kind;
  // `locations` refers into `*status`, which the shared_ptr parameter keeps alive across every
  // suspension below.
  const auto& locations = locations_of(*status, block_id);
  const auto options = ufs_options(*status, index);
  auto address = choose_worker(*context, block_id, locations);
  if (!address) co_return std::unexpected(std::move(address).error());
  auto& pool = *context->worker_pool;
  // Only `AuthenticationFailed` triggers `force_reconnect`; any other error of `get_or_create` is
  // returned as it is.
  auto client = co_await pool.get_or_create(*address);
  if (!client && client.error().kind() == Kind::AuthenticationFailed)
    client = co_await pool.force_reconnect(*address);
  if (!client) co_return std::unexpected(sdk_error_to_py(std::move(client).error()));
  // The generation is read before the client is moved into the read, so that `reconnect_stale` can
  // tell whether the pooled connection is still the one that failed.
  const std::uint64_t generation = client->generation();
  auto bytes =
      co_await GrpcBlockReader::positioned_read(std::move(*client), block_id, offset, n, chunk_size, options);
  // A second authentication failure, or any other error, on the retried read goes back to the
  // caller through `converted`.
  if (!bytes && bytes.error().kind() == Kind::AuthenticationFailed) {
    auto fresh = co_await pool.reconnect_stale(*address, generation);
    if (!fresh) co_return std::unexpected(sdk_error_to_py(std::move(fresh).error()));
    bytes = co_await GrpcBlockReader::positioned_read(std::move(*fresh), block_id, offset, n, chunk_size,
                                                      options);
  }
  co_return converted(std::move(bytes));
}

}  // namespace

// Only records with block info and a positive id are candidates; a record without an offset sorts
// as if it started at 0. For example, ids 7, 9 and 3 at offsets 128, 0 and 64 MiB give the block
// order 9, 3, 7.
Outcome<ResolvedBlock> resolve_block(const URIStatus& status, std::uint64_t index, std::string_view path) {
  std::vector<std::pair<std::int64_t, std::int64_t>> candidates;  // (start, block id)
  for (const auto& [id, info] : status.block_info_by_id) {
    if (!info.has_block_info() || !info.block_info().has_block_id() || info.block_info().block_id() <= 0)
      continue;
    candidates.emplace_back(info.has_offset() ? info.offset() : 0, info.block_info().block_id());
  }
  std::vector<std::int64_t> blocks;
  if (!candidates.empty()) {
    std::ranges::sort(candidates, {}, &std::pair<std::int64_t, std::int64_t>::first);
    for (const auto& c : candidates) blocks.push_back(c.second);
  } else {
    // When no record qualifies, the status's own `block_ids` list is used in its stored order.
    blocks = status.block_ids;
  }
  if (blocks.empty()) {
    return std::unexpected(
        PendingError::value_error(fmt::format("path {} has no blocks (empty file or directory)", path)));
  }
  if (index >= blocks.size()) {
    return std::unexpected(PendingError::value_error(
        fmt::format("block_index={} out of range (file {} has {} block(s))", index, path, blocks.size())));
  }
  const std::int64_t block_id = blocks[index];
  const auto record = status.block_info_by_id.find(block_id);
  const bool recorded = record != status.block_info_by_id.end();
  std::int64_t start = 0;
  // A recorded non-negative offset wins. Otherwise `__builtin_mul_overflow` writes `index *
  // block_size_bytes` into `start` and saturates to `kMaxI64` on overflow. When the block size is
  // below 1, `start` stays 0.
  if (recorded && record->second.has_offset() && record->second.offset() >= 0) {
    start = record->second.offset();
  } else if (status.block_size_bytes >= 1 &&
             __builtin_mul_overflow(static_cast<std::int64_t>(std::min<std::uint64_t>(index, kMaxI64)),
                                    status.block_size_bytes, &start)) {
    start = kMaxI64;
  }
  // A block that starts at or after the end of the file is returned with length 0 rather than
  // refused.
  if (start >= status.length) return ResolvedBlock{block_id, 0};
  // For example, a 130 MiB file with 64 MiB blocks gives index 2 a start of 128 MiB and a length
  // of 2 MiB. A recorded block length of 10 MiB would cap that to 10 MiB, while a recorded length
  // of 0 caps nothing.
  std::int64_t length = status.length - start;
  if (status.block_size_bytes >= 1) length = std::min(length, status.block_size_bytes);
  if (recorded && record->second.has_block_info() && record->second.block_info().has_length() &&
      record->second.block_info().length() > 0) {
    length = std::min(length, record->second.block_info().length());
  }
  return ResolvedBlock{block_id, length};
}

std::optional<ReadArgs> read_args(const ArgSpec& spec, PyObject* args, PyObject* kwargs) {
  auto a = bind<5>(spec, args, kwargs);
  if (!a) return std::nullopt;
  ReadArgs out;
  if (!convert((*a)[0], "path", out.path) || !convert_or_default((*a)[1], "block_index", out.block_index) ||
      !convert_or_default((*a)[2], "offset", out.offset) ||
      !convert_or_default((*a)[3], "length", out.length) ||
      !convert_or_default((*a)[4], "chunk_size", out.chunk_size)) {
    return std::nullopt;
  }
  // The checks run in order (offset, then length, then chunk_size), and only the first failure is
  // raised. `text` is declared at this scope so that `refusal` still points at live memory when
  // `raise` runs.
  const char* refusal = nullptr;
  std::string text;
  if (out.offset < 0) {
    refusal = "offset must be non-negative";
  } else if (out.length < -1) {
    text = fmt::format("length must be -1 (read to end of block) or non-negative, got {}", out.length);
    refusal = text.c_str();
  } else if (out.chunk_size < 1) {
    refusal = "chunk_size must be positive";
  }
  if (refusal != nullptr) {
    raise(PendingError::value_error(refusal));
    return std::nullopt;
  }
  return out;
}

std::optional<AcquireArgs> acquire_args(const ArgSpec& spec, PyObject* args, PyObject* kwargs) {
  auto a = bind<2>(spec, args, kwargs);
  if (!a) return std::nullopt;
  AcquireArgs out;
  if (!convert((*a)[0], "block_id", out.block_id) || !convert((*a)[1], "path", out.path)) return std::nullopt;
  return out;
}

// Each call reads a fresh status, and the range is checked against the block's real length. If the
// block is 10 bytes, an offset of 10 fails with `offset=10 >= actual_block_length=10`, and any
// offset fails on a 0-length block.
rt::Task<Outcome<Bytes>> read(ClientHandles handles, ReadArgs args) {
  auto status = co_await handles.fs->get_status(args.path);
  if (!status) co_return std::unexpected(sdk_error_to_py(std::move(status).error()));
  auto block = resolve_block(*status, args.block_index, args.path);
  if (!block) co_return std::unexpected(std::move(block).error());
  const std::int64_t rest = block->length - args.offset;
  if (rest <= 0) {
    co_return std::unexpected(PendingError::value_error(
        fmt::format("offset={} >= actual_block_length={}", args.offset, block->length)));
  }
  // A length of -1 reads to the end of the block; a longer explicit length is cut to what remains.
  const std::int64_t n = args.length == -1 ? rest : std::min(args.length, rest);
  // A length of 0 returns empty bytes without contacting any Worker.
  if (n == 0) co_return Bytes{};
  co_return co_await read_one_block(std::move(handles.context),
                                    std::make_shared<const URIStatus>(std::move(*status)), block->block_id,
                                    args.block_index, args.offset, n, args.chunk_size);
}

// Without `path` there is no status, so the router gets empty locations and the handle gets no UFS
// options. With `path`, the UFS options use the block's position in `block_ids`, not the record
// order that `resolve_block` uses. This path has no authentication retry.
rt::Task<Outcome<WorkerClientHandle>> acquire(ClientHandles handles, AcquireArgs args) {
  const zembrix_sdk::block::BlockLocations* locations = nullptr;
  std::optional<URIStatus> status;
  std::optional<OpenUfsBlockOptions> options;
  if (args.path) {
    auto got = co_await handles.fs->get_status(*args.path);
    if (!got) co_return std::unexpected(sdk_error_to_py(std::move(got).error()));
    status = std::move(*got);
    locations = &locations_of(*status, args.block_id);
    const auto& ids = status->block_ids;
    if (const auto at = std::ranges::find(ids, args.block_id); at != ids.end()) {
      options = ufs_options(*status, static_cast<std::uint64_t>(at - ids.begin()));
    }
  }
  static const zembrix_sdk::block::BlockLocations kNone;
  auto address = choose_worker(*handles.context, args.block_id, locations ? *locations : kNone);
  if (!address) co_return std::unexpected(std::move(address).error());
  auto client = co_await handles.context->worker_pool->get_or_create(*address);
  if (!client) co_return std::unexpected(sdk_error_to_py(std::move(client).error()));
  co_return WorkerClientHandle::make(std::move(*client), args.block_id, std::move(options));
}

}  // namespace zembrix_py::positioned
