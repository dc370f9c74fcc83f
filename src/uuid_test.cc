/*
 * Checks 64 random UUIDs: the version and variant must show in both the text and the halves, the
 * halves must equal the text read as two big-endian hex numbers, and no text may repeat.
 */
#include "uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace zembrix_sdk {
namespace {

TEST(Uuid, VersionAndVariantBitsInTextAndHalves) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    Uuid id = Uuid::random_v4();
    std::string text = id.to_string();
    EXPECT_TRUE(std::regex_match(
        text, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << text;
    // Byte 6 occupies bits 8 to 15 of the high half, so its upper nibble, the version, lies in
    // bits 12 to 15.
    EXPECT_EQ((static_cast<std::uint64_t>(id.high()) >> 12) & 0xf, 4u) << "version in bits 12 to 15";
    EXPECT_EQ(static_cast<std::uint64_t>(id.low()) >> 62, 2u) << "top bits of the low half are 1, 0";
    // The variant puts 1 in the top bit of byte 8, which is the low half's sign bit.
    EXPECT_LT(id.low(), 0) << "the variant makes the low half negative";
    // The halves are the text read as two big-endian 64-bit numbers.
    std::string hex;
    for (char c : text)
      if (c != '-') hex.push_back(c);
    EXPECT_EQ(static_cast<std::uint64_t>(id.high()), std::stoull(hex.substr(0, 16), nullptr, 16));
    EXPECT_EQ(static_cast<std::uint64_t>(id.low()), std::stoull(hex.substr(16), nullptr, 16));
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace zembrix_sdk
