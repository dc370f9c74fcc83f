#include "rpc/slices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zembrix_sdk::rpc {
namespace {

std::vector<grpc::Slice> split(const std::string& bytes, const std::vector<std::size_t>& sizes) {
  std::vector<grpc::Slice> out;
  std::size_t at = 0;
  for (std::size_t n : sizes) {
    out.emplace_back(bytes.substr(at, n));
    at += n;
  }
  out.emplace_back(bytes.substr(at));
  return out;
}

// A chunk message (field 1 holding field 1 of 300 bytes) read the way the block reader does,
// whatever the slice boundaries, empty slices included.
TEST(SliceCursorTest, ReadsFieldsAcrossAnySliceBoundaries) {
  const std::string data(300, 'x');
  std::string message = "\x0a\xae\x02\x0a\xac\x02" + data;  // 302 = 0xae 0x02, 300 = 0xac 0x02
  for (const auto& sizes : std::vector<std::vector<std::size_t>>{
           {}, {1}, {2}, {0, 0, 3}, {1, 1, 1, 1, 1, 1}, {5, 0, 100}, {6, 295}}) {
    auto slices = split(message, sizes);
    SliceCursor cur(slices);
    uint8_t key = 0;
    uint64_t outer = 0, inner = 0;
    ASSERT_TRUE(cur.byte(key) && key == 0x0a && cur.varint(outer)) << ::testing::PrintToString(sizes);
    EXPECT_EQ(outer, 302u);
    ASSERT_TRUE(cur.byte(key) && key == 0x0a && cur.varint(inner));
    EXPECT_EQ(inner, 300u);
    EXPECT_EQ(cur.consumed(), 6u);
    cur.skip_empty();
    const std::size_t slice = cur.slice(), pos = cur.pos();
    std::string copied(300, '\0');
    ASSERT_TRUE(cur.copy(inner, copied.data()));
    EXPECT_EQ(copied, data);
    EXPECT_TRUE(cur.at_end());
    // A cursor started at the place found reads the same bytes.
    std::string again;
    ASSERT_TRUE(SliceCursor(slices, slice, pos).append(inner, again));
    EXPECT_EQ(again, data);
  }
}

TEST(SliceCursorTest, ReadsPastTheEndFail) {
  auto slices = split("\x80\x80", {1});  // a varint whose last byte never comes
  SliceCursor cur(slices);
  uint64_t v = 0;
  EXPECT_FALSE(cur.varint(v));

  auto eleven = split(std::string(10, '\xff') + "\x01", {4});  // longer than any varint
  SliceCursor too_long(eleven);
  EXPECT_FALSE(too_long.varint(v));

  auto three = split("abc", {1});
  SliceCursor short_copy(three);
  std::string out;
  EXPECT_FALSE(short_copy.append(4, out));
  SliceCursor exact(three);
  EXPECT_TRUE(exact.append(3, out));
  EXPECT_EQ(out, "abcabc") << "a failed append keeps what it read";
}

TEST(SliceCursorTest, VarintSize) {
  for (auto [value, size] : std::vector<std::pair<uint64_t, std::size_t>>{
           {0, 1}, {127, 1}, {128, 2}, {16383, 2}, {16384, 3}, {~uint64_t{0}, 10}}) {
    EXPECT_EQ(varint_size(value), size) << value;
  }
}

}  // namespace
}  // namespace zembrix_sdk::rpc
