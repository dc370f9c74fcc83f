#pragma once

// What the one-shot reader and the input stream share: the per-block UFS options that let a
// Worker without the block read it from the under-storage, and the detail of a failed connect.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "error.h"
#include "io/reader.h"

namespace zembrix_sdk::io::detail {

// What a log line about a failed Worker connect adds to the error: a transport failure's detail
// (the Worker's address and gRPC's own code and message), which the error's text leaves out.
// Empty for other errors, whose text carries their status.
inline std::string connect_failure_detail(const SdkError& error) {
  const TransportError* transport = error.transport_error();
  return transport ? transport->detail : std::string();
}

// The UFS read concurrency every block read asks for.
inline constexpr std::int32_t kUfsReadSetting = 8;

// What the options of one file's blocks are built from.
struct UfsBlockSource {
  std::string ufs_path;  // empty: the file has no UFS copy and reads send no options
  std::optional<std::int64_t> mount_id;
  bool no_cache = false;
  // Absent when the Master sent no length: every block then claims a whole block size.
  std::optional<std::int64_t> file_length;
  std::int64_t block_size = 0;
};

// The options of block `index`: its start in the file (saturating instead of overflowing), its
// length (0 for a block size below 1 or a block at or past the end), the file's mount and length.
inline std::optional<block_pb::OpenUfsBlockOptions> ufs_block_options(const UfsBlockSource& src,
                                                                      std::uint64_t index) {
  if (src.ufs_path.empty()) return std::nullopt;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t b = src.block_size;
  std::int64_t start = 0;
  if (b > 0 &&
      __builtin_mul_overflow(static_cast<std::int64_t>(std::min<std::uint64_t>(index, kMax)), b, &start)) {
    start = kMax;
  }
  std::int64_t block_length = b;
  if (src.file_length) {
    block_length = (b < 1 || start >= *src.file_length) ? 0 : std::min(b, *src.file_length - start);
  }
  block_pb::OpenUfsBlockOptions o;
  o.set_ufs_path(src.ufs_path);
  o.set_offset_in_file(start);
  o.set_block_length(block_length);
  o.set_max_ufs_read_concurrency(kUfsReadSetting);
  if (src.mount_id) o.set_mount_id(*src.mount_id);
  o.set_no_cache(src.no_cache);
  if (src.file_length) o.set_file_length(*src.file_length);
  return o;
}

}  // namespace zembrix_sdk::io::detail
