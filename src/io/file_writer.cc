/*
 * Writes one file through an inode the Master creates, into replicated worker cache blocks, a
 * worker-side UFS stream or both, as the file's write type chooses. `create` registers the file
 * and may open the UFS stream. Each `write` that passes its checks runs `write_unguarded`, which
 * cuts the bytes into blocks and chunks (`cache_path`, `open_next_block`, `send_chunks`,
 * `write_replicas`) and then feeds the UFS stream (`ufs_path`). A cache failure either fails the
 * writer or degrades it to UFS-only for the rest of the file. `close` finishes the streams and
 * completes the file on the Master, while `cancel`, the destructor and a close that fails before
 * completion remove the blocks recorded in `committed_blocks_`.
 */
#include "io/file_writer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "logging/logging.h"
#include "metadata_cache.h"
#include "metrics_registry.h"
#include "rt/join_set.h"

namespace zembrix_sdk::io {

namespace {

constexpr std::string_view T = kFileWriterTarget;
// Request kinds passed to `GrpcBlockWriter::open`: the cache-block kind for replica writers, the
// UFS-file kind for the single UFS stream.
constexpr int32_t kCacheBlockRequest = 0;
constexpr int32_t kUfsFileRequest = 1;

// Maps the write type to (cache, ufs): 3 gives both, 4 gives UFS only, and any other value gives
// cache only, an absent type included (taken as 0). So 5 is cache-only here, and `create` handles
// it through `async_through_`.
std::pair<bool, bool> cache_ufs_flags(std::optional<int32_t> write_type) {
  switch (write_type.value_or(0)) {
    case 3:
      return {true, true};
    case 4:
      return {false, true};
    default:
      return {true, false};
  }
}

// Permission and authentication errors are not laid on a worker: `write_unguarded` marks no
// replica failed for them, and `degrade_after_cache_failure` never degrades after them.
bool is_auth_kind(const SdkError& e) {
  return e.kind() == SdkError::Kind::PermissionDenied || e.kind() == SdkError::Kind::AuthenticationFailed;
}

// Aborts the replica streams of a block, dropping its pending bytes.
void cancel_block(CurrentBlock& block) {
  for (auto& r : block.replicas) r.writer.cancel();
  block.replicas.clear();
}

// A no-op when there is no context or the context has no metadata cache.
void invalidate(const std::shared_ptr<context::FileSystemContext>& ctx, const std::string& path) {
  if (ctx && ctx->metadata_cache) invalidate_with_parent(ctx->metadata_cache.get(), path);
}

// Cleanup shared by `cancel` and a released writer: RemoveBlocks of the committed blocks, and
// Remove of the whole file only when that fails. Failures are logged, never returned.
rt::Task<void> remove_committed(std::shared_ptr<client::master::MasterClient> master, std::string path,
                                std::vector<int64_t> blocks, std::string_view remove_warn,
                                std::string_view delete_warn) {
  // No block reached a worker, so no Master call is made.
  if (blocks.empty()) co_return;
  auto removed = co_await master->remove_blocks(std::move(blocks));
  if (removed) co_return;
  ZMX_WARN(T, remove_warn, {"path", path}, {"error", removed.error()});
  // Fallback: removes the file itself, non-recursively, with `unchecked` set and `zembrix_only`
  // cleared.
  auto deleted = co_await master->delete_with_options(
      path, client::master::DeleteOptions{.recursive = false, .unchecked = true, .zembrix_only = false});
  if (!deleted) ZMX_WARN(T, delete_warn, {"path", path}, {"error", deleted.error()});
}

}  // namespace

// Keeps the file id's bits above the low 24 and puts the block index in those 24 bits; an absent
// id counts as 0. Example: file id 0x12345678 and index 3 give 0x12345678 & ~0xFFFFFF =
// 0x12000000, then | 3 = 0x12000003. Only the low 24 bits of the index are kept, and index 0 gives
// low bits of 0, which `open_block_replicas` reads as the first block.
int64_t block_id_for(std::optional<int64_t> file_id, std::size_t index) {
  constexpr int64_t kLow = (int64_t{1} << 24) - 1;
  return (file_id.value_or(0) & ~kLow) | (static_cast<int64_t>(index) & kLow);
}

// Decides whether a failed cache write lets the file go on UFS-only. Example: UFS write on, a
// block already opened and an error of another kind pass the first three checks, so `block_opened`
// returns true. The same error before any block, with `ufs_write` off and `async_through` on,
// depends only on `ignore_unknown_status`. ResourceExhausted, which `open_block_replicas` returns
// when too few replicas open, never degrades.
bool degrade_after_cache_failure(const SdkError& error, bool ufs_write, bool async_through, bool block_opened,
                                 bool ignore_unknown_status) {
  const auto kind = error.kind();
  if (kind == SdkError::Kind::InvalidArgument || kind == SdkError::Kind::ResourceExhausted) return false;
  if (!ufs_write && !async_through) return false;
  if (is_auth_kind(error)) return false;
  // A block already opened: a UFS stream that took every byte (CacheThrough) can carry the rest;
  // an AsyncThrough file has no UFS copy of the bytes already cached.
  if (block_opened) return ufs_write;
  return ignore_unknown_status;
}

// Keeps the workers that allow writes, report a capacity of at least 1 and still have room after a
// reserve. It computes usable = ceil((1 - reserve) * capacity) and free = usable - persisted use
// (0 when unset), and keeps a worker when free >= min_remain_bytes and free/usable is not below
// min_remain_ratio. Example: capacity 1000, reserve 0.5 and 300 used give usable 500, free 200 and
// ratio 0.4, so minimums of 100 and 0.3 keep the worker.
block::WorkerList eligible_write_workers(const block::WorkerList& workers, int64_t min_remain_bytes,
                                         float min_remain_ratio, double reserve) {
  // A reserve outside [0, 1) falls back to 0.1, and so does NaN, since every comparison with it is
  // false.
  if (!(reserve >= 0.0 && reserve < 1.0)) reserve = 0.1;
  block::WorkerList out;
  for (const auto& w : workers) {
    if (w.forbid_write()) continue;
    if (!w.has_capacity_bytes() || w.capacity_bytes() < 1) continue;
    auto usable = static_cast<int64_t>(std::ceil((1.0 - reserve) * static_cast<double>(w.capacity_bytes())));
    if (usable < 1) continue;
    int64_t free = usable - (w.has_persist_used_bytes() ? w.persist_used_bytes() : 0);
    float ratio = static_cast<float>(free) / static_cast<float>(usable);
    if (free >= min_remain_bytes && !(ratio < min_remain_ratio)) out.push_back(w);
  }
  return out;
}

// Creates the file on the Master and builds a writer ready for `write`. It fills option defaults:
// the config's block size when unset or 0, mode bits 7/5/5, the config's write type when none is
// given, and recursive creation. The write type then sets the cache and UFS flags,
// `async_through_` (type 5) and, for either UFS case, command options taken from the returned file
// info. `operation_id_` is drawn once here and sent with the later completion.
rt::Task<Result<std::unique_ptr<ZembrixFileWriter>>> ZembrixFileWriter::create(
    std::shared_ptr<context::FileSystemContext> context, std::string path,
    std::optional<CreateFilePOptions> options) {
  std::unique_ptr<ZembrixFileWriter> w(new ZembrixFileWriter());
  w->config_ = *context->config;
  w->master_ = context->master_pool->pick();
  CreateFilePOptions opts = options.value_or(CreateFilePOptions{});
  if (!opts.has_block_size_bytes() || opts.block_size_bytes() == 0)
    opts.set_block_size_bytes(static_cast<int64_t>(w->config_.block_size));
  if (!opts.has_mode()) {
    opts.mutable_mode()->set_owner_bits(7);
    opts.mutable_mode()->set_group_bits(5);
    opts.mutable_mode()->set_other_bits(5);
  }
  // With neither the options nor the config naming a write type, `write_type` stays absent and the
  // file is written cache-only.
  if (!opts.has_write_type() && w->config_.write_type) opts.set_write_type(*w->config_.write_type);
  if (!opts.has_recursive()) opts.set_recursive(true);
  std::optional<int32_t> write_type;
  if (opts.has_write_type()) write_type = opts.write_type();

  Result<FileInfo> info;
  {
    // Whatever becomes of the call, the Master may have created the file: an error may follow a
    // creation whose answer was lost, and a drop may come after the request reached it.
    InvalidationGuard created([&context, &path, &opts] {
      invalidate_after_create(context->metadata_cache.get(), path, opts.recursive());
    });
    info = co_await w->master_->create_file(path, opts);
  }
  // A failed creation returns before any writer state is set; the guard has already invalidated
  // the path.
  if (!info) co_return std::unexpected(info.error());
  ZMX_DEBUG(T, "file created on Master (via context)", {"path", path}, {"file_id", info->file_id()});

  auto [cache, ufs] = cache_ufs_flags(write_type);
  w->cache_write_ = cache;
  w->ufs_write_ = ufs;
  w->async_through_ = write_type == 5;
  if (ufs || w->async_through_) {
    block_pb::WriteCommandOptions u;
    if (info->has_mount_id()) u.set_mount_id(info->mount_id());
    if (info->has_ufs_path()) u.set_ufs_path(info->ufs_path());
    if (info->has_owner()) u.set_owner(info->owner());
    if (info->has_group()) u.set_group(info->group());
    if (info->has_mode()) u.set_mode(info->mode());
    w->ufs_options_ = std::move(u);
  }
  w->operation_id_ = Uuid::random_v4();
  w->file_info_ = std::move(*info);
  w->path_ = path;
  w->worker_pool_ = context->worker_pool;
  w->context_ = context;
  // The active flags start as the requested modes. Only a degrade in `write_unguarded` changes
  // them, turning the cache off and UFS on.
  w->cache_active_ = w->cache_write_;
  w->ufs_active_ = w->ufs_write_;

  // Only a UFS-writing file opens its stream here, so a bad worker shows up before any byte is
  // sent. A file that turns to UFS only after a degrade opens the stream lazily in `ufs_path`.
  if (w->ufs_write_) {
    auto opened = w->refresh_workers();
    if (opened) opened = co_await w->open_ufs_stream();
    if (!opened) {
      ZMX_WARN(
          T, "failed to open the UFS stream during create; the INCOMPLETE inode is left for a retry to reuse",
          {"path", path}, {"error", opened.error()});
      // With `cancelled_` set and no `cache_failure_`, the destructor returns at once, so nothing
      // is removed on the Master.
      w->cancelled_.store(true);
      co_return std::unexpected(opened.error());
    }
  }
  co_return w;
}

// Creates the file, writes it once, closes it and returns the byte count it was given. A failed
// write returns without close or cancel, leaving the cleanup to the writer's destructor.
rt::Task<Result<uint64_t>> ZembrixFileWriter::write_file(std::shared_ptr<context::FileSystemContext> context,
                                                         std::string path, Bytes data,
                                                         std::optional<CreateFilePOptions> options) {
  auto w = co_await create(std::move(context), std::move(path), std::move(options));
  if (!w) co_return std::unexpected(w.error());
  if (auto r = co_await (*w)->write(data); !r) co_return std::unexpected(r.error());
  if (auto r = co_await (*w)->close(); !r) co_return std::unexpected(r.error());
  co_return data.size();
}

// Takes a router snapshot only when the current one is marked stale. With no workers it fails and
// leaves the mark set, so the next call tries again. Without a context it returns success and
// leaves the snapshot as it is.
Result<void> ZembrixFileWriter::refresh_workers() {
  if (!workers_stale_ || !context_) return {};
  if (context_->router->worker_count() == 0)
    return std::unexpected(SdkError::no_worker_available("no workers available for writing"));
  snapshot_.emplace(context_->router->snapshot());
  workers_stale_ = false;
  return {};
}

// Splits "host:port" at the first colon: "worker-a:29999" gives host "worker-a" and port 29999.
// With no colon, or a port `std::stoi` rejects, only the host is set. The pooled client is dropped
// even when there is no snapshot.
void ZembrixFileWriter::mark_failed(const std::string& address) {
  if (snapshot_) {
    block_pb::WorkerNetAddress a;
    auto colon = address.find(':');
    a.set_host(address.substr(0, colon));
    if (colon != std::string::npos) {
      try {
        a.set_rpc_port(std::stoi(address.substr(colon + 1)));
      } catch (...) {
      }
    }
    snapshot_->failed().mark_failed(a);
  }
  worker_pool_->invalidate(address);
}

// Opens the single UFS stream on a random worker from the snapshot, using the UFS-file kind, the
// options from `create` and the int64 maximum as the length bound. If connecting or opening fails,
// the worker is marked failed and its pooled client dropped, so the next pick can land elsewhere.
// On success `ufs_worker_` keeps the address, and `ufs_path` marks it failed if the stream later
// breaks.
rt::Task<Result<void>> ZembrixFileWriter::open_ufs_stream() {
  if (!snapshot_) co_return std::unexpected(SdkError::no_worker_available("no workers registered"));
  auto worker = snapshot_->select_random_worker();
  if (!worker) co_return std::unexpected(worker.error());
  if (!worker->has_address())
    co_return std::unexpected(SdkError::internal("ufs-stream worker has no address"));
  std::string address = client::worker::worker_address(worker->address());
  ZMX_DEBUG(T, "opening UFS stream for CACHE_THROUGH/THROUGH", {"worker", address}, {"path", path_});
  auto client = co_await worker_pool_->get_or_create(address);
  if (!client) {
    snapshot_->failed().mark_failed(worker->address());
    worker_pool_->invalidate(address);
    co_return std::unexpected(client.error());
  }
  auto stream = co_await GrpcBlockWriter::open(*client, ufs_options_, kUfsFileRequest, false, -1,
                                               std::numeric_limits<int64_t>::max());
  if (!stream) {
    snapshot_->failed().mark_failed(worker->address());
    worker_pool_->invalidate(address);
    co_return std::unexpected(stream.error());
  }
  ufs_stream_.emplace(std::move(*stream));
  ufs_worker_ = address;
  co_return Result<void>{};
}

// Uses the Master's block size when positive, otherwise the configured one; every cache block
// opened gets this length.
int64_t ZembrixFileWriter::block_size() const {
  return file_info_.has_block_size_bytes() && file_info_.block_size_bytes() > 0
             ? file_info_.block_size_bytes()
             : static_cast<int64_t>(config_.block_size);
}

// Checks run in order: a closed or cancelled writer, a lost UFS stream, then an interrupted
// earlier write. Each is sticky and fails every later call. Only after them is an empty buffer
// accepted without touching any state.
rt::Task<Result<void>> ZembrixFileWriter::write(Bytes data) {
  if (cancelled_.load() || closed_.load())
    co_return std::unexpected(SdkError::block_io("cannot write to a completed or cancelled file"));
  if (ufs_failure_) co_return std::unexpected(*ufs_failure_);
  if (write_interrupted_) co_return std::unexpected(interrupted_write_error());
  if (data.size() == 0) co_return Result<void>{};
  // Cleared on every return; a write abandoned at a suspension point (its task cancelled) leaves
  // it set, since part of its data may already sit in the cache or the UFS stream.
  write_interrupted_ = true;
  auto result = co_await write_unguarded(std::move(data));
  write_interrupted_ = false;
  co_return result;
}

SdkError ZembrixFileWriter::interrupted_write_error() {
  return SdkError::block_io("an earlier write was interrupted; the file is incomplete");
}

// Sends the same bytes to the cache first and then to UFS. `bytes_written_` grows only when the
// call succeeds, so a failed call adds nothing to the length later sent for completion.
rt::Task<Result<void>> ZembrixFileWriter::write_unguarded(Bytes data) {
  if (auto r = refresh_workers(); !r) co_return r;
  if (cache_active_) {
    auto cached = co_await cache_path(data);
    if (!cached) {
      const SdkError& e = cached.error();
      ZMX_WARN(T, "failed to write into the Zembrix cache", {"path", path_}, {"error", e},
               {"block_opened", block_opened_});
      const bool degrade = degrade_after_cache_failure(e, ufs_write_, async_through_, block_opened_,
                                                       config_.ignore_block_stream_unknown_status);
      // The half-written block is never reused: its replicas are cancelled and, unless the error
      // is an auth one, their workers are marked failed and their pooled clients dropped.
      if (current_block_) {
        CurrentBlock block = std::move(*current_block_);
        current_block_.reset();
        if (!is_auth_kind(e))
          for (const auto& r : block.replicas) {
            if (snapshot_) snapshot_->failed().mark_failed(r.worker);
            worker_pool_->invalidate(r.address);
          }
        cancel_replicas(std::move(block));
      }
      // After `cache_failure_` is set, a later close, cancel or destructor removes the recorded
      // blocks, and a close reports this error.
      if (!degrade) {
        cancelled_.store(true);
        cache_failure_ = e;
        co_return std::unexpected(e);
      }
      ZMX_WARN(T, "degrading to a UFS-only write for the rest of this file", {"path", path_});
      MetricsRegistry::counter("Client.WriteDegradedToUfs").add(1);
      // From here on every write skips the cache. This call's bytes go to `ufs_path` with
      // `data_cached` false, since the cache did not take them.
      cache_active_ = false;
      ufs_active_ = true;
    }
  }
  if (ufs_active_) {
    if (auto r = co_await ufs_path(data, cache_active_); !r) co_return r;
  }
  bytes_written_ += data.size();
  co_return Result<void>{};
}

// Cuts `data` at block boundaries. Example: with 64 MiB blocks, 60 MiB already written and a 10
// MiB call, 4 MiB go to the current block, which is then closed with a flush; the next block is
// opened and takes the other 6 MiB. The local-bytes metric counts the whole call up front, even
// when it later fails.
rt::Task<Result<void>> ZembrixFileWriter::cache_path(const Bytes& data) {
  MetricsRegistry::counter("Client.BytesWrittenLocal").add(data.size());
  std::size_t at = 0;
  while (at < data.size()) {
    if (!current_block_ || current_block_->written == current_block_->length) {
      if (current_block_) {
        auto closed = co_await close_current_block(true);
        if (!closed) co_return std::unexpected(closed.error());
      }
      if (auto r = co_await open_next_block(); !r) co_return r;
      // Read by `degrade_after_cache_failure`: once a block has been opened, a degrade needs a UFS
      // stream that already holds every byte.
      block_opened_ = true;
    }
    auto piece = static_cast<std::size_t>(std::min<int64_t>(
        static_cast<int64_t>(data.size() - at), current_block_->length - current_block_->written));
    current_block_->written += static_cast<int64_t>(piece);
    if (auto r = co_await send_chunks(data.slice(at, piece)); !r) co_return r;
    at += piece;
  }
  co_return Result<void>{};
}

// The block index is the number of recorded blocks. The replica count is the replication number,
// at least 1; for async files it is raised to the durable number, and the minimum becomes the
// durable minimum. Example: replication 1, durable 3 and durable minimum 2 want 3 replicas and
// accept 2. Attempts cover at least the replica count, and a failed hash pick is retried once over
// all workers.
rt::Task<Result<void>> ZembrixFileWriter::open_next_block() {
  std::optional<int64_t> file_id;
  if (file_info_.has_file_id()) file_id = file_info_.file_id();
  int64_t block_id = block_id_for(file_id, committed_blocks_.size());
  std::size_t replicas = static_cast<std::size_t>(std::max(config_.file_replication_number, 1));
  std::size_t min_needed = replicas;
  if (async_through_) {
    auto durable = static_cast<std::size_t>(std::max(config_.file_replication_durable, 1));
    replicas = std::max(durable, replicas);
    min_needed = static_cast<std::size_t>(std::max(config_.file_replication_durable_min, 1));
    if (replicas < min_needed)
      co_return std::unexpected(
          SdkError::invalid_argument("min durable replicas can not be satisfied in ASYNC_THROUGH scenario"));
  }
  std::size_t attempts =
      std::max(static_cast<std::size_t>(std::max(config_.file_write_max_node_retry, 1)), replicas);
  auto block = co_await open_block_replicas(block_id, block_size(), replicas, min_needed, attempts, false);
  if (!block) {
    ZMX_WARN(T, "failed to open block with hash-picked workers, retrying with all workers",
             {"block_id", block_id}, {"error", block.error()});
    block = co_await open_block_replicas(block_id, block_size(), replicas, min_needed, attempts, true);
    if (!block) co_return std::unexpected(block.error());
  }
  current_block_.emplace(std::move(*block));
  co_return Result<void>{};
}

// Expects `snapshot_` to be set. Candidates come from a hash pick of `attempts` workers or from
// every worker, then lose those marked failed, after expired marks are purged. Writers open in
// candidate order until `target` are open, and each worker that fails is marked. Too few open:
// with none, the last open error is returned; otherwise ResourceExhausted is. Non-async files need
// all of `target`, which shrinks to the candidate count: 3 wanted with 2 candidates gives 2.
rt::Task<Result<CurrentBlock>> ZembrixFileWriter::open_block_replicas(int64_t block_id, int64_t length,
                                                                      std::size_t replicas,
                                                                      std::size_t min_needed,
                                                                      std::size_t attempts,
                                                                      bool all_workers) {
  block::WorkerList candidates;
  if (all_workers) {
    candidates = snapshot_->workers();
  } else {
    auto selected = snapshot_->select_workers(block_id, attempts);
    if (!selected) co_return std::unexpected(selected.error());
    candidates = std::move(*selected);
  }
  snapshot_->failed().purge_expired();
  candidates = snapshot_->failed().skip_failed(candidates);
  if (async_through_) {
    std::erase_if(candidates, [](const block::WorkerInfo& w) { return w.forbid_write(); });
    auto filtered =
        eligible_write_workers(candidates, static_cast<int64_t>(config_.block_worker_min_remain_bytes),
                               config_.block_worker_min_remain_ratio, config_.worker_read_cache_min_ratio);
    bool first_block = (block_id & ((int64_t{1} << 24) - 1)) == 0;
    // The capacity filter always applies to the first block. Later blocks get it only when it
    // still leaves `min_needed` workers; otherwise they keep the unfiltered list.
    if (first_block || filtered.size() >= min_needed) candidates = std::move(filtered);
  }
  if (candidates.empty()) {
    ZMX_DEBUG(
        T, "no available Zembrix worker after filtering; clearing failed-worker set so the retry can re-pick",
        {"block_id", block_id});
    // Clearing the failed set lets the all-workers retry in `open_next_block` pick the workers
    // this call skipped.
    snapshot_->failed().clear();
    co_return std::unexpected(
        SdkError::no_worker_available(fmt::format("no available Zembrix worker for block_id={}", block_id)));
  }
  std::size_t target = std::min(replicas, candidates.size());
  std::size_t needed = async_through_ ? min_needed : target;
  CurrentBlock block;
  block.block_id = block_id;
  block.length = length;
  block.min_needed = needed;
  block.pending.reserve(config_.chunk_size);
  std::optional<SdkError> last_error;
  for (const auto& candidate : candidates) {
    if (block.replicas.size() >= target) break;
    Result<GrpcBlockWriter> opened = std::unexpected(SdkError::internal("worker has no address"));
    std::string address;
    if (candidate.has_address()) {
      address = client::worker::worker_address(candidate.address());
      auto client = co_await worker_pool_->get_or_create(address);
      if (client)
        opened = co_await GrpcBlockWriter::open(*client, std::nullopt, kCacheBlockRequest, async_through_,
                                                block_id, length);
      else
        opened = std::unexpected(client.error());
    }
    if (opened) {
      block.replicas.push_back(ReplicaWriter{address, candidate.address(), std::move(*opened),
                                             candidate.has_id() ? candidate.id() : 0});
      continue;
    }
    ZMX_WARN(T, "meet block worker exception while opening replica", {"block_id", block_id},
             {"error", opened.error()});
    if (candidate.has_address()) {
      snapshot_->failed().mark_failed(candidate.address());
      worker_pool_->invalidate(address);
    }
    last_error = opened.error();
  }
  if (block.replicas.size() < needed) {
    const std::size_t open = block.replicas.size();
    cancel_replicas(std::move(block));
    if (open == 0 && last_error) co_return std::unexpected(*last_error);
    co_return std::unexpected(SdkError::resource_exhausted(
        fmt::format("Not enough workers for replications of block {}, {} workers selected but {} required",
                    block_id, open, needed)));
  }
  // Parallel writes are used only for async blocks with more than one replica; every other block
  // writes its replicas one at a time.
  block.parallel = async_through_ && block.replicas.size() > 1;
  ZMX_DEBUG(T, "opened cache block replica writers", {"block_id", block_id},
            {"replicas", block.replicas.size()}, {"min_needed", needed}, {"parallel", block.parallel});
  co_return block;
}

// Whole chunks go out as slices of the caller's buffer, without a copy; only a piece shorter
// than a chunk waits in `pending` (copied) until the next call or the block's close fills it.
rt::Task<Result<void>> ZembrixFileWriter::send_chunks(Bytes piece) {
  auto& block = *current_block_;
  const std::size_t chunk = config_.chunk_size;
  std::size_t at = 0;
  while (at < piece.size()) {
    // Example with 1 MiB chunks: an empty `pending` and a 2.5 MiB piece send two direct chunks and
    // keep 0.5 MiB. A following 0.7 MiB piece tops `pending` up with 0.5 MiB, sends it and keeps
    // the remaining 0.2 MiB.
    if (block.pending.empty() && piece.size() - at >= chunk) {
      if (auto r = co_await write_replicas(block, piece.slice(at, chunk)); !r) co_return r;
      at += chunk;
      continue;
    }
    std::size_t take = std::min(piece.size() - at, chunk - block.pending.size());
    block.pending.append(piece.view().substr(at, take));
    at += take;
    if (block.pending.size() == chunk) {
      std::string full;
      full.reserve(chunk);
      // The swap hands `pending` a fresh buffer with room for a chunk and sends the full one.
      std::swap(full, block.pending);
      if (auto r = co_await write_replicas(block, Bytes::from_string(std::move(full))); !r) co_return r;
    }
  }
  co_return Result<void>{};
}

namespace {

// One replica's share of a parallel chunk write or flush (`chunk` absent). Owns its replica while
// it runs and hands it back on success; a failure cancels the replica's stream. Owned by the
// JoinSet of `write_replicas_parallel`; an abort drops the replica, which aborts its stream.
rt::Task<Result<ReplicaWriter>> replica_write_task(ReplicaWriter replica, std::optional<Bytes> chunk) {
  if (chunk) {
    auto r = co_await replica.writer.write(*chunk);
    if (!r) {
      replica.writer.cancel();
      co_return std::unexpected(r.error());
    }
  } else {
    auto r = co_await replica.writer.flush();
    if (!r) {
      replica.writer.cancel();
      co_return std::unexpected(r.error());
    }
  }
  co_return std::move(replica);
}

}  // namespace

// Sends one chunk (or a flush, `chunk` absent) to every replica at once. The block goes on with
// the replicas that succeeded as long as at least `min_needed` did.
rt::Task<Result<void>> ZembrixFileWriter::write_replicas_parallel(CurrentBlock& block,
                                                                  std::optional<Bytes> chunk) {
  // Each replica is moved into its own task, and only the successes are moved back, in completion
  // order. So `block.replicas` can be reordered, and it shrinks by one for each failure.
  const std::size_t count = block.replicas.size();
  if (count < block.min_needed)
    co_return std::unexpected(SdkError::resource_exhausted(fmt::format(
        "Failed to write enough replicas. dataWriters size: {}, Required: {}", count, block.min_needed)));
  rt::JoinSet<Result<ReplicaWriter>> tasks;
  for (auto& replica : block.replicas) tasks.spawn(replica_write_task(std::move(replica), chunk));
  block.replicas.clear();
  std::size_t failures = 0;
  while (auto joined = co_await tasks.join_next()) {
    if (joined->has_value() && (*joined)->has_value()) {
      block.replicas.push_back(std::move(***joined));
      continue;
    }
    if (joined->has_value()) ZMX_WARN(T, "DataWriter write failed", {"error", (*joined)->error()});
    // Once failures exceed count - min_needed the block cannot reach its minimum, so the remaining
    // tasks are aborted. Example: with 3 replicas and a minimum of 2, the second failure (2 > 1)
    // aborts the rest. A joined entry whose outer result holds no value counts as a failure
    // without a log.
    if (++failures > count - block.min_needed) tasks.abort_all();
  }
  if (block.replicas.size() < block.min_needed)
    co_return std::unexpected(SdkError::resource_exhausted(
        fmt::format("Failed to write enough replicas. Success: {}, Required: {} (block_id={})",
                    block.replicas.size(), block.min_needed, block.block_id)));
  co_return Result<void>{};
}

// Sends one chunk to every replica, one after the other; the first failure fails the block.
rt::Task<Result<void>> ZembrixFileWriter::write_replicas(CurrentBlock& block, Bytes chunk) {
  // The list is empty once a serial failure has cleared it through `cancel_block`.
  if (block.replicas.empty())
    co_return std::unexpected(
        SdkError::block_io(fmt::format("no replica writers left for block_id={}", block.block_id)));
  if (block.parallel && block.replicas.size() > 1)
    co_return co_await write_replicas_parallel(block, std::move(chunk));
  for (auto& replica : block.replicas) {
    if (auto r = co_await replica.writer.write(chunk); !r) {
      // A replica that missed a chunk cannot go on, and the others are useless without it.
      cancel_block(block);
      co_return r;
    }
  }
  co_return Result<void>{};
}

// Takes the block by value, so the caller's block is consumed; its streams are cancelled and it is
// dropped on return.
void ZembrixFileWriter::cancel_replicas(CurrentBlock block) {
  for (auto& r : block.replicas) r.writer.cancel();
}

// Ends the current block and returns its commit record, or none when nothing was written or no
// replica is left. `flush` true is a mid-file switch from `cache_path`; false is the last block at
// `close`. Leftover `pending` bytes go out before the flush. Any failure before the replica closes
// cancels the block and keeps its id out of `committed_blocks_`.
rt::Task<Result<std::optional<BlockCommitRecord>>> ZembrixFileWriter::close_current_block(bool flush) {
  if (!current_block_) co_return std::optional<BlockCommitRecord>{};
  CurrentBlock block = std::move(*current_block_);
  current_block_.reset();
  if (block.written == 0) {
    cancel_replicas(std::move(block));
    co_return std::optional<BlockCommitRecord>{};
  }
  if (!block.pending.empty()) {
    std::string rest;
    std::swap(rest, block.pending);
    if (auto r = co_await write_replicas(block, Bytes::from_string(std::move(rest))); !r) {
      cancel_replicas(std::move(block));
      co_return std::unexpected(r.error());
    }
  }
  if (flush) {
    Result<void> flushed;
    if (block.parallel && block.replicas.size() > 1) {
      flushed = co_await write_replicas_parallel(block, std::nullopt);
    } else {
      for (auto& r : block.replicas) {
        auto f = co_await r.writer.flush();
        if (!f) {
          flushed = std::unexpected(f.error());
          break;
        }
      }
    }
    if (!flushed) {
      ZMX_WARN(T, "flush failed during close_current_block; cancelling replica streams",
               {"block_id", block.block_id}, {"error", flushed.error()});
      cancel_replicas(std::move(block));
      co_return std::unexpected(flushed.error());
    }
    ZMX_DEBUG(T, "cache block flushed (mid-file switch)", {"block_id", block.block_id},
              {"bytes_written", block.written}, {"replicas", block.replicas.size()});
  } else {
    ZMX_DEBUG(T, "cache last-block close without flush:true (the close itself finalises the block)",
              {"block_id", block.block_id}, {"bytes_written", block.written},
              {"replicas", block.replicas.size()});
  }
  std::optional<BlockCommitRecord> record;
  if (!block.replicas.empty()) {
    record.emplace();
    record->set_block_id(block.block_id);
    // The offset assumes every earlier block was full: with 64 MiB blocks and 2 recorded, it is
    // 128 MiB.
    record->set_offset(block.length * static_cast<int64_t>(committed_blocks_.size()));
    record->set_length(block.written);
    for (const auto& r : block.replicas) record->add_replicas(r.worker_id);
  }
  std::optional<SdkError> first_failure;
  // Every replica is closed even after a failure; the first error is the one returned.
  for (auto& r : block.replicas) {
    auto c = co_await r.writer.close();
    if (!c && !first_failure) first_failure = c.error();
  }
  if (first_failure) {
    ZMX_WARN(T,
             "close failed during close_current_block; recording block_id for cancel-cleanup remove_blocks",
             {"block_id", block.block_id}, {"error", *first_failure});
    // A failed close still records the id, so the cancel cleanup removes whatever reached the
    // workers.
    committed_blocks_.push_back(block.block_id);
    co_return std::unexpected(*first_failure);
  }
  // Only async mid-file blocks are committed here. The last async block's record goes into the
  // completion's locations instead, and `cache_path` ignores the record.
  if (flush && async_through_ && record) {
    std::optional<int64_t> file_id;
    if (file_info_.has_file_id()) file_id = file_info_.file_id();
    std::vector<BlockCommitRecord> records{*record};
    // Recorded first: the block is on its Workers whatever becomes of the call, and a cleanup
    // must cover it even when the write is abandoned while the call is under way.
    committed_blocks_.push_back(block.block_id);
    auto committed = co_await master_->commit_location(file_id, path_, block.block_id, std::move(records));
    if (!committed) {
      ZMX_WARN(T, "commitLocation failed after block close", {"block_id", block.block_id},
               {"error", committed.error()});
      co_return std::unexpected(committed.error());
    }
    co_return record;
  }
  committed_blocks_.push_back(block.block_id);
  co_return record;
}

// `data_cached`: the cache path of this call already took `data`, so the call cannot be repeated
// without writing its bytes twice.
rt::Task<Result<void>> ZembrixFileWriter::ufs_path(const Bytes& data, bool data_cached) {
  if (!ufs_stream_) {
    if (auto r = co_await open_ufs_stream(); !r) co_return r;
  }
  const std::size_t chunk = config_.chunk_size;
  // Sent in pieces of `chunk_size`; the last piece may be shorter.
  for (std::size_t off = 0; off < data.size(); off += chunk) {
    auto r = co_await ufs_stream_->write(Bytes::copy_of(data.view().substr(off, chunk)));
    if (!r) {
      ZMX_WARN(T, "failed to write to UFS stream", {"path", path_}, {"error", r.error()});
      ufs_stream_->cancel();
      ufs_stream_.reset();
      if (ufs_worker_) mark_failed(*ufs_worker_);
      ufs_worker_.reset();
      // Bytes handed to the lost stream cannot be resent, and a stream opened elsewhere would
      // start the UFS file afresh: once anything of the file was accepted, it can no longer be
      // completed. Only a stream that failed before taking anything leaves the writer open.
      if (ufs_handed_ || off > 0 || bytes_written_ > 0 || data_cached) ufs_failure_ = r.error();
      co_return r;
    }
    // From the first chunk the stream takes, any stream failure ends the writer.
    ufs_handed_ = true;
  }
  MetricsRegistry::counter("Client.BytesWrittenUfs").add(data.size());
  co_return Result<void>{};
}

// Only the first call runs `close_first`. `closed_` is set before it starts, so writes and cancel
// are refused from then on.
rt::Task<Result<void>> ZembrixFileWriter::close() {
  bool expected = false;
  if (!closed_.compare_exchange_strong(expected, true)) {
    ZMX_WARN(T, "close() called on already-completed file", {"path", path_});
    // A file that the first close did not complete is never reported as complete: a close
    // abandoned midway (its task cancelled) or a failed one is answered with that again.
    if (!close_finished_)
      co_return std::unexpected(
          SdkError::block_io("an earlier close was interrupted; the file may be incomplete"));
    if (close_failure_) co_return std::unexpected(*close_failure_);
    co_return Result<void>{};
  }
  auto result = co_await close_first();
  if (!result) close_failure_ = result.error();
  // Set only once `close_first` returns, so a close abandoned at a suspension point leaves it
  // false.
  close_finished_ = true;
  co_return result;
}

// Steps in order: give up on an interrupted write, a cache failure or a UFS failure; flush and
// close the UFS stream; close the last cache block without a flush; complete the file on the
// Master. Each failure before the completion runs `cleanup_after_cancel`.
rt::Task<Result<void>> ZembrixFileWriter::close_first() {
  if (write_interrupted_ && !cancelled_.load()) {
    // Part of an abandoned write may sit in the cache or the UFS stream: the file cannot be
    // completed with a gap, so it is abandoned as after a failure.
    co_await cleanup_after_cancel();
    invalidate(context_, path_);
    co_return std::unexpected(interrupted_write_error());
  }
  if (cancelled_.load()) {
    // A cache failure decided as fail: the file cannot be completed, so the close reports it and
    // removes what was written instead of passing the abandoned file off as a success.
    if (auto failure = std::exchange(cache_failure_, std::nullopt)) {
      co_await cleanup_after_cancel();
      invalidate(context_, path_);
      co_return std::unexpected(*failure);
    }
    // Cancelled by `cancel`, which already ran the cleanup: nothing is left to do and the close
    // returns success.
    co_return Result<void>{};
  }
  if (ufs_failure_) {
    co_await cleanup_after_cancel();
    co_return std::unexpected(*ufs_failure_);
  }
  // The UFS stream is finished before the last cache block closes, so `ufs_closed_` is known when
  // the completion options are built.
  if (ufs_stream_) {
    auto flushed = co_await ufs_stream_->flush();
    if (!flushed) {
      ZMX_WARN(T, "failed to flush UFS stream during close, cancelling", {"path", path_},
               {"error", flushed.error()});
      ufs_stream_->cancel();
      ufs_stream_.reset();
      co_await cleanup_after_cancel();
      co_return std::unexpected(flushed.error());
    }
    auto closed = co_await ufs_stream_->close();
    ufs_stream_.reset();
    if (!closed) {
      ZMX_WARN(T, "failed to close UFS stream during close, cancelling", {"path", path_},
               {"error", closed.error()});
      co_await cleanup_after_cancel();
      co_return std::unexpected(closed.error());
    }
    ufs_closed_.store(true);
    ufs_worker_.reset();
  }
  auto last = co_await close_current_block(false);
  if (!last) {
    ZMX_WARN(T, "failed to close current block during file close, cancelling", {"path", path_},
             {"error", last.error()});
    co_await cleanup_after_cancel();
    co_return std::unexpected(last.error());
  }
  client::master::CompleteFileOptions options;
  options.length = static_cast<int64_t>(bytes_written_);
  client::master::MasterOperationId op;
  uint64_t high = 0, low = 0;
  // The 16 id bytes are read big-endian into two words: bytes 0-7 form `high` and bytes 8-15 form
  // `low`. Bytes 01 02 03 04 05 06 07 08 give high 0x0102030405060708.
  for (int i = 0; i < 8; ++i) high = (high << 8) | operation_id_.bytes[i];
  for (int i = 8; i < 16; ++i) low = (low << 8) | operation_id_.bytes[i];
  op.set_high(static_cast<int64_t>(high));
  op.set_low(static_cast<int64_t>(low));
  options.operation_id = op;
  bool ufs_closed = ufs_closed_.load();
  // Persistence is requested only for async files without a closed UFS stream; a configured wait
  // of -1 leaves it unrequested.
  if (async_through_ && !ufs_closed && config_.file_persistence_initial_wait_time != -1) {
    client::master::PersistPOptions persist;
    persist.set_initial_wait_time(config_.file_persistence_initial_wait_time);
    options.persist_options = persist;
  }
  if (async_through_ && *last) options.locations.push_back(**last);
  if (async_through_ && ufs_closed) options.ufs_persisted = true;
  // From here on the Master may have completed the file (or, in the recovery, reloaded it) on
  // every way out, an error or a drop of this close included: the path and its parent are
  // invalidated when this frame ends. Owns copies, so it does not depend on the writer.
  InvalidationGuard completing([context = context_, path = path_] { invalidate(context, path); });
  auto completed = co_await master_->complete_file_with_options(path_, options);
  if (!completed) {
    // Recovery is tried only for a file with a UFS side whose stream closed; otherwise the
    // completion error is returned as is.
    if (!(ufs_write_ || async_through_) || !ufs_closed) co_return std::unexpected(completed.error());
    ZMX_WARN(T, "completeFile failed after UFS close succeeded; attempting UFS metadata recovery",
             {"path", path_}, {"error", completed.error()});
    // Recovery drops only the Master's record (unchecked, `zembrix_only`) and then reloads the
    // path from UFS. If either step fails, the original completion error is returned.
    auto removed = co_await master_->delete_with_options(
        path_, client::master::DeleteOptions{.recursive = false, .unchecked = true, .zembrix_only = true});
    if (!removed) {
      ZMX_WARN(T, "recovery step 1/2 (delete zembrix-only) failed — manual cleanup may be required",
               {"path", path_}, {"error", removed.error()});
      co_return std::unexpected(completed.error());
    }
    auto status = co_await master_->get_status_with_load_type(
        path_, static_cast<int32_t>(LoadMetadataType::Always), int64_t{0});
    if (!status) {
      ZMX_WARN(T,
               "recovery step 2/2 (loadMetadata ALWAYS) failed — the UFS file exists but Zembrix cannot see "
               "it yet",
               {"path", path_}, {"error", status.error()});
      co_return std::unexpected(completed.error());
    }
    ZMX_WARN(T, "completeFile failed but the file was recovered from UFS; treating the write as successful",
             {"path", path_}, {"error", completed.error()});
  }
  ZMX_INFO(T, "file write completed", {"path", path_}, {"total_bytes", bytes_written_},
           {"cache_blocks", committed_blocks_.size()}, {"ufs_stream", ufs_write_});
  co_return Result<void>{};
}

// A no-op once close has begun. The first cancel runs the cleanup. A repeat returns at once unless
// a cache failure is still pending; it then takes that failure and runs the cleanup for it.
rt::Task<void> ZembrixFileWriter::cancel() {
  if (closed_.load()) co_return;
  // A writer cancelled by a cache failure still owes its cleanup; any other cancel ran it already.
  if (cancelled_.exchange(true) && !std::exchange(cache_failure_, std::nullopt)) co_return;
  co_await cleanup_after_cancel();
  invalidate(context_, path_);
  ZMX_INFO(T, "file write cancelled", {"path", path_}, {"committed_blocks", committed_blocks_.size()});
}

// Cancels the UFS stream and the current block, then asks the Master to remove the recorded
// blocks; `committed_blocks_` itself is left unchanged.
rt::Task<void> ZembrixFileWriter::cleanup_after_cancel() {
  if (ufs_stream_) {
    ufs_stream_->cancel();
    ufs_stream_.reset();
  }
  ufs_worker_.reset();
  if (current_block_) {
    CurrentBlock block = std::move(*current_block_);
    current_block_.reset();
    cancel_replicas(std::move(block));
  }
  if (committed_blocks_.empty()) co_return;
  ZMX_DEBUG(T, "cancel: calling remove_blocks on Master", {"path", path_},
            {"block_count", committed_blocks_.size()});
  co_await remove_committed(master_, path_, committed_blocks_,
                            "remove_blocks failed, falling back to delete(unchecked=true)",
                            "fallback delete also failed — blocks may need manual cleanup");
}

// Returns at once when close has begun or a cancel left nothing owed. Otherwise it cancels the
// streams on the spot and, when a runtime is present, spawns the Master cleanup; without one, the
// recorded blocks stay in place.
ZembrixFileWriter::~ZembrixFileWriter() {
  if (closed_.load() || (cancelled_.load() && !cache_failure_)) return;
  cancelled_.store(true);
  ZMX_WARN(T, "ZembrixFileWriter dropped without close()/cancel() — performing best-effort cleanup",
           {"path", path_}, {"bytes_written", bytes_written_},
           {"committed_blocks", committed_blocks_.size()});
  if (ufs_stream_) ufs_stream_->cancel();
  if (current_block_) cancel_replicas(std::move(*current_block_));
  if (rt::Runtime::current() == nullptr) {
    ZMX_WARN(T,
             "Drop cleanup: no asio runtime available; in-flight blocks/UFS file may leak — callers should "
             "explicitly call close()/cancel() before dropping",
             {"path", path_});
    return;
  }
  if (committed_blocks_.empty()) return;
  // Detached: owns the Master client, path and ids; ends after its Master calls.
  rt::spawn(remove_committed(master_, path_, std::move(committed_blocks_),
                             "Drop cleanup: remove_blocks failed, falling back to delete(unchecked=true)",
                             "Drop cleanup: fallback delete also failed — manual cleanup may be required"));
}

}  // namespace zembrix_sdk::io
