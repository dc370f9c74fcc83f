#pragma once

// `ZembrixFileWriter`: writes one new file of the cluster as a stream. Depending on the write type
// the data goes to cache blocks on Workers (one `GrpcBlockWriter` per replica of the current
// block), to the under file system through one more `GrpcBlockWriter` on a Worker (the UFS
// stream), or both. `close` completes the file on the Master; `cancel` abandons it and removes
// the blocks already committed.
//
// Ownership: one caller uses a writer at a time; its coroutines borrow `this` and must finish
// before the writer is released. Cancelling a `write` midway leaves the file with a gap: every
// later `write` fails, and `close` fails and cleans up; `cancel` and a release clean up as usual.
// A writer released while neither closed nor cancelled spawns a detached best-effort cleanup task
// on the current runtime (it owns everything it needs and ends after its Master calls); outside a
// runtime it only logs and aborts its streams.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "block/router.h"
#include "client/master.h"
#include "client/worker.h"
#include "config.h"
#include "context.h"
#include "error.h"
#include "io/bytes.h"
#include "io/writer.h"
#include "rt/runtime.h"
#include "uuid.h"

namespace zembrix_sdk::io {

inline constexpr std::string_view kFileWriterTarget = "zembrix_sdk::io::file_writer";

using client::master::BlockCommitRecord;
using client::master::CreateFilePOptions;
using client::master::FileInfo;

// One replica of the current block.
struct ReplicaWriter {
  std::string address;
  block_pb::WorkerNetAddress worker;
  GrpcBlockWriter writer;
  int64_t worker_id = 0;
};

// The cache block being written.
struct CurrentBlock {
  std::vector<ReplicaWriter> replicas;
  std::string pending;  // accepted but not yet sent; always shorter than one chunk
  int64_t block_id = 0;
  int64_t length = 0;
  int64_t written = 0;
  std::size_t min_needed = 1;
  bool parallel = false;
};

// The Workers of `workers` that pass the free-space filter, in list order.
block::WorkerList eligible_write_workers(const block::WorkerList& workers, int64_t min_remain_bytes,
                                         float min_remain_ratio, double reserve);

// Whether a write whose cache path failed with `error` goes on as a UFS-only write (true) or
// fails the writer (false), by the write type's flags and whether a cache block was opened before.
bool degrade_after_cache_failure(const SdkError& error, bool ufs_write, bool async_through, bool block_opened,
                                 bool ignore_unknown_status);

// The id of block `index` of the file `file_id`: the file id's high part and the index.
int64_t block_id_for(std::optional<int64_t> file_id, std::size_t index);

class ZembrixFileWriter {
 public:
  // Creates `path` on the Master and, for CacheThrough and Through, opens the UFS stream. With a
  // metadata cache in `context`, CreateFile invalidates `path`, its parent and, for a recursive
  // creation, every further ancestor on every outcome: success, an error and a drop of this task
  // while the call is on its way, since the Master may have created the file in each case.
  static rt::Task<Result<std::unique_ptr<ZembrixFileWriter>>> create(
      std::shared_ptr<context::FileSystemContext> context, std::string path,
      std::optional<CreateFilePOptions> options);
  // Creates, writes and closes; returns the length of `data`.
  static rt::Task<Result<uint64_t>> write_file(std::shared_ptr<context::FileSystemContext> context,
                                               std::string path, Bytes data,
                                               std::optional<CreateFilePOptions> options);

  rt::Task<Result<void>> write(Bytes data);
  // Completes the file on the Master. Once CompleteFile is under way, the context's metadata
  // cache loses `path` and its parent on every outcome: success, an error (with or without the
  // recovery after a UFS stream) and a drop of this task, since the Master may have completed
  // the file in each case.
  rt::Task<Result<void>> close();
  // Never fails: cleanup failures are logged.
  rt::Task<void> cancel();

  ~ZembrixFileWriter();
  ZembrixFileWriter(const ZembrixFileWriter&) = delete;
  ZembrixFileWriter& operator=(const ZembrixFileWriter&) = delete;

  uint64_t bytes_written() const { return bytes_written_; }
  const std::vector<int64_t>& committed_blocks() const { return committed_blocks_; }
  const FileInfo& file_info() const { return file_info_; }
  bool cancelled() const { return cancelled_.load(); }
  bool closed() const { return closed_.load(); }

 private:
  ZembrixFileWriter() = default;

  rt::Task<Result<void>> write_unguarded(Bytes data);
  rt::Task<Result<void>> close_first();
  static SdkError interrupted_write_error();
  Result<void> refresh_workers();
  rt::Task<Result<void>> open_ufs_stream();
  rt::Task<Result<void>> cache_path(const Bytes& data);
  rt::Task<Result<void>> ufs_path(const Bytes& data, bool data_cached);
  rt::Task<Result<void>> open_next_block();
  rt::Task<Result<CurrentBlock>> open_block_replicas(int64_t block_id, int64_t length, std::size_t replicas,
                                                     std::size_t min_needed, std::size_t attempts,
                                                     bool all_workers);
  rt::Task<Result<void>> send_chunks(Bytes piece);
  rt::Task<Result<void>> write_replicas(CurrentBlock& block, Bytes chunk);
  rt::Task<Result<void>> write_replicas_parallel(CurrentBlock& block, std::optional<Bytes> chunk);
  rt::Task<Result<std::optional<BlockCommitRecord>>> close_current_block(bool flush);
  rt::Task<void> cleanup_after_cancel();
  static void cancel_replicas(CurrentBlock block);
  void mark_failed(const std::string& address);
  int64_t block_size() const;

  std::optional<block::WorkerSnapshot> snapshot_;
  FileInfo file_info_;
  std::optional<block_pb::WriteCommandOptions> ufs_options_;
  bool cache_write_ = false;
  bool ufs_write_ = false;
  bool async_through_ = false;
  ZembrixConfig config_;
  std::string path_;
  std::shared_ptr<client::master::MasterClient> master_;
  std::vector<int64_t> committed_blocks_;
  std::optional<CurrentBlock> current_block_;
  std::optional<std::string> ufs_worker_;
  std::shared_ptr<client::worker::WorkerClientPool> worker_pool_;
  std::shared_ptr<context::FileSystemContext> context_;
  uint64_t bytes_written_ = 0;
  Uuid operation_id_;
  std::optional<GrpcBlockWriter> ufs_stream_;
  bool cache_active_ = false;
  bool ufs_active_ = false;
  bool block_opened_ = false;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> ufs_closed_{false};
  bool workers_stale_ = true;
  // A `write` is under way, or was abandoned midway (its task cancelled at a suspension point):
  // its bytes may have reached the cache or the UFS stream only in part, so later writes fail and
  // `close` fails and cleans up.
  bool write_interrupted_ = false;
  // The first `close` ran to its end, and how it failed: a later `close` answers with its outcome.
  bool close_finished_ = false;
  std::optional<SdkError> close_failure_;
  // The current UFS stream accepted a chunk.
  bool ufs_handed_ = false;
  // A UFS stream failed after the file had accepted bytes: the file can no longer be completed;
  // later writes and `close` return this error, and `close` cleans up.
  std::optional<SdkError> ufs_failure_;
  // A cache failure decided as fail, whose cleanup is still due: `close` returns it and cleans
  // up, `cancel` and a release clean up.
  std::optional<SdkError> cache_failure_;
};

}  // namespace zembrix_sdk::io
