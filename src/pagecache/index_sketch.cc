// The frequency sketch and the ghost queue of the eviction policies.

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "pagecache/index_internal.h"

namespace zembrix_sdk::pagecache::detail {
namespace {

constexpr std::uint8_t kMaxCount = 15;
constexpr std::size_t kMinWidth = 16;
constexpr std::size_t kMaxWidth = std::size_t{1} << 24;
constexpr std::size_t kMaxDepth = 16;

}  // namespace

FrequencySketch::FrequencySketch(double error, double confidence) {
  // Width e / error bounds the over-count by error × additions with probability 1 − e^-depth.
  const double width = std::ceil(std::numbers::e / error);
  width_ = std::bit_ceil(static_cast<std::size_t>(std::clamp(width, double{kMinWidth}, double{kMaxWidth})));
  const double depth = std::ceil(std::log(1.0 / (1.0 - confidence)));
  depth_ = static_cast<std::size_t>(std::clamp(depth, 1.0, double{kMaxDepth}));
  counters_.assign(width_ * depth_, 0);
  // Halving after ten times as many additions as a row has counters keeps small counters
  // meaningful while old popularity fades.
  sample_size_ = 10 * static_cast<std::uint64_t>(width_);
}

std::size_t FrequencySketch::slot(std::uint64_t hash, std::size_t row) const {
  return row * width_ + (mix_hash(hash + (row + 1) * 0x9e3779b97f4a7c15ULL) & (width_ - 1));
}

void FrequencySketch::increment(std::uint64_t hash) {
  // Conservative update: only the smallest counters grow, which keeps the over-count of keys
  // that share counters with popular ones low.
  std::size_t slots[kMaxDepth];
  std::uint8_t current = kMaxCount;
  for (std::size_t row = 0; row < depth_; ++row) {
    slots[row] = slot(hash, row);
    current = std::min(current, counters_[slots[row]]);
  }
  if (current < kMaxCount) {
    for (std::size_t row = 0; row < depth_; ++row) {
      if (counters_[slots[row]] == current) ++counters_[slots[row]];
    }
  }
  if (++additions_ >= sample_size_) {
    for (std::uint8_t& c : counters_) c >>= 1;
    additions_ /= 2;
  }
}

std::uint8_t FrequencySketch::estimate(std::uint64_t hash) const {
  std::uint8_t least = kMaxCount;
  for (std::size_t row = 0; row < depth_; ++row) least = std::min(least, counters_[slot(hash, row)]);
  return least;
}

void FrequencySketch::reset() {
  std::fill(counters_.begin(), counters_.end(), 0);
  additions_ = 0;
}

void GhostQueue::add(std::uint64_t hash, std::uint64_t weight) {
  take(hash);
  if (weight > capacity_) return;
  order_.push_front({hash, weight});
  by_hash_[hash] = order_.begin();
  weight_ += weight;
  while (weight_ > capacity_) {
    const Ghost& oldest = order_.back();
    weight_ -= oldest.weight;
    by_hash_.erase(oldest.hash);
    order_.pop_back();
  }
}

bool GhostQueue::take(std::uint64_t hash) {
  auto it = by_hash_.find(hash);
  if (it == by_hash_.end()) return false;
  weight_ -= it->second->weight;
  order_.erase(it->second);
  by_hash_.erase(it);
  return true;
}

void GhostQueue::reset() {
  order_.clear();
  by_hash_.clear();
  weight_ = 0;
}

}  // namespace zembrix_sdk::pagecache::detail
