#pragma once

// The page cache's in-memory index: a concurrent, sharded, byte-weighted map with a bounded
// capacity and a choice of eviction policy.
//
// Keys are spread over a fixed number of shards by their hash; each shard has its own lock, its
// own share of the capacity and its own eviction policy, and no operation ever holds two shard
// locks. Every operation may be called from any thread at any time; none waits for anything but
// one shard's lock, held only for the map and policy work (never while the weigher or the
// listener runs). Every entry weighs what the weigher says (at least 1), and a shard keeps the
// total weight of its entries within its share by evicting entries when an insert would exceed
// it. Values are copied out by `get` and `peek`, so they should be cheap to copy.
//
// Every entry that leaves the index is reported once to the listener with the reason it left:
//   - `Eviction`: dropped to make room, including an entry that the policy refuses to admit
//     (possibly during its own insert, see below);
//   - `Replacement`: an insert under a key that was held replaced this value;
//   - `Removal`: `remove` took it out;
//   - `Clearing`: `clear` took it out.
// Destroying the index reports nothing: entries still held are simply released.
// The listener runs on the thread of the operation that made the entry leave, after that
// operation released its shard lock, so it may call back into the index; by then another thread
// may already have inserted the same key again. It must not throw. It runs before the operation
// returns; events of one operation are reported in the order the entries left (for `clear`, in
// no particular order within a shard).
//
// Capacity. The capacity is split evenly over the shards (the first `capacity % shards` shards
// get one unit more). A shard's used weight never exceeds its share, with one exception: an
// entry that alone weighs more than its shard's share evicts every other entry of the shard and
// is then held alone, so such a shard holds exactly one entry and is over its share by that
// entry's excess. The next insert into the shard evicts again by the policy's rules. With a
// capacity of zero every entry is such an entry. Weights are summed in 64 bits: the capacity
// plus two entries' weights must fit.
//
// Insert and admission. An insert always stores the entry first; the eviction that follows may
// pick the new entry itself when the policy ranks it lowest (the LFU admission filter does this
// for newcomers rarer than the entries they would displace, once they leave its window).
// `insert` returns whether the entry is held when it returns; `contains` answers the same
// later.
//
// Accesses. `get` counts as an access for the policy (recency, frequency); a `get` that finds
// nothing is counted by the LFU policy, so a key that is asked for often is admitted more easily
// once it is inserted. `peek` and `contains` never change what is evicted next. A replacing
// insert counts as an access of the key.
//
// Policies (chosen at construction, one per shard, all weighted):
//   - `LruPolicy`: least recently used first. With a high-priority pool ratio r > 0, entries
//     enter a low-priority segment and move to a high-priority segment of at most r × the shard's
//     share when they are read again; the high segment's least recent entries overflow back into
//     the low one, and eviction empties the low segment before touching the high one. r = 0 is
//     plain LRU.
//   - `LfuPolicy`: a small LRU window (window ratio × share) in front of a main segment split
//     into probation and protected (protected ratio × main). An entry leaving the window is
//     admitted into main only when the frequency sketch rates it above main's next victim;
//     otherwise it is the one evicted. Entries read in probation move to protected. The sketch is
//     a count-min sketch of byte counters per shard, e/error (rounded up to a power of two) wide
//     and ln(1/(1 − confidence)) deep (12 KiB per shard with the defaults), halved periodically.
//   - `S3FifoPolicy`: new entries enter a small FIFO queue (small ratio × share), entries that a
//     ghost queue remembers as recently evicted from it enter the main FIFO queue directly.
//     Leaving the small queue, an entry read at least `small_to_main_freq_threshold` times since
//     it entered moves to main (keeping its reads), any other is evicted and remembered in the
//     ghost queue (whose remembered weight is bounded by ghost ratio × share). Main evicts its
//     oldest entry unless it has reads left, in which case it spends one and goes round again
//     (at most three reads are remembered). The small queue always keeps its newest entry, so
//     that a newcomer heavier than the small queue's share survives until the next insert into
//     its shard.
//
// Options are normalised, never refused: a shard count of 0 becomes 1 and one above the
// capacity becomes the capacity (at least 1); ratios are clamped to [0, 1], a non-number gives
// the default; a sketch error or confidence outside (0, 1) gives the default.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "pagecache/index_internal.h"

