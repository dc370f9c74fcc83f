#pragma once

// The process-wide registry of named client metrics.
//
// Every part of the client records what it does in named counters and gauges; the metrics
// reporters walk the whole registry. A metric exists at 0 from the first use of its name and is
// never removed, so a handle, once obtained, refers to the same cell for the life of the
// registry (for the process-wide one: the life of the process).
//
// Cost model: updating a metric through a handle is one relaxed atomic operation on the cell, no
// lock and no allocation. Getting a handle by name hashes the name and takes one shard's read
// lock; only the first use of a name allocates (the cell and the copy of the name). Hot paths
// keep the handle; occasional events may look the name up each time.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zembrix_sdk {

namespace metrics_internal {

// One metric's value, alone on its cache line so that hot counters do not share lines.
struct alignas(64) Cell {
  std::atomic<std::int64_t> value{0};
};

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// A map from name to cell, split into shards, each behind its own read-write lock. The shard of a
// name is chosen by a hash keyed with random keys drawn when the map is made, so names spread
// differently in every process. Cells are never removed; they are freed with the map.
class CellMap {
 public:
  explicit CellMap(std::size_t shard_count);
  ~CellMap();
  CellMap(const CellMap&) = delete;
  CellMap& operator=(const CellMap&) = delete;

  // The cell registered under `name`, created at 0 when there is none. Racing creators of one
  // name all get the cell that was inserted first.
  Cell* find_or_create(std::string_view name);

  // Calls `visit(name, cell)` for every entry; holds the read lock of the shard being visited,
  // so an insert into that shard waits until the walk has moved on. `visit` must not create
  // metrics in this map.
  template <typename F>
  void for_each(F&& visit) const {
    for (const auto& shard : shards_) {
      std::shared_lock lock(shard.mutex);
      for (const auto& [name, cell] : shard.cells) visit(std::string_view(name), *cell);
    }
  }

  std::size_t shard_count() const { return shards_.size(); }
  // The shard a name falls into (exposed for tests of the spread).
  std::size_t shard_of(std::string_view name) const;

 private:
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, Cell*, NameHash, std::equal_to<>> cells;
  };
  std::uint64_t key0_;
  std::uint64_t key1_;
  std::vector<Shard> shards_;
};

}  // namespace metrics_internal

// A handle to one counter: a signed 64-bit cell that is only added to. Cheap to copy; every copy
// refers to the same cell.
class Counter {
 public:
  void add(std::int64_t n) const { cell_->value.fetch_add(n, std::memory_order_relaxed); }
  void inc() const { add(1); }
  std::int64_t get() const { return cell_->value.load(std::memory_order_relaxed); }

  friend bool operator==(const Counter&, const Counter&) = default;

 private:
  friend class MetricsRegistry;
  explicit Counter(metrics_internal::Cell* cell) : cell_(cell) {}
  metrics_internal::Cell* cell_;
};

// A handle to one gauge: a signed 64-bit cell overwritten with the current value. Concurrent
// `inc` and `dec` of one gauge never lose a change; `dec` stops at 0.
class Gauge {
 public:
  void set(std::int64_t v) const { cell_->value.store(v, std::memory_order_relaxed); }
  std::int64_t get() const { return cell_->value.load(std::memory_order_relaxed); }
  void inc() const { cell_->value.fetch_add(1, std::memory_order_relaxed); }
  // Lowers the value by one; a gauge at 0 or below becomes 0.
  void dec() const;

  friend bool operator==(const Gauge&, const Gauge&) = default;

 private:
  friend class MetricsRegistry;
  explicit Gauge(metrics_internal::Cell* cell) : cell_(cell) {}
  metrics_internal::Cell* cell_;
};

class MetricsRegistry {
 public:
  // The process-wide registry, built on first use (concurrent first callers wait for the one
  // building it) and never torn down.
  static MetricsRegistry& global();

  // The process-wide counter / gauge of `name` (compared byte for byte), created at 0 on first
  // use. A counter and a gauge of the same name are two independent metrics.
  static Counter counter(std::string_view name) { return global().find_or_create_counter(name); }
  static Gauge gauge(std::string_view name) { return global().find_or_create_gauge(name); }

  // Four times the number of online processors rounded up to a power of two; 4 when the number
  // is unknown.
  static std::size_t default_shard_count();
  static std::size_t shard_count_for(unsigned processors);

  // A registry of its own (tests); the process uses `global()`.
  explicit MetricsRegistry(std::size_t shard_count = default_shard_count());
  MetricsRegistry(const MetricsRegistry&) = delete;
  MetricsRegistry& operator=(const MetricsRegistry&) = delete;

  Counter find_or_create_counter(std::string_view name) { return Counter(counters_.find_or_create(name)); }
  Gauge find_or_create_gauge(std::string_view name) { return Gauge(gauges_.find_or_create(name)); }

  // Walks every counter / gauge as (name, current value). The order is unspecified and differs
  // between processes. Values of different metrics may be read at slightly different moments.
  template <typename F>
  void for_each_counter(F&& visit) const {
    counters_.for_each([&](std::string_view name, const metrics_internal::Cell& cell) {
      visit(name, cell.value.load(std::memory_order_relaxed));
    });
  }
  template <typename F>
  void for_each_gauge(F&& visit) const {
    gauges_.for_each([&](std::string_view name, const metrics_internal::Cell& cell) {
      visit(name, cell.value.load(std::memory_order_relaxed));
    });
  }

  std::size_t shard_count() const { return counters_.shard_count(); }

 private:
  metrics_internal::CellMap counters_;
  metrics_internal::CellMap gauges_;
};

}  // namespace zembrix_sdk
