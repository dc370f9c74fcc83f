/*
 * Tests the metrics registry by building private registries and walking them. Helpers copy a walk
 * into sorted maps, failing if any name appears twice, and release worker threads together so
 * first uses and updates really race. The checks cover byte-exact naming, the separation of
 * counters from gauges, gauge clamping at 0, shard sizing and keyed spread, and walks running
 * alongside creation.
 */
#include "metrics_registry.h"

#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zembrix_sdk {
namespace {

std::map<std::string, std::int64_t> counters_of(const MetricsRegistry& r) {
  std::map<std::string, std::int64_t> out;
  r.for_each_counter(
      [&](std::string_view name, std::int64_t v) { EXPECT_TRUE(out.emplace(name, v).second); });
  return out;
}

std::map<std::string, std::int64_t> gauges_of(const MetricsRegistry& r) {
  std::map<std::string, std::int64_t> out;
  r.for_each_gauge([&](std::string_view name, std::int64_t v) { EXPECT_TRUE(out.emplace(name, v).second); });
  return out;
}

// Runs `body(thread_index)` on `n` threads released together.
template <typename F>
void run_together(int n, F body) {
  // The latch counts n arrivals, so no body starts until every thread exists and their first calls
  // overlap.
  std::latch start(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      body(i);
    });
  }
  for (auto& t : threads) t.join();
}

TEST(MetricsRegistryTest, OneCellPerName) {
  MetricsRegistry r;
  Counter a = r.find_or_create_counter("Client.GetStatusOps");
  EXPECT_EQ(a.get(), 0);
  Counter b = r.find_or_create_counter("Client.GetStatusOps");
  a.add(1);
  b.add(41);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.get(), 42);
  EXPECT_EQ(b.get(), 42);
  // Names compare byte for byte.
  EXPECT_EQ(r.find_or_create_counter("client.getstatusops").get(), 0);
}

TEST(MetricsRegistryTest, CounterAndGaugeOfOneNameAreIndependent) {
  MetricsRegistry r;
  r.find_or_create_counter("Client.X").add(5);
  Gauge g = r.find_or_create_gauge("Client.X");
  EXPECT_EQ(g.get(), 0);
  g.set(-3);
  EXPECT_EQ(r.find_or_create_counter("Client.X").get(), 5);
  // Only the counter appears in the walk, so the gauge's set went to a separate cell.
  EXPECT_EQ(counters_of(r), (std::map<std::string, std::int64_t>{{"Client.X", 5}}));
  EXPECT_EQ(gauges_of(r), (std::map<std::string, std::int64_t>{{"Client.X", -3}}));
}

TEST(MetricsRegistryTest, GaugeUpdates) {
  MetricsRegistry r;
  Gauge g = r.find_or_create_gauge("Client.BlocksReadInProgress");
  g.dec();
  EXPECT_EQ(g.get(), 0) << "dec at 0 stays at 0";
  g.inc();
  EXPECT_EQ(g.get(), 1);
  g.set(-7);
  g.dec();
  // One dec from -7 gives 0, not -8.
  EXPECT_EQ(g.get(), 0) << "dec below 0 becomes 0";
  g.set(123);
  EXPECT_EQ(gauges_of(r), (std::map<std::string, std::int64_t>{{"Client.BlocksReadInProgress", 123}}));
  // Counters take negative additions as given (signed cells).
  Counter c = r.find_or_create_counter("Client.C");
  c.add(-2);
  EXPECT_EQ(c.get(), -2);
}

TEST(MetricsRegistryTest, WalkShowsEveryNameOnceEvenUnused) {
  MetricsRegistry r;
  EXPECT_TRUE(counters_of(r).empty());
  EXPECT_TRUE(gauges_of(r).empty());
  r.find_or_create_counter("Client.Unused");
  r.find_or_create_gauge("Client.UnusedGauge");
  EXPECT_EQ(counters_of(r), (std::map<std::string, std::int64_t>{{"Client.Unused", 0}}));
  EXPECT_EQ(gauges_of(r), (std::map<std::string, std::int64_t>{{"Client.UnusedGauge", 0}}));
}

TEST(MetricsRegistryTest, ShardCount) {
  EXPECT_EQ(MetricsRegistry::shard_count_for(16), 64u);
  // 10 processors give 40, rounded up to 64; 3 below give 12, rounded up to 16.
  EXPECT_EQ(MetricsRegistry::shard_count_for(10), 64u);
  EXPECT_EQ(MetricsRegistry::shard_count_for(1), 4u);
  EXPECT_EQ(MetricsRegistry::shard_count_for(0), 4u);
  EXPECT_EQ(MetricsRegistry::shard_count_for(3), 16u);
  EXPECT_EQ(MetricsRegistry(64).shard_count(), 64u);
}

