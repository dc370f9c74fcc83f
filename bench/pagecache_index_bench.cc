// Throughput of the page cache's in-memory index under 16 threads, for each eviction policy,
// sized as the page cache sizes it by default (20 GiB × 0.95 of 1 MiB pages, 256 shards).
//   Get:    every key held, each thread reads keys spread over the whole index.
//   Insert: keys drawn from twice the capacity, so most inserts evict (or are refused).
//   Mixed:  90 % get, 10 % insert over 1.5 × the capacity: a cache that mostly hits.
//   PrivateMapGet: the same lookups on per-thread maps, the machine's ceiling in this run.
//   HitRatio: not a speed, the hit ratio each policy reaches on a skewed trace with scans.
// The value has the page cache's shape (a size, a directory, a shared file id, a time), so a get
// pays for copying it out as the cache does; pages belong to files of 256 pages each.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "pagecache/index.h"

namespace {

using zembrix_sdk::pagecache::EvictionPolicy;
using zembrix_sdk::pagecache::LfuPolicy;
using zembrix_sdk::pagecache::LruPolicy;
using zembrix_sdk::pagecache::S3FifoPolicy;
using zembrix_sdk::pagecache::ShardedIndex;

constexpr std::uint64_t kPage = 1 << 20;
constexpr std::uint64_t kCapacity = 20'401'094'656;  // 95 % of 20 GiB
constexpr std::uint64_t kPages = kCapacity / kPage;

struct PageValue {
  std::uint64_t size;
  std::uint64_t dir_index;
  std::shared_ptr<const std::string> file_id;
  std::int64_t created_at;
};

using Index = ShardedIndex<std::uint64_t, PageValue>;

EvictionPolicy policy_of(int64_t which) {
  switch (which) {
    case 0:
      return LruPolicy{};
    case 1:
      return LfuPolicy{};
    default:
      return S3FifoPolicy{};
  }
}

const char* policy_name(int64_t which) { return which == 0 ? "Lru" : which == 1 ? "Lfu" : "S3Fifo"; }

// Built by thread 0 before the timed loop (the loop's start is a barrier for all threads).
std::unique_ptr<Index> g_index;

// The shared file ids, one per 256 pages.
const std::vector<std::shared_ptr<const std::string>>& files() {
  static const auto files = [] {
    std::vector<std::shared_ptr<const std::string>> v;
    for (std::uint64_t f = 0; f < 2 * kPages / 256 + 1; ++f) {
      v.push_back(std::make_shared<const std::string>(std::to_string(1000000 + f)));
    }
    return v;
  }();
  return files;
}

PageValue page(std::uint64_t key) { return PageValue{kPage, 0, files()[key / 256 % files().size()], 0}; }

void setup(benchmark::State& state) {
  if (state.thread_index() != 0) return;
  g_index = std::make_unique<Index>(Index::Options{
      .name = "bench",
      .capacity = kCapacity,
      .shards = 256,
      .policy = policy_of(state.range(0)),
      .weigher = [](const std::uint64_t&, const PageValue& v) { return v.size; },
      .listener = {},
  });
  for (std::uint64_t k = 0; k < kPages; ++k) g_index->insert(k, page(k));
}

void teardown(benchmark::State& state) {
  if (state.thread_index() == 0) g_index.reset();
  state.SetLabel(policy_name(state.range(0)));
  state.SetItemsProcessed(state.iterations());
}

void BM_Get(benchmark::State& state) {
  setup(state);
  std::mt19937_64 rng(state.thread_index() + 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(g_index->get(rng() % kPages));
  }
  teardown(state);
}

void BM_Insert(benchmark::State& state) {
  setup(state);
  std::mt19937_64 rng(state.thread_index() + 1);
  for (auto _ : state) {
    const std::uint64_t key = rng() % (2 * kPages);
    g_index->insert(key, page(key));
  }
  teardown(state);
}

void BM_Mixed(benchmark::State& state) {
  setup(state);
  std::mt19937_64 rng(state.thread_index() + 1);
  for (auto _ : state) {
    const std::uint64_t r = rng();
    const std::uint64_t key = (r >> 8) % (kPages + kPages / 2);
    if (r % 10 == 0) {
      g_index->insert(key, page(key));
    } else {
      benchmark::DoNotOptimize(g_index->get(key));
    }
  }
  teardown(state);
}

// The machine's ceiling for the same work without sharing: each thread looks up (and copies out)
// pages of its own unsynchronised map of the same size. Index gets at 16 threads are judged
// against this at 16 threads, which shows how much of the machine other load leaves.
void BM_PrivateMapGet(benchmark::State& state) {
  std::unordered_map<std::uint64_t, PageValue> map;
  for (std::uint64_t k = 0; k < kPages; ++k) map.emplace(k, page(k));
  std::mt19937_64 rng(state.thread_index() + 1);
  for (auto _ : state) {
    auto it = map.find(rng() % kPages);
    benchmark::DoNotOptimize(PageValue(it->second));
  }
  state.SetItemsProcessed(state.iterations());
}

// What each policy is for: the hit ratio of a read-through cache (get, insert on a miss) on a
// trace of Zipf-distributed reads (s = 0.9 over 100,000 keys) with one read in five going to a
// sequential scan of keys never read again, for a cache of 5,000 equal entries in 16 shards.
void BM_HitRatio(benchmark::State& state) {
  constexpr std::uint64_t kKeys = 100'000;
  constexpr int kRequests = 1'000'000;
  std::vector<double> cdf(kKeys);
  double sum = 0;
  for (std::uint64_t k = 0; k < kKeys; ++k) cdf[k] = sum += 1.0 / std::pow(double(k + 1), 0.9);
  for (double& c : cdf) c /= sum;
  double ratio = 0;
  for (auto _ : state) {
    Index index(Index::Options{
        .name = "trace", .capacity = 5'000, .shards = 16, .policy = policy_of(state.range(0))});
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> uniform(0, 1);
    std::uint64_t scan = kKeys;
    int hits = 0;
    for (int i = 0; i < kRequests; ++i) {
      const std::uint64_t key =
          rng() % 5 == 0 ? scan++ : std::lower_bound(cdf.begin(), cdf.end(), uniform(rng)) - cdf.begin();
      if (index.get(key)) {
        ++hits;
      } else {
        index.insert(key, page(key));
      }
    }
    ratio = double(hits) / kRequests;
  }
  state.counters["hit_ratio"] = ratio;
  state.SetLabel(policy_name(state.range(0)));
}

BENCHMARK(BM_Get)->DenseRange(0, 2)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_Insert)->DenseRange(0, 2)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_Mixed)->DenseRange(0, 2)->Threads(16)->UseRealTime();
BENCHMARK(BM_HitRatio)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrivateMapGet)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace
