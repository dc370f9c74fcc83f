/*
 * Turns eviction options into what the shards need. `normalize` replaces out-of-range policy
 * parameters with clamped values or defaults, and `make_evictor` builds one shard's evictor from
 * an already normalised policy by dispatching on the variant's alternative. `normalize_shards`
 * bounds the shard count by the capacity, and `share` sizes the segments that evictors carve from
 * their shard's capacity.
 */
#include "pagecache/index.h"

#include <cmath>

namespace zembrix_sdk::pagecache::detail {
namespace {

double ratio(double value, double fallback) {
  // Checked before clamping because std::clamp hands NaN back unchanged; e.g. NaN with fallback
  // 0.1 gives 0.1, while 1.5 gives 1.0.
  if (std::isnan(value)) return fallback;
  return std::clamp(value, 0.0, 1.0);
}

// For the sketch parameters, whose ends are meaningless (a zero error needs an infinite sketch).
double open_unit(double value, double fallback) { return value > 0.0 && value < 1.0 ? value : fallback; }

// Merges the lambdas into one callable so std::visit picks the one matching the held alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

EvictionPolicy normalize(const EvictionPolicy& policy) {
  return std::visit(
      Overloaded{
          [](const LruPolicy& p) -> EvictionPolicy {
            // A default-constructed policy supplies the fallbacks, so the defaults are kept only
            // in the struct declarations.
            const LruPolicy d;
            return LruPolicy{ratio(p.high_priority_pool_ratio, d.high_priority_pool_ratio)};
          },
          [](const LfuPolicy& p) -> EvictionPolicy {
            const LfuPolicy d;
            return LfuPolicy{
                .window_capacity_ratio = ratio(p.window_capacity_ratio, d.window_capacity_ratio),
                .protected_capacity_ratio = ratio(p.protected_capacity_ratio, d.protected_capacity_ratio),
                .sketch_error = open_unit(p.sketch_error, d.sketch_error),
                .sketch_confidence = open_unit(p.sketch_confidence, d.sketch_confidence),
            };
          },
          [](const S3FifoPolicy& p) -> EvictionPolicy {
            const S3FifoPolicy d;
            // The threshold passes through as is; every uint8_t value is accepted.
            return S3FifoPolicy{
                .small_queue_capacity_ratio =
                    ratio(p.small_queue_capacity_ratio, d.small_queue_capacity_ratio),
                .ghost_queue_capacity_ratio =
                    ratio(p.ghost_queue_capacity_ratio, d.ghost_queue_capacity_ratio),
                .small_to_main_freq_threshold = p.small_to_main_freq_threshold,
            };
          },
      },
      policy);
}

std::unique_ptr<Evictor> make_evictor(const EvictionPolicy& normalized, std::uint64_t capacity) {
  return std::visit(Overloaded{
                        [&](const LruPolicy& p) { return make_lru(p, capacity); },
                        [&](const LfuPolicy& p) { return make_lfu(p, capacity); },
                        [&](const S3FifoPolicy& p) { return make_s3fifo(p, capacity); },
                    },
                    normalized);
}

std::size_t normalize_shards(std::size_t shards, std::uint64_t capacity) {
  // At least 1, so a capacity of 0 still gets one shard; e.g. 8 shards with capacity 3 give 3, and
  // 0 shards give 1.
  const std::uint64_t limit = std::max<std::uint64_t>(capacity, 1);
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(shards, 1, limit));
}

// A share of `capacity`, rounded down.
std::uint64_t share(std::uint64_t capacity, double ratio) {
  // The cast truncates, which rounds down: capacity 10 with ratio 0.25 gives 2.5, hence 2.
  return static_cast<std::uint64_t>(static_cast<long double>(capacity) * ratio);
}

}  // namespace zembrix_sdk::pagecache::detail
