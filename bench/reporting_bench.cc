// Cost of one metrics report over a registry of the client's size (49 counters, 11 gauges).
// The baseline formats the same sample lines from a plain vector of names and values: the
// pushgateway body should cost a small multiple of it (the walk, the name conversion and the
// HELP/TYPE lines); the heartbeat's collection builds one message per metric.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "metrics/pushgateway.h"
#include "metrics/reporter.h"
#include "metrics_registry.h"

namespace {

using zembrix_sdk::MetricsRegistry;

void fill(MetricsRegistry& r) {
  for (int i = 0; i < 49; ++i)
    r.find_or_create_counter(fmt::format("Client.BenchCounterNumber{}", i)).add(i + 1);
  for (int i = 0; i < 11; ++i) r.find_or_create_gauge(fmt::format("Client.BenchGaugeNumber{}", i)).set(i);
}

void BM_BaselineFormatSampleLines(benchmark::State& state) {
  std::vector<std::pair<std::string, std::int64_t>> samples;
  for (int i = 0; i < 60; ++i)
    samples.emplace_back(fmt::format("zembrix_client_bench_metric_number{}", i), i);
  for (auto _ : state) {
    std::string body;
    for (const auto& [name, value] : samples) body += fmt::format("{} {}\n", name, value);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_BaselineFormatSampleLines);

void BM_RenderMetricsText(benchmark::State& state) {
  MetricsRegistry registry(16);
  fill(registry);
  for (auto _ : state) {
    auto body = zembrix_sdk::metrics::pushgateway::render_metrics_text(registry);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_RenderMetricsText);

void BM_HeartbeatCollect(benchmark::State& state) {
  MetricsRegistry registry(16);
  fill(registry);
  auto growing = registry.find_or_create_counter("Client.BenchCounterNumber0");
  zembrix_sdk::metrics::reporter::MetricsReporter reporter(registry);
  for (auto _ : state) {
    growing.add(1);
    auto metrics = reporter.collect();
    benchmark::DoNotOptimize(metrics);
  }
}
BENCHMARK(BM_HeartbeatCollect);

}  // namespace
