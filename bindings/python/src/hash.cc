#include "hash.h"

#include <bit>
#include <cstring>

namespace zembrix_py {
namespace {

std::uint64_t read64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

std::uint32_t read32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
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

// ---- XXH3 --------------------------------------------------------------------------------

constexpr std::uint64_t kPrime32_1 = 0x9E3779B1U;
constexpr std::uint64_t kPrime32_2 = 0x85EBCA77U;
constexpr std::uint64_t kPrime32_3 = 0xC2B2AE3DU;
constexpr std::uint64_t kPrime64_1 = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t kPrime64_2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t kPrime64_3 = 0x165667B19E3779F9ULL;
constexpr std::uint64_t kPrime64_4 = 0x85EBCA77C2B2AE63ULL;
constexpr std::uint64_t kPrime64_5 = 0x27D4EB2F165667C5ULL;
constexpr std::uint64_t kPrimeMx1 = 0x165667919E3779F9ULL;
constexpr std::uint64_t kPrimeMx2 = 0x9FB21C651E98DF25ULL;

constexpr std::uint8_t kSecret[192] = {
    0xb8, 0xfe, 0x6c, 0x39, 0x23, 0xa4, 0x4b, 0xbe, 0x7c, 0x01, 0x81, 0x2c, 0xf7, 0x21, 0xad, 0x1c,
    0xde, 0xd4, 0x6d, 0xe9, 0x83, 0x90, 0x97, 0xdb, 0x72, 0x40, 0xa4, 0xa4, 0xb7, 0xb3, 0x67, 0x1f,
    0xcb, 0x79, 0xe6, 0x4e, 0xcc, 0xc0, 0xe5, 0x78, 0x82, 0x5a, 0xd0, 0x7d, 0xcc, 0xff, 0x72, 0x21,
    0xb8, 0x08, 0x46, 0x74, 0xf7, 0x43, 0x24, 0x8e, 0xe0, 0x35, 0x90, 0xe6, 0x81, 0x3a, 0x26, 0x4c,
    0x3c, 0x28, 0x52, 0xbb, 0x91, 0xc3, 0x00, 0xcb, 0x88, 0xd0, 0x65, 0x8b, 0x1b, 0x53, 0x2e, 0xa3,
    0x71, 0x64, 0x48, 0x97, 0xa2, 0x0d, 0xf9, 0x4e, 0x38, 0x19, 0xef, 0x46, 0xa9, 0xde, 0xac, 0xd8,
    0xa8, 0xfa, 0x76, 0x3f, 0xe3, 0x9c, 0x34, 0x3f, 0xf9, 0xdc, 0xbb, 0xc7, 0xc7, 0x0b, 0x4f, 0x1d,
    0x8a, 0x51, 0xe0, 0x4b, 0xcd, 0xb4, 0x59, 0x31, 0xc8, 0x9f, 0x7e, 0xc9, 0xd9, 0x78, 0x73, 0x64,
    0xea, 0xc5, 0xac, 0x83, 0x34, 0xd3, 0xeb, 0xc3, 0xc5, 0x81, 0xa0, 0xff, 0xfa, 0x13, 0x63, 0xeb,
    0x17, 0x0d, 0xdd, 0x51, 0xb7, 0xf0, 0xda, 0x49, 0xd3, 0x16, 0x55, 0x26, 0x29, 0xd4, 0x68, 0x9e,
    0x2b, 0x16, 0xbe, 0x58, 0x7d, 0x47, 0xa1, 0xfc, 0x8f, 0xf8, 0xb8, 0xd1, 0x7a, 0xd0, 0x31, 0xce,
    0x45, 0xcb, 0x3a, 0x8f, 0x95, 0x16, 0x04, 0x28, 0xaf, 0xd7, 0xfb, 0xca, 0xbb, 0x4b, 0x40, 0x7e,
};
constexpr std::size_t kSecretSize = sizeof(kSecret);
constexpr std::size_t kStripeLen = 64;
constexpr std::size_t kSecretConsumeRate = 8;
constexpr std::size_t kAccNb = 8;

std::uint64_t mul128_fold64(std::uint64_t a, std::uint64_t b) {
  unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
}

std::uint64_t xxh64_avalanche(std::uint64_t h) {
  h ^= h >> 33;
  h *= kPrime64_2;
  h ^= h >> 29;
  h *= kPrime64_3;
  h ^= h >> 32;
  return h;
}

std::uint64_t xxh3_avalanche(std::uint64_t h) {
  h ^= h >> 37;
  h *= kPrimeMx1;
  h ^= h >> 32;
  return h;
}

std::uint64_t rrmxmx(std::uint64_t h, std::uint64_t len) {
  h ^= std::rotl(h, 49) ^ std::rotl(h, 24);
  h *= kPrimeMx2;
  h ^= (h >> 35) + len;
  h *= kPrimeMx2;
  return h ^ (h >> 28);
}

std::uint64_t mix16(const std::uint8_t* in, const std::uint8_t* sec) {
  return mul128_fold64(read64(in) ^ read64(sec), read64(in + 8) ^ read64(sec + 8));
}

std::uint64_t len_0to16(const std::uint8_t* in, std::size_t len) {
  if (len > 8) {
    std::uint64_t lo = read64(in) ^ (read64(kSecret + 24) ^ read64(kSecret + 32));
    std::uint64_t hi = read64(in + len - 8) ^ (read64(kSecret + 40) ^ read64(kSecret + 48));
    std::uint64_t acc = len + __builtin_bswap64(lo) + hi + mul128_fold64(lo, hi);
    return xxh3_avalanche(acc);
  }
  if (len >= 4) {
    std::uint64_t in1 = read32(in);
    std::uint64_t in2 = read32(in + len - 4);
    std::uint64_t flip = read64(kSecret + 8) ^ read64(kSecret + 16);
    std::uint64_t keyed = (in2 + (in1 << 32)) ^ flip;
    return rrmxmx(keyed, len);
  }
  if (len > 0) {
    std::uint32_t c1 = in[0], c2 = in[len >> 1], c3 = in[len - 1];
    std::uint32_t combined = (c1 << 16) | (c2 << 24) | c3 | (static_cast<std::uint32_t>(len) << 8);
    std::uint64_t flip = read32(kSecret) ^ read32(kSecret + 4);
    return xxh64_avalanche(combined ^ flip);
  }
  return xxh64_avalanche(read64(kSecret + 56) ^ read64(kSecret + 64));
}

std::uint64_t len_17to128(const std::uint8_t* in, std::size_t len) {
  std::uint64_t acc = len * kPrime64_1;
  if (len > 32) {
    if (len > 64) {
      if (len > 96) {
        acc += mix16(in + 48, kSecret + 96);
        acc += mix16(in + len - 64, kSecret + 112);
      }
      acc += mix16(in + 32, kSecret + 64);
      acc += mix16(in + len - 48, kSecret + 80);
    }
    acc += mix16(in + 16, kSecret + 32);
    acc += mix16(in + len - 32, kSecret + 48);
  }
  acc += mix16(in, kSecret);
  acc += mix16(in + len - 16, kSecret + 16);
  return xxh3_avalanche(acc);
}

std::uint64_t len_129to240(const std::uint8_t* in, std::size_t len) {
  constexpr std::size_t kMidSizeStartOffset = 3;
  constexpr std::size_t kMidSizeLastOffset = 17;
  constexpr std::size_t kSecretSizeMin = 136;
  std::uint64_t acc = len * kPrime64_1;
  const std::size_t rounds = len / 16;
  for (std::size_t i = 0; i < 8; ++i) acc += mix16(in + 16 * i, kSecret + 16 * i);
  acc = xxh3_avalanche(acc);
  for (std::size_t i = 8; i < rounds; ++i)
    acc += mix16(in + 16 * i, kSecret + 16 * (i - 8) + kMidSizeStartOffset);
  acc += mix16(in + len - 16, kSecret + kSecretSizeMin - kMidSizeLastOffset);
  return xxh3_avalanche(acc);
}

void accumulate_512(std::uint64_t* acc, const std::uint8_t* in, const std::uint8_t* sec) {
  for (std::size_t i = 0; i < kAccNb; ++i) {
    std::uint64_t value = read64(in + 8 * i);
    std::uint64_t key = value ^ read64(sec + 8 * i);
    acc[i ^ 1] += value;
    acc[i] += (key & 0xFFFFFFFFULL) * (key >> 32);
  }
}

void scramble(std::uint64_t* acc, const std::uint8_t* sec) {
  for (std::size_t i = 0; i < kAccNb; ++i) {
    std::uint64_t a = acc[i];
    a ^= a >> 47;
    a ^= read64(sec + 8 * i);
    a *= kPrime32_1;
    acc[i] = a;
  }
}

std::uint64_t len_long(const std::uint8_t* in, std::size_t len) {
  std::uint64_t acc[kAccNb] = {kPrime32_3, kPrime64_1, kPrime64_2, kPrime64_3,
                               kPrime64_4, kPrime32_2, kPrime64_5, kPrime32_1};
  const std::size_t stripes_per_block = (kSecretSize - kStripeLen) / kSecretConsumeRate;
  const std::size_t block_len = kStripeLen * stripes_per_block;
  const std::size_t blocks = (len - 1) / block_len;
  for (std::size_t n = 0; n < blocks; ++n) {
    for (std::size_t s = 0; s < stripes_per_block; ++s) {
      accumulate_512(acc, in + n * block_len + s * kStripeLen, kSecret + s * kSecretConsumeRate);
    }
    scramble(acc, kSecret + kSecretSize - kStripeLen);
  }
  const std::size_t stripes = ((len - 1) - block_len * blocks) / kStripeLen;
  for (std::size_t s = 0; s < stripes; ++s) {
    accumulate_512(acc, in + blocks * block_len + s * kStripeLen, kSecret + s * kSecretConsumeRate);
  }
  constexpr std::size_t kLastAccStart = 7;
  accumulate_512(acc, in + len - kStripeLen, kSecret + kSecretSize - kStripeLen - kLastAccStart);
  constexpr std::size_t kMergeAccsStart = 11;
  std::uint64_t result = len * kPrime64_1;
  for (std::size_t i = 0; i < 4; ++i) {
    const std::uint8_t* sec = kSecret + kMergeAccsStart + 16 * i;
    result += mul128_fold64(acc[2 * i] ^ read64(sec), acc[2 * i + 1] ^ read64(sec + 8));
  }
  return xxh3_avalanche(result);
}

}  // namespace

std::uint64_t siphash(std::span<const std::uint8_t> data, std::uint64_t k0, std::uint64_t k1, int c, int d) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const std::size_t len = data.size();
  const std::size_t full = len - len % 8;
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t m = read64(data.data() + i);
    s.v3 ^= m;
    for (int r = 0; r < c; ++r) s.round();
    s.v0 ^= m;
  }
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
  const std::uint8_t* in = data.data();
  const std::size_t len = data.size();
  if (len <= 16) return len_0to16(in, len);
  if (len <= 128) return len_17to128(in, len);
  if (len <= 240) return len_129to240(in, len);
  return len_long(in, len);
}

}  // namespace zembrix_py