namespace zembrix_sdk::pagecache {

enum class EvictionKind { Eviction, Replacement, Removal, Clearing };

struct LruPolicy {
  double high_priority_pool_ratio = 0.0;
};

struct LfuPolicy {
  double window_capacity_ratio = 0.1;
  double protected_capacity_ratio = 0.8;
  double sketch_error = 0.001;
  double sketch_confidence = 0.9;
};

struct S3FifoPolicy {
  double small_queue_capacity_ratio = 0.1;
  double ghost_queue_capacity_ratio = 1.0;
  std::uint8_t small_to_main_freq_threshold = 1;
};

using EvictionPolicy = std::variant<LruPolicy, LfuPolicy, S3FifoPolicy>;

namespace detail {
// A policy with every parameter in its valid range.
EvictionPolicy normalize(const EvictionPolicy& policy);
std::unique_ptr<Evictor> make_evictor(const EvictionPolicy& normalized, std::uint64_t capacity);
std::size_t normalize_shards(std::size_t shards, std::uint64_t capacity);
}  // namespace detail

template <class K, class V, class Hash = std::hash<K>, class KeyEqual = std::equal_to<K>>
class ShardedIndex {
 public:
  using Weigher = std::function<std::uint64_t(const K&, const V&)>;
  using Listener = std::function<void(EvictionKind, const K&, const V&)>;

  struct Options {
    std::string name;
    std::uint64_t capacity = 0;
    std::size_t shards = 1;
    EvictionPolicy policy = LruPolicy{};
    // Weight of one entry; absent means 1 per entry. A weight of 0 counts as 1.
    Weigher weigher;
    // Told about every entry that leaves (see the top of this file); may be absent.
    Listener listener;
  };

  explicit ShardedIndex(Options options)
      : name_(std::move(options.name)),
        capacity_(options.capacity),
        weigher_(std::move(options.weigher)),
        listener_(std::move(options.listener)) {
    const std::size_t n = detail::normalize_shards(options.shards, capacity_);
    const EvictionPolicy policy = detail::normalize(options.policy);
    shards_ = std::make_unique<Shard[]>(n);
    shard_count_ = n;
    for (std::size_t i = 0; i < n; ++i) {
      shards_[i].capacity = capacity_ / n + (i < capacity_ % n ? 1 : 0);
      shards_[i].evictor = detail::make_evictor(policy, shards_[i].capacity);
    }
  }

  ShardedIndex(const ShardedIndex&) = delete;
  ShardedIndex& operator=(const ShardedIndex&) = delete;

  // Stores `value` under `key`, replacing (and reporting) a value held under it, then evicts
  // what the shard's capacity requires. Returns whether `key` is held afterwards.
  bool insert(K key, V value) {
    const std::uint64_t weight = weigh(key, value);
    const std::uint64_t hash = hash_of(key);
    Shard& shard = shard_for(hash);
    Events events;
    bool held = true;
    {
      std::lock_guard lock(shard.mutex);
      auto it = shard.map.find(key);
      Entry* entry;
      if (it != shard.map.end()) {
        entry = &it->second;
        events.push_back({EvictionKind::Replacement, std::move(key), std::move(entry->value)});
        entry->value = std::move(value);
        if (weight > shard.capacity) {
          shard.evictor->on_remove(entry);
          shard.forget(entry->weight);
          evict_all(shard, events);
          entry->weight = weight;
          shard.evictor->on_admit(entry);
          shard.remember(weight);
        } else {
          shard.used.store(shard.used.load(std::memory_order_relaxed) - entry->weight + weight,
                           std::memory_order_relaxed);
          shard.evictor->on_replace(entry, weight);
        }
      } else {
        if (weight > shard.capacity) evict_all(shard, events);
        auto [pos, inserted] = shard.map.try_emplace(std::move(key), std::move(value));
        entry = &pos->second;
        entry->key = &pos->first;
        entry->hash = hash;
        entry->weight = weight;
        shard.evictor->on_admit(entry);
        shard.remember(weight);
      }
      while (shard.used.load(std::memory_order_relaxed) > shard.capacity &&
             shard.count.load(std::memory_order_relaxed) > 1) {
        detail::Node* victim = shard.evictor->evict();
        if (victim == nullptr) break;
        if (victim == entry) held = false;
        evict_one(shard, static_cast<Entry*>(victim), EvictionKind::Eviction, events);
      }
    }
    report(events);
    return held;
  }

  // The value under `key`, counted as an access.
  std::optional<V> get(const K& key) {
    const std::uint64_t hash = hash_of(key);
    Shard& shard = shard_for(hash);
    std::lock_guard lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) {
      shard.evictor->on_miss(hash);
      return std::nullopt;
    }
    shard.evictor->on_access(&it->second);
    return it->second.value;
  }

  // The value under `key`, without counting an access.
  std::optional<V> peek(const K& key) const {
    const Shard& shard = shard_for(hash_of(key));
    std::lock_guard lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return std::nullopt;
    return it->second.value;
  }

  // Whether `key` is held, without counting an access.
  bool contains(const K& key) const {
    const Shard& shard = shard_for(hash_of(key));
    std::lock_guard lock(shard.mutex);
    return shard.map.find(key) != shard.map.end();
  }

