/*
 * Tests `resolve_block` against statuses built by a helper that stores one `FileBlockInfo` per
 * record, keyed by id, plus an optional fallback id list. The tests cover file-order sorting by
 * offset and length capping by file end, block size and recorded length. They also cover the
 * fallback to `block_ids` and the two ValueErrors.
 */
#include "positioned_read.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zembrix_py::positioned {
namespace {

using zembrix_sdk::FileBlockInfo;
using zembrix_sdk::URIStatus;

constexpr std::int64_t kMiB = 1 << 20;

// One block record: an empty `offset` or `length` leaves that field unset. `with_block_info =
// false` keeps only the offset, so the record is skipped for ordering but its offset can still set
// a block's start.
struct Record {
  std::int64_t id;
  std::optional<std::int64_t> offset;
  std::optional<std::int64_t> length;  // the block's own recorded length
  bool with_block_info = true;
};

// Records are keyed by id, so a repeated id keeps only the last record.
URIStatus status(std::int64_t length, std::int64_t block_size, const std::vector<Record>& records,
                 std::vector<std::int64_t> block_ids = {}) {
  URIStatus s;
  s.length = length;
  s.block_size_bytes = block_size;
  s.block_ids = std::move(block_ids);
  for (const auto& r : records) {
    FileBlockInfo info;
    if (r.offset) info.set_offset(*r.offset);
    if (r.with_block_info) {
      info.mutable_block_info()->set_block_id(r.id);
      if (r.length) info.mutable_block_info()->set_length(*r.length);
    }
    s.block_info_by_id[r.id] = info;
  }
  return s;
}

void expect_block(const URIStatus& s, std::uint64_t index, std::int64_t id, std::int64_t length) {
  auto got = resolve_block(s, index, "/f");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->block_id, id) << "index " << index;
  EXPECT_EQ(got->length, length) << "index " << index;
}

// Sorted by offset, the blocks run 9 (at 0), 3 (at 64 MiB) and 7 (at 128 MiB). The last block gets
// 130 − 128 = 2 MiB.
TEST(ResolveBlockTest, BlocksFollowTheFileOrderOfTheirRecords) {
  // Ids chosen against the offsets, so neither the id order nor the map's order can pass.
  const auto s =
      status(130 * kMiB, 64 * kMiB,
             {{.id = 7, .offset = 128 * kMiB}, {.id = 9, .offset = 0}, {.id = 3, .offset = 64 * kMiB}});
  expect_block(s, 0, 9, 64 * kMiB);
  expect_block(s, 1, 3, 64 * kMiB);
  expect_block(s, 2, 7, 2 * kMiB);  // the short last block
}

TEST(ResolveBlockTest, LengthsAreCutByTheFileEndTheBlockSizeAndTheBlocksOwnLength) {
  struct Case {
    const char* what;
    URIStatus s;
    std::uint64_t index;
    std::int64_t id;
    std::int64_t length;
  };
  // Traces: with no offset, id 8 sorts as 0 and starts at 0 × 40 = 0, giving min(100, 40) = 40.
  // When no record qualifies (no block info, and id −1), the list gives index 2 → 13, starting at
  // 80 with length 20. Record 12's offset of 90 yields 10 instead of the 40 of 1 × 40.
  const Case cases[] = {
      {"recorded length caps", status(200 * kMiB, 64 * kMiB, {{.id = 5, .offset = 0, .length = 10 * kMiB}}),
       0, 5, 10 * kMiB},
      {"recorded length 0 does not cap", status(200 * kMiB, 64 * kMiB, {{.id = 5, .offset = 0, .length = 0}}),
       0, 5, 64 * kMiB},
      {"start at the end", status(64 * kMiB, 64 * kMiB, {{.id = 5, .offset = 64 * kMiB}}), 0, 5, 0},
      {"block size 0: every block is the whole file", status(10, 0, {}, {4, 6}), 1, 6, 10},
      {"no offset sorts as 0, starts at index x size",
       status(100, 40, {{.id = 8, .offset = std::nullopt}, {.id = 2, .offset = 40}}), 0, 8, 40},
      {"ids from the list when no record qualifies",
       status(100, 40, {{.id = 8, .offset = 0, .with_block_info = false}, {.id = -1, .offset = 40}},
              {11, 12, 13}),
       2, 13, 20},
      {"a record's offset wins over index x size",
       status(100, 40, {{.id = 12, .offset = 90, .with_block_info = false}}, {11, 12}), 1, 12, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_block(c.s, c.index, c.id, c.length);
  }
}

TEST(ResolveBlockTest, RefusesAFileWithoutBlocksAndAnIndexPastTheLast) {
  auto none = resolve_block(status(0, 64 * kMiB, {}), 0, "/empty");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().builtin, PendingError::Builtin::ValueError);
  EXPECT_EQ(none.error().message, "path /empty has no blocks (empty file or directory)");

  const auto s = status(130 * kMiB, 64 * kMiB, {}, {1, 2, 3});
  auto past = resolve_block(s, 3, "/f");
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().builtin, PendingError::Builtin::ValueError);
  EXPECT_EQ(past.error().message, "block_index=3 out of range (file /f has 3 block(s))");
  // The maximum index fails the range check before the start computation, so it never reaches the
  // `kMaxI64` clamp.
  EXPECT_FALSE(resolve_block(s, UINT64_MAX, "/f"));
}

}  // namespace
}  // namespace zembrix_py::positioned
