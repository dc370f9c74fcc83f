#pragma once

// `ZembrixFileInStream`: the seekable input stream over one file, as it was when opened.
//
// - `read` hands out the next bytes through one buffered block reader at a time: at most one
//   received chunk per call and never bytes of two blocks. Bytes of a chunk that do not fit the
//   caller's buffer are parked in the carry-over (the received message pieces themselves) and
//   handed out by the next calls without any Worker call. Each byte is copied once, from the
//   received message into the caller's buffer. `read` returns 0 only at the end of the file:
//   a block stream the Worker ends early is reopened once at the position within the call, and a
//   second early end is an error.
// - `seek` keeps the open reader for a forward move of less than 8192 bytes inside the current
//   block (skipping the bytes on the open stream), and drops it otherwise.
// - `read_at` reads a range without touching the position, the carry-over or the sequential
//   reader: one positioned block read per block, one after another. A range inside one block
//   comes back as received, without a copy; a longer one is gathered into one buffer of its exact
//   size.
// - With a page cache, `read_at` (and `read` when "zembrix.user.client.cache.sequential.read.enabled"
//   is set) goes through it: the pages of the range are looked up in one batch, every page not
//   returned in full is fetched whole from the Workers, one after another, and handed back to the
//   cache (in the background when "zembrix.user.client.cache.async.write.enabled" is set, else
//   awaited). A cached page is used only when it holds every byte asked of it; a Worker that
//   delivers a page short fails the read, and nothing of that page is cached.
//
// Worker choice, per block: the block's known locations first, the hash ring otherwise, from the
// stream's own snapshot. An authentication failure while acquiring a client costs one forced
// reconnect; one while opening a reader or during a positioned read costs one reconnect of that
// client's generation and one more attempt; a failed connect marks the Worker failed in this
// stream's snapshot, drops its pooled clients and moves to one other choice. Any other failure is
// returned. After an error the stream stays usable: the position is where the last successful call
// left it, and a sequential reader that failed is dropped, so the next `read` opens a new one there.
//
// Concurrency: one operation at a time (callers serialise their calls, e.g. behind an asynchronous
// mutex); the stream takes no lock. It shares the context's Worker client pool with others.
//
// Ownership and cancellation: every operation is a task of its caller. Dropping one at a
// suspension point leaves the stream usable: the position only moves once bytes were delivered,
// and the next operation continues at the byte after the last one delivered. A cancellation can
// reach the block call of the open reader (one cancelled while opening it may still have stored
// it); `read` and `seek` never use such a reader: they drop it and `read` opens a new one at the
// position, so nothing is lost or repeated and no CANCELLED from an earlier task is returned.
// Dropping the stream drops its reader, which cancels the block call and stops its prefetch task.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "block/router.h"
#include "client/worker.h"
#include "config.h"
#include "error.h"
#include "io/bytes.h"
#include "io/file_read_internal.h"
#include "io/reader.h"
#include "rt/runtime.h"
#include "uri_status.h"

namespace zembrix_sdk::context {
class FileSystemContext;
}
namespace zembrix_sdk::pagecache {
class CacheManager;
struct FileIdentity;
}

namespace zembrix_sdk::io {

inline constexpr std::string_view kFileInStreamTarget = "zembrix_sdk::io::file_in_stream";
// A forward seek shorter than this, inside the current block, skips bytes on the open reader.
inline constexpr std::int64_t kSeekSkipWindow = 8192;

// Received bytes as the pieces they arrived in, taken from the front.
class PieceQueue {
 public:
  PieceQueue() = default;
  explicit PieceQueue(std::vector<Bytes> pieces);
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Copies up to `out.size()` bytes from the front to `out` and drops them; returns how many.
  std::size_t take(std::span<char> out);
  // Drops up to `n` bytes from the front.
  void skip(std::size_t n);

 private:
  std::vector<Bytes> pieces_;
  std::size_t next_ = 0;  // the first piece not used up
  std::size_t size_ = 0;
};

class ZembrixFileInStream {
 public:
  // What a stream reads and through what.
  struct Parts {
    std::shared_ptr<const URIStatus> status;
    block::WorkerSnapshot snapshot;
    std::shared_ptr<client::worker::WorkerClientPool> pool;
    std::shared_ptr<const ZembrixConfig> config;
    // The page cache that positioned reads (and, when configured, sequential ones) go through;
    // null for none. A file without a valid id (below 1) is never read through it: its pages
    // would share a key with other files. The caller has awaited the cache's identity check of
    // the file (as `open_with_context` does) before the first read.
    std::shared_ptr<pagecache::CacheManager> cache;
  };

  // A stream over `parts.status`. Fails with `SdkError::IsADirectory` for a directory and
  // `SdkError::Internal` for a file whose bytes have no block size to place them in.
  static Result<ZembrixFileInStream> create(Parts parts);

  // Opens `path` through the context: its status (metadata cache first), refusing a directory
  // (`SdkError::IsADirectory`, the path as message) and a file still being written
  // (`SdkError::FileIncomplete` "{path} is incomplete"), the context's current Worker snapshot,
  // block locations enriched as configured, the context's pool. No Worker is contacted for data.
  // With the context's page cache, the cache first checks the file's identity (length and
  // modification time), so pages of an earlier version of the file are never served.
  static rt::Task<Result<ZembrixFileInStream>> open_with_context(
      std::shared_ptr<context::FileSystemContext> context, std::string path);

