#include "hash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zembrix_py {
namespace {

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reference values of the published XXH3_64bits (seed 0, default secret).
TEST(Xxh3Test, KnownValues) {
  EXPECT_EQ(xxh3_64(bytes("")), 0x2d06800538d394c2ULL);
  EXPECT_EQ(xxh3_64(bytes("abc")), 0x78af5f94892f3950ULL);
  // The hash input of a status with path "/a" and modification time 5.
  EXPECT_EQ(xxh3_64(bytes(std::string("/a\xff\x05\0\0\0\0\0\0\0", 11))), 0x6ef0471bc31c726eULL);
}

// Every length class of the algorithm (0-3, 4-8, 9-16, 17-128, 129-240, long with and without
// a partial last block) gives a distinct, stable value; flipping one byte changes it.
TEST(Xxh3Test, EveryLengthClassDependsOnEveryByte) {
  for (std::size_t len : {1, 3, 4, 8, 9, 16, 17, 64, 65, 96, 97, 128, 129, 200, 240, 241, 1024, 1025, 5000}) {
    std::string data(len, '\0');
    for (std::size_t i = 0; i < len; ++i) data[i] = static_cast<char>(i * 7 + 1);
    const auto h = xxh3_64(bytes(data));
    for (std::size_t pos : {std::size_t{0}, len / 2, len - 1}) {
      std::string changed = data;
      changed[pos] ^= 0x10;
      EXPECT_NE(xxh3_64(bytes(changed)), h) << "len " << len << " pos " << pos;
    }
  }
}

TEST(SipHashTest, SipHash24ReferenceVector) {
  // The reference implementation's first test vector: key 00..0f, empty message.
  EXPECT_EQ(siphash({}, 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, 2, 4), 0x726fdb47dd0e0e31ULL);
  std::vector<std::uint8_t> msg(15);
  for (int i = 0; i < 15; ++i) msg[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(siphash(msg, 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, 2, 4), 0xa129ca6149be45e5ULL);
}

TEST(SipHashTest, SipHash13ZeroKey) {
  // Values of CPython's bytes hash with PYTHONHASHSEED=0 (SipHash-1-3, zero key).
  const std::uint8_t one[] = {1, 0, 0, 0};
  EXPECT_EQ(siphash13(one), 0x182e2c74c37b7090ULL);
  EXPECT_EQ(siphash13(bytes("abc")), 0xc03bc3a0042630f2ULL);
}

}  // namespace
}  // namespace zembrix_py
