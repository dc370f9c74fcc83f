// Cost of recording a metric. The baseline is a relaxed fetch_add on a plain atomic: an
// increment through a held `Counter` should cost the same, since it is exactly that operation on
// the metric's cell. The by-name look-up shows the price of not keeping the handle.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>

#include "metrics_registry.h"

namespace {

using zembrix_sdk::Counter;
using zembrix_sdk::Gauge;
using zembrix_sdk::MetricsRegistry;

void BM_PlainAtomicFetchAdd(benchmark::State& state) {
  static std::atomic<std::int64_t> cell{0};
  for (auto _ : state) {
    cell.fetch_add(1, std::memory_order_relaxed);
  }
  benchmark::DoNotOptimize(cell.load());
}
BENCHMARK(BM_PlainAtomicFetchAdd);
BENCHMARK(BM_PlainAtomicFetchAdd)->Threads(4);

void BM_KnownCounterAdd(benchmark::State& state) {
  Counter counter = MetricsRegistry::counter("Bench.KnownCounter");
  for (auto _ : state) {
    counter.add(1);
  }
  benchmark::DoNotOptimize(counter.get());
}
BENCHMARK(BM_KnownCounterAdd);
BENCHMARK(BM_KnownCounterAdd)->Threads(4);

void BM_KnownGaugeIncDec(benchmark::State& state) {
  Gauge gauge = MetricsRegistry::gauge("Bench.KnownGauge");
  for (auto _ : state) {
    gauge.inc();
    gauge.dec();
  }
  benchmark::DoNotOptimize(gauge.get());
}
BENCHMARK(BM_KnownGaugeIncDec);

void BM_CounterLookupByNameAndAdd(benchmark::State& state) {
  MetricsRegistry::counter("Client.GetStatusOps");
  for (auto _ : state) {
    MetricsRegistry::counter("Client.GetStatusOps").add(1);
  }
}
BENCHMARK(BM_CounterLookupByNameAndAdd);
BENCHMARK(BM_CounterLookupByNameAndAdd)->Threads(4);

}  // namespace
