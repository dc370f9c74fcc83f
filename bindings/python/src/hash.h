#pragma once

// The two published hash functions behind the Python hashes of the value classes. Both are
// fixed (no per-process seed), so a hash is the same in every process and every run.

#include <cstdint>
#include <span>

namespace zembrix_py {

// SipHash-1-3 (one compression round, three finalisation rounds) under the given 128-bit key.
std::uint64_t siphash13(std::span<const std::uint8_t> data, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

// SipHash with `c` compression and `d` finalisation rounds; siphash13 is (1, 3).
std::uint64_t siphash(std::span<const std::uint8_t> data, std::uint64_t k0, std::uint64_t k1, int c, int d);

// XXH3 with 64-bit output, seed 0 and the standard default secret (XXH3_64bits).
std::uint64_t xxh3_64(std::span<const std::uint8_t> data);

}  // namespace zembrix_py