TEST(MetricsRegistryTest, ShardChoiceIsKeyedPerMap) {
  metrics_internal::CellMap a(64), b(64);
  std::set<std::size_t> used;
  int differing = 0;
  for (int i = 0; i < 256; ++i) {
    std::string name = "Client.Metric" + std::to_string(i);
    used.insert(a.shard_of(name));
    differing += a.shard_of(name) != b.shard_of(name);
  }
  // 256 names must reach more than half of the 64 shards.
  EXPECT_GT(used.size(), 32u) << "names must spread over the shards";
  // Each map draws its own keys, so at least one name should land in a different shard.
  EXPECT_GT(differing, 0) << "two maps must not place names identically";
}

TEST(MetricsRegistryTest, ConcurrentFirstUseGivesOneCell) {
  constexpr int kThreads = 32;
  constexpr int kAdds = 10000;
  MetricsRegistry r(4);
  std::vector<Counter> counters;
  std::vector<Gauge> gauges;
  std::mutex m;
  run_together(kThreads, [&](int) {
    Counter c = r.find_or_create_counter("Client.Hot");
    Gauge g = r.find_or_create_gauge("Client.Hot");
    for (int k = 0; k < kAdds; ++k) {
      c.add(1);
      g.inc();
    }
    std::lock_guard lock(m);
    counters.push_back(c);
    gauges.push_back(g);
  });
  for (const auto& c : counters) EXPECT_EQ(c, counters.front());
  for (const auto& g : gauges) EXPECT_EQ(g, gauges.front());
  // 32 threads times 10000 adds gives 320000, so no add went to a discarded duplicate cell.
  EXPECT_EQ(counters_of(r), (std::map<std::string, std::int64_t>{{"Client.Hot", kThreads * kAdds}}));
  EXPECT_EQ(gauges_of(r), (std::map<std::string, std::int64_t>{{"Client.Hot", kThreads * kAdds}}));
}

TEST(MetricsRegistryTest, ManyNamesCreatedAndWalkedConcurrently) {
  constexpr int kThreads = 16;
  constexpr int kNames = 500;
  MetricsRegistry r(8);
  std::atomic<bool> done{false};
  // A reporter walks while the writers create names; it must never see a name twice.
  std::thread walker([&] {
    // seen is rebuilt for each walk, so duplicates are checked within a single walk.
    while (!done.load()) {
      std::set<std::string> seen;
      r.for_each_counter(
          [&](std::string_view name, std::int64_t) { EXPECT_TRUE(seen.emplace(name).second); });
    }
  });
  run_together(kThreads, [&](int t) {
    // Every thread uses every name, starting at a different one, so creations race.
    for (int k = 0; k < kNames; ++k) {
      // Thread t starts at name 31·t mod 500 (thread 2 at name 62) and wraps around, so it still
      // touches all 500.
      int i = (k + t * 31) % kNames;
      r.find_or_create_counter("Client.M" + std::to_string(i)).add(1);
    }
  });
  done = true;
  walker.join();
  auto all = counters_of(r);
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kNames));
  // Each name was added to once by each of the 16 threads.
  for (const auto& [name, v] : all) EXPECT_EQ(v, kThreads) << name;
}

TEST(MetricsRegistryTest, ConcurrentIncAndDecLoseNothing) {
  MetricsRegistry r;
  Gauge open = r.find_or_create_gauge("Client.BlocksWriteInProgress");
  open.set(1000);
  // Balanced inc/dec pairs from many threads leave the start value.
  run_together(16, [&](int) {
    for (int k = 0; k < 20000; ++k) {
      open.inc();
      open.dec();
    }
  });
  // Each thread decrements only after its own increment, so the value never falls below 1000 and
  // the clamp never acts.
  EXPECT_EQ(open.get(), 1000);
  // More decrements than the value: stops at 0, never below.
  run_together(16, [&](int) {
    for (int k = 0; k < 1000; ++k) open.dec();
  });
  // 16 threads make 16000 decrements against 1000.
  EXPECT_EQ(open.get(), 0);
}

TEST(MetricsRegistryTest, GlobalRegistryIsSharedAcrossThreads) {
  // The global registry lasts across tests, so this uses a name of its own; the count of 8 holds
  // only if nothing else adds to it.
  Counter here = MetricsRegistry::counter("Test.GlobalRegistryShared");
  std::vector<Counter> there;
  std::mutex m;
  run_together(8, [&](int) {
    auto c = MetricsRegistry::counter("Test.GlobalRegistryShared");
    c.add(1);
    std::lock_guard lock(m);
    there.push_back(c);
  });
  for (const auto& c : there) EXPECT_EQ(c, here);
  EXPECT_EQ(here.get(), 8);
  // Every call returns the same object.
  EXPECT_EQ(&MetricsRegistry::global(), &MetricsRegistry::global());
}

}  // namespace
}  // namespace zembrix_sdk
