#pragma once

// `ZembrixFileReader`: reads a whole file, or one byte range of it, from the Workers into one
// immutable buffer in a single call. A reader lives for one call: it is opened from a path
// (status, Worker snapshot, location enrichment, the per-block plan), reads its segments one
// after another over one ReadBlock stream at a time, and is dropped.
//
// Worker retries, per block: an authentication failure while acquiring a pooled client costs one
// forced reconnect; one during the block read costs one reconnect of that client's generation
// and one more read; a failed connect marks the Worker failed in this reader's own snapshot and
// moves the block to one other choice. Any other failure ends the call; no partial data is ever
// returned with an error.
//
// A block stream that the Worker ends cleanly before the segment is complete is reopened once at
// the first missing byte, on the same client; a second early end fails the call.
//
// Each byte is copied once, from the received messages into the result buffer, or into the memory
// of a caller's `ReadDestination` (the `_into` reads), reserved once the exact size is known.
//
// Cancellation: the call is one task of its caller; dropping it at any suspension point drops the
// reader, its partial result and its open block stream. The pool keeps its clients.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "block/router.h"
#include "client/worker.h"
#include "config.h"
#include "error.h"
#include "io/bytes.h"
#include "io/file_read_internal.h"
#include "io/read_destination.h"
#include "io/reader.h"
#include "metadata_cache.h"
#include "rt/runtime.h"

namespace zembrix_sdk::context {
class FileSystemContext;
}

namespace zembrix_sdk::io {

inline constexpr std::string_view kFileReaderTarget = "zembrix_sdk::io::file_reader";
// The block size assumed when the Master sent none.
inline constexpr std::uint64_t kDefaultBlockSize = 64ull << 20;

// One piece of a requested range that lies inside one block.
struct BlockSegment {
  std::int64_t block_id = -1;  // -1 when the file lists no id at this index
  std::uint64_t block_index = 0;
  std::uint64_t offset_in_block = 0;
  std::uint64_t length = 0;  // at least 1
  friend bool operator==(const BlockSegment&, const BlockSegment&) = default;
};

// The pieces of [offset, offset + length) that exist in the file, in file order, none crossing
// a block boundary. Empty for an empty range, a range at or past the end, or a block size of 0.
std::vector<BlockSegment> split_range_into_block_segments(const FileInfo& status, std::uint64_t offset,
                                                          std::uint64_t length);

class ZembrixFileReader {
 public:
  // The whole file.
  static rt::Task<Result<Bytes>> read_file_with_context(std::shared_ptr<context::FileSystemContext> context,
                                                        std::string path);
  // The bytes of [offset, offset + length) that exist; shorter when the range passes the end.
  static rt::Task<Result<Bytes>> read_range_with_context(std::shared_ptr<context::FileSystemContext> context,
                                                         std::string path, std::uint64_t offset,
                                                         std::uint64_t length);

  // The same two reads, written to the memory `destination` reserves (none for an empty result):
  // the size of the result. The read holds its share of `destination` until it has ended.
  static rt::Task<Result<std::size_t>> read_file_into(std::shared_ptr<context::FileSystemContext> context,
                                                      std::string path,
                                                      std::shared_ptr<ReadDestination> destination);
  static rt::Task<Result<std::size_t>> read_range_into(std::shared_ptr<context::FileSystemContext> context,
                                                       std::string path, std::uint64_t offset,
                                                       std::uint64_t length,
                                                       std::shared_ptr<ReadDestination> destination);

  struct Range {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  static rt::Task<Result<ZembrixFileReader>> open_with_context(
      std::shared_ptr<context::FileSystemContext> context, std::string path, std::optional<Range> range);

  // Every segment, concatenated into one buffer allocated once at the exact size.
  rt::Task<Result<Bytes>> read_to_end();
  // Every segment, concatenated into the memory `destination` reserves at the exact size (nothing
  // reserved when there is nothing to read); the size.
  rt::Task<Result<std::size_t>> read_to_end_into(std::shared_ptr<ReadDestination> destination);

  const std::vector<BlockSegment>& block_segments() const { return segments_; }
  // The UFS options sent with the block at `index`; none when the file has no UFS path.
  std::optional<block_pb::OpenUfsBlockOptions> ufs_block_options_for_index(std::uint64_t index) const;

  ZembrixFileReader(ZembrixFileReader&&) noexcept = default;
  ZembrixFileReader& operator=(ZembrixFileReader&&) noexcept = default;

 private:
  ZembrixFileReader(block::WorkerSnapshot snapshot, std::shared_ptr<const FileInfo> status,
                    std::shared_ptr<client::worker::WorkerClientPool> pool,
                    std::shared_ptr<const ZembrixConfig> config, std::vector<BlockSegment> segments);

  // A client and the Worker it belongs to.
  struct Acquired {
    client::worker::WorkerClient client;
    std::string address;
    block::WorkerInfo worker;
  };

  // The block's bytes [offset_in_block, + length), written to `out`, with the Worker retries.
  rt::Task<Result<void>> read_segment(const BlockSegment& seg, std::int64_t block_id, char* out);
  // A client for the block, from Worker `first` or, when connecting to it fails, from one other
  // choice (`replaced` is then set).
  rt::Task<Result<Acquired>> acquire(const block::WorkerInfo& first, std::int64_t block_id,
                                     const block::BlockLocations& locations, bool& replaced);
  // After Worker `failed` could not be reached (`error`): passes it over for the rest of this
  // read, drops its pooled clients and returns a client of one other choice (the same Worker when
  // no other qualifies); `error` when no choice can be made.
  rt::Task<Result<Acquired>> replace(const block::WorkerInfo& failed, SdkError error, std::int64_t block_id,
                                     const block::BlockLocations& locations);
  // One block read into `out` over `client`: exactly `length` bytes or an error. `reached` is
  // set once the Worker answered the call (its stream opened).
  rt::Task<Result<void>> read_block_segment(const std::optional<block_pb::OpenUfsBlockOptions>& options,
                                            client::worker::WorkerClient client, std::int64_t block_id,
                                            std::uint64_t offset, std::uint64_t length, char* out,
                                            bool& reached);
  Result<block::WorkerInfo> choose(std::int64_t block_id, const block::BlockLocations& locations);
  std::uint64_t block_size() const;

  block::WorkerSnapshot snapshot_;
  std::shared_ptr<const FileInfo> status_;
  detail::UfsBlockSource ufs_;
  std::shared_ptr<client::worker::WorkerClientPool> pool_;
  std::shared_ptr<const ZembrixConfig> config_;
  std::vector<BlockSegment> segments_;
};

}  // namespace zembrix_sdk::io
