/*
 * Keeps named metric cells in sharded maps, picking each name's shard with a randomly keyed
 * SipHash, and implements the clamped gauge decrement, the leaked process-wide registry and shard
 * sizing. A lookup first takes the shard's shared lock and takes the exclusive lock only to
 * insert, so each name gets one cell per map.
 */
#include "metrics_registry.h"

#include <bit>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

namespace zembrix_sdk {

namespace metrics_internal {

namespace {

// SipHash-1-3 of `data` under the 128-bit key (k0, k1).
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0;
  std::uint64_t v1 = 0x646f72616e646f6dULL ^ k1;
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0;
  std::uint64_t v3 = 0x7465646279746573ULL ^ k1;
  auto round = [&] {
    v0 += v1, v1 = std::rotl(v1, 13), v1 ^= v0, v0 = std::rotl(v0, 32);
    v2 += v3, v3 = std::rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = std::rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = std::rotl(v1, 17), v1 ^= v2, v2 = std::rotl(v2, 32);
  };
  const std::size_t n = data.size();
  std::size_t i = 0;
  // Full 8-byte blocks are read as little-endian words; the swap below does this on big-endian
  // hosts, so a name hashes the same on every host.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m;
    std::memcpy(&m, data.data() + i, 8);
    if constexpr (std::endian::native == std::endian::big) m = __builtin_bswap64(m);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The final word holds the length's low byte in its top byte and the 0 to 7 leftover bytes below
  // it; a 10-byte name gives 10 << 56 with bytes 8 and 9 in the two lowest bytes.
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t k = 0; i + k < n; ++k) {
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[i + k])) << (8 * k);
  }
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round(), round(), round();
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t random_key() {
  std::random_device rd;
  // The two draws fill the upper and lower halves of the key.
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

}  // namespace

CellMap::CellMap(std::size_t shard_count)
    : key0_(random_key()),
      key1_(random_key()),
      shards_(std::bit_ceil(std::max<std::size_t>(shard_count, 1))) {}

CellMap::~CellMap() {
  for (auto& shard : shards_) {
    // The map owns its cells through raw pointers, so handles into this map dangle once it is
    // destroyed.
    for (auto& [name, cell] : shard.cells) delete cell;
  }
}

std::size_t CellMap::shard_of(std::string_view name) const {
  return siphash13(key0_, key1_, name) & (shards_.size() - 1);
}

Cell* CellMap::find_or_create(std::string_view name) {
  Shard& shard = shards_[shard_of(name)];
  {
    std::shared_lock lock(shard.mutex);
    if (auto it = shard.cells.find(name); it != shard.cells.end()) return it->second;
  }
  // Allocate outside the lock; a racing creator that inserted first wins and ours is dropped.
  auto cell = std::make_unique<Cell>();
  std::string key(name);
  std::unique_lock lock(shard.mutex);
  // When the name already has an entry, cell still owns our allocation and frees it on return.
  auto [it, inserted] = shard.cells.try_emplace(std::move(key), cell.get());
  if (inserted) cell.release();
  return it->second;
}

}  // namespace metrics_internal

void Gauge::dec() const {
  std::int64_t current = cell_->value.load(std::memory_order_relaxed);
  std::int64_t next;
  do {
    next = current > 0 ? current - 1 : 0;
  } while (!cell_->value.compare_exchange_weak(current, next, std::memory_order_relaxed));
}

MetricsRegistry& MetricsRegistry::global() {
  // Leaked on purpose: handles held by objects destroyed during process exit stay valid.
  static MetricsRegistry* registry = new MetricsRegistry();
  return *registry;
}

std::size_t MetricsRegistry::shard_count_for(unsigned processors) {
  if (processors == 0) return 4;
  return std::bit_ceil(static_cast<std::size_t>(processors) * 4);
}

std::size_t MetricsRegistry::default_shard_count() {
  // hardware_concurrency returns 0 when the count is unknown, which shard_count_for maps to 4.
  return shard_count_for(std::thread::hardware_concurrency());
}

MetricsRegistry::MetricsRegistry(std::size_t shard_count) : counters_(shard_count), gauges_(shard_count) {}

}  // namespace zembrix_sdk