  // Takes the entry under `key` out and returns its value (reported as a removal), or nothing
  // when the key is not held.
  std::optional<V> remove(const K& key) {
    Shard& shard = shard_for(hash_of(key));
    Events events;
    {
      std::lock_guard lock(shard.mutex);
      auto it = shard.map.find(key);
      if (it == shard.map.end()) return std::nullopt;
      shard.evictor->on_remove(&it->second);
      evict_one(shard, &it->second, EvictionKind::Removal, events);
    }
    report(events);
    return std::move(events.front().value);
  }

  // Takes every entry out (each reported as a clearing), one shard after the other, and forgets
  // the policies' history. Entries inserted into a shard after it was cleared stay.
  void clear() {
    for (std::size_t i = 0; i < shard_count_; ++i) {
      Shard& shard = shards_[i];
      Map taken;
      {
        std::lock_guard lock(shard.mutex);
        taken.swap(shard.map);
        shard.evictor->reset();
        shard.used.store(0, std::memory_order_relaxed);
        shard.count.store(0, std::memory_order_relaxed);
      }
      if (listener_) {
        for (const auto& [key, entry] : taken) listener_(EvictionKind::Clearing, key, entry.value);
      }
    }
  }

  // Sums over the shards, read one shard at a time without locks: exact when nothing changes
  // meanwhile, otherwise a recent value of each shard.
  std::uint64_t usage() const {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < shard_count_; ++i) sum += shard_usage(i);
    return sum;
  }
  std::uint64_t entry_count() const {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < shard_count_; ++i) sum += shard_entry_count(i);
    return sum;
  }

  std::size_t shard_count() const { return shard_count_; }
  std::uint64_t shard_usage(std::size_t shard) const {
    return shards_[shard].used.load(std::memory_order_relaxed);
  }
  std::uint64_t shard_entry_count(std::size_t shard) const {
    return shards_[shard].count.load(std::memory_order_relaxed);
  }
  std::uint64_t shard_capacity(std::size_t shard) const { return shards_[shard].capacity; }
  // The shard that holds (or would hold) `key`.
  std::size_t shard_of(const K& key) const { return hash_of(key) % shard_count_; }

  const std::string& name() const { return name_; }
  std::uint64_t capacity() const { return capacity_; }

 private:
  struct Entry : detail::Node {
    explicit Entry(V v) : value(std::move(v)) {}
    V value;
    const K* key = nullptr;  // the map's own key, stable while the entry is held
  };
  using Map = std::unordered_map<K, Entry, Hash, KeyEqual>;

  struct alignas(64) Shard {
    mutable std::mutex mutex;
    Map map;
    std::unique_ptr<detail::Evictor> evictor;
    std::uint64_t capacity = 0;
    // Written under `mutex`, read without it.
    std::atomic<std::uint64_t> used{0};
    std::atomic<std::uint64_t> count{0};

    void remember(std::uint64_t weight) {
      used.store(used.load(std::memory_order_relaxed) + weight, std::memory_order_relaxed);
      count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    void forget(std::uint64_t weight) {
      used.store(used.load(std::memory_order_relaxed) - weight, std::memory_order_relaxed);
      count.store(count.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    }
  };

  struct Event {
    EvictionKind kind;
    K key;
    V value;
  };
  using Events = std::vector<Event>;

  std::uint64_t weigh(const K& key, const V& value) const {
    return weigher_ ? std::max<std::uint64_t>(weigher_(key, value), 1) : 1;
  }
  std::uint64_t hash_of(const K& key) const { return detail::mix_hash(Hash{}(key)); }
  Shard& shard_for(std::uint64_t hash) { return shards_[hash % shard_count_]; }
  const Shard& shard_for(std::uint64_t hash) const { return shards_[hash % shard_count_]; }

  // Takes `entry` (already unlinked from the policy) out of the map into `events`.
  static void evict_one(Shard& shard, Entry* entry, EvictionKind kind, Events& events) {
    shard.forget(entry->weight);
    auto handle = shard.map.extract(*entry->key);
    events.push_back({kind, std::move(handle.key()), std::move(handle.mapped().value)});
  }

  static void evict_all(Shard& shard, Events& events) {
    while (detail::Node* victim = shard.evictor->evict()) {
      evict_one(shard, static_cast<Entry*>(victim), EvictionKind::Eviction, events);
    }
  }

  void report(Events& events) const {
    if (!listener_) return;
    for (const Event& e : events) listener_(e.kind, e.key, e.value);
  }

  std::string name_;
  std::uint64_t capacity_;
  Weigher weigher_;
  Listener listener_;
  std::unique_ptr<Shard[]> shards_;
  std::size_t shard_count_ = 0;
};

}  // namespace zembrix_sdk::pagecache