  // Fills the start of `buffer` with the next bytes and returns how many: 0 only for an empty
  // buffer or at the end of the file. The caller keeps `buffer` alive until the task has ended or
  // been dropped.
  rt::Task<Result<std::size_t>> read(std::span<char> buffer);

  // Moves the position to `target` clamped to [0, length] and returns it. Seeking to the current
  // position keeps the parked bytes; any other target drops them.
  rt::Task<Result<std::int64_t>> seek(std::int64_t target);

  // The bytes of [offset, offset + length) that exist (cut at the end of the file); empty for a
  // length of 0 or an offset at or past the end. Negative arguments: `SdkError::InvalidArgument`.
  rt::Task<Result<Bytes>> read_at(std::int64_t offset, std::int64_t length);

  // The position of the next byte `read` returns.
  std::int64_t tell() const { return pos_ - static_cast<std::int64_t>(carry_over_.size()); }
  // The offset of the next byte the Workers deliver (the carry-over lies before it).
  std::int64_t pos() const { return pos_; }
  // Bytes received and not handed out yet.
  std::size_t carry_over_size() const { return carry_over_.size(); }
  std::int64_t length() const { return length_; }
  const URIStatus& status() const { return *status_; }
  // The block id the open sequential reader reads; -1 when none is open.
  std::int64_t current_block_id() const { return current_block_id_; }

  ZembrixFileInStream(ZembrixFileInStream&&) noexcept = default;
  ZembrixFileInStream& operator=(ZembrixFileInStream&&) noexcept = default;

 private:
  // Test peer: reaches the open reader.
  friend struct FileInStreamProbe;

  explicit ZembrixFileInStream(Parts parts);

  std::uint64_t block_index(std::int64_t offset) const;
  // The end of block `index`'s bytes in the file.
  std::int64_t block_end(std::uint64_t index) const;
  Result<std::int64_t> block_id_for_index(std::uint64_t index) const;

  // Opens the buffered reader of the rest of the block at `pos_`.
  rt::Task<Result<void>> open_reader(std::uint64_t index, std::int64_t block_id);
  void drop_reader();
  // Drops the open reader when a cancellation reached its call (see "Ownership and cancellation").
  void drop_cancelled_reader();

  rt::Task<Result<Bytes>> read_at_direct(std::int64_t start, std::int64_t end);
  // [start, end) from the page cache where its pages are cached; every missing page is fetched
  // whole from the Workers and written back. Without a cache: `read_at_direct`.
  rt::Task<Result<Bytes>> read_at_cached(std::int64_t start, std::int64_t end);
  // Copies whole cached pieces from the position on into `buffer`, stopping at the first page
  // that is not cached whole; returns the bytes copied. Moves nothing.
  rt::Task<Result<std::size_t>> read_cached_into(std::span<char> buffer);
  // The cache's page size as a file offset (at least 1). Needs the cache.
  std::int64_t cache_page_size() const;
  // The file version this stream was opened under: the only one whose pages it reads from the
  // cache or gives to it.
  pagecache::FileIdentity cache_identity() const;
  rt::Task<Result<Bytes>> positioned_read_block(std::uint64_t index, std::int64_t block_id,
                                                std::int64_t offset_in_block, std::int64_t length);
  // The Worker a client was acquired from, and whether it replaced the first choice.
  struct WorkerChoice {
    block::WorkerInfo worker;
    bool replaced = false;
  };
  rt::Task<Result<client::worker::WorkerClient>> acquire_worker(std::int64_t block_id,
                                                                WorkerChoice* choice = nullptr);
  // After the Worker `failed` could not be reached (a failed connect, or a pooled channel made
  // while it was up): passes it over for this stream's cooldown, drops its pooled clients and
  // returns a client of one other choice, recorded in `choice`; `error` when no other choice can
  // be made.
  rt::Task<Result<client::worker::WorkerClient>> replace_unreachable(std::int64_t block_id,
                                                                     block::WorkerInfo failed, SdkError error,
                                                                     WorkerChoice* choice = nullptr);
  rt::Task<Result<client::worker::WorkerClient>> reacquire_worker(std::int64_t block_id, std::uint64_t stale);
  Result<block::WorkerInfo> choose(std::int64_t block_id, std::string_view no_address);

  std::shared_ptr<const URIStatus> status_;
  block::WorkerSnapshot snapshot_;
  std::shared_ptr<client::worker::WorkerClientPool> pool_;
  std::shared_ptr<const ZembrixConfig> config_;
  std::shared_ptr<pagecache::CacheManager> cache_;
  // The page cache's key of this file: its id in decimal.
  std::shared_ptr<const std::string> file_key_;
  detail::UfsBlockSource ufs_;
  std::optional<GrpcBlockReader> reader_;
  std::int64_t current_block_id_ = -1;
  PieceQueue carry_over_;
  std::int64_t pos_ = 0;
  std::int64_t length_ = 0;
};

}  // namespace zembrix_sdk::io
