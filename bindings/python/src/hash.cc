/*
 * Computes SipHash with a chosen number of rounds over a byte span, and forwards XXH3 to the page
 * cache's function. The message is read as 8-byte little-endian words, each mixed into SipState's
 * four words.
 */
#include "hash.h"

#include <bit>
#include <cstring>
#include <string_view>

#include "pagecache/page_store.h"

namespace zembrix_py {
namespace {

// Loads eight bytes as a little-endian word on any host; memcpy avoids unaligned reads.
std::uint64_t read64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// ---- SipHash -----------------------------------------------------------------------------

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

}  // namespace

std::uint64_t siphash(std::span<const std::uint8_t> data, std::uint64_t k0, std::uint64_t k1, int c, int d) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const std::size_t len = data.size();
  // The bytes that fill whole words; for example, 13 bytes give full = 8, one word, and a 5-byte
  // tail.
  const std::size_t full = len - len % 8;
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t m = read64(data.data() + i);
    s.v3 ^= m;
    for (int r = 0; r < c; ++r) s.round();
    s.v0 ^= m;
  }
  // The last word holds the length's low byte at the top (300 bytes give 44) and the tail bytes
  // below it. Empty input still compresses this one word.
  std::uint64_t b = static_cast<std::uint64_t>(len) << 56;
  for (std::size_t i = full; i < len; ++i) b |= static_cast<std::uint64_t>(data[i]) << (8 * (i - full));
  s.v3 ^= b;
  for (int r = 0; r < c; ++r) s.round();
  s.v0 ^= b;
  s.v2 ^= 0xff;
  for (int r = 0; r < d; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t siphash13(std::span<const std::uint8_t> data, std::uint64_t k0, std::uint64_t k1) {
  return siphash(data, k0, k1, 1, 3);
}

std::uint64_t xxh3_64(std::span<const std::uint8_t> data) {
  // The page cache's hash: one implementation (the system's libxxhash) for both.
  return zembrix_sdk::pagecache::xxh3_64(
      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

}  // namespace zembrix_py
