// The batch driver's own cost per item: `run_batch` over items whose operation does nothing, once
// finishing at once and once after one suspension (as an item waiting for a reply does), so that
// what a batch of remote calls adds on top of the calls themselves can be read off directly.

#include <benchmark/benchmark.h>

#include <expected>
#include <numeric>
#include <vector>

#include "batch.h"
#include "rt/runtime.h"

namespace {

namespace rt = zembrix_sdk::rt;
using zembrix_py::run_batch;

rt::Task<std::expected<int, int>> at_once(int i) { co_return i; }

rt::Task<std::expected<int, int>> after_a_suspension(int i) {
  co_await rt::yield_now();
  co_return i;
}

template <rt::Task<std::expected<int, int>> (*Item)(int)>
void BM_Batch(benchmark::State& state) {
  rt::Runtime runtime({.worker_threads = 4});
  const auto n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<int> items(n);
    std::iota(items.begin(), items.end(), 0);
    auto values = runtime.block_on(run_batch(std::move(items), [](int i) { return Item(i); }));
    benchmark::DoNotOptimize(values);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_Batch<at_once>)
    ->Name("BM_BatchItemAtOnce")
    ->Arg(10000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Batch<after_a_suspension>)
    ->Name("BM_BatchItemAfterSuspension")
    ->Arg(10000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
