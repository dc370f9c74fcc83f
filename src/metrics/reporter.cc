/*
 * Turns the registry's running counters into per-report growth, passes gauges through as they
 * stand, and rate-limits warnings against a clock. The reporter keeps the last value it saw for
 * each counter name, guarded by its mutex, so successive collect calls share that map and each one
 * sees only what grew since the previous one.
 */
#include "metrics/reporter.h"

#include <chrono>
#include <utility>

namespace zembrix_sdk::metrics::reporter {
namespace {

Metric make_metric(std::string_view name, double value, std::int32_t type) {
  Metric metric;
  metric.set_instance("Client");
  metric.set_name(std::string(short_metric_name(name)));
  metric.set_value(value);
  metric.set_metric_type(type);
  return metric;
}

}  // namespace

std::string_view short_metric_name(std::string_view name) {
  auto dot = name.find('.');
  // A name with no dot, including an empty one, comes back whole; "a.b.c" gives "b.c".
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

std::vector<Metric> MetricsReporter::collect() {
  std::lock_guard lock(mu_);
  std::vector<Metric> metrics;
  registry_.for_each_counter([&](std::string_view name, std::int64_t value) {
    const auto current = static_cast<std::uint64_t>(value);
    // A name seen for the first time starts from 0, so its whole value counts as growth: a counter
    // at 5 yields 5, then nothing while it stays at 5, then 3 once it reaches 8.
    auto [entry, inserted] = last_.try_emplace(std::string(name), 0);
    // Wrapping subtraction: the cell is a 64-bit counter that may pass 2^63.
    const std::uint64_t growth = current - entry->second;
    entry->second = current;
    if (growth != 0) {
      metrics.push_back(
          make_metric(name, static_cast<double>(static_cast<std::int64_t>(growth)), kCounterType));
    }
  });
  registry_.for_each_gauge([&](std::string_view name, std::int64_t value) {
    metrics.push_back(make_metric(name, static_cast<double>(value), kGaugeType));
  });
  return metrics;
}

WarnLimiter::WarnLimiter(std::shared_ptr<rt::Clock> clock, rt::Duration window)
    : clock_(std::move(clock)),
      window_ms_(std::chrono::duration_cast<std::chrono::milliseconds>(window).count()),
      started_at_(clock_->now()) {}

bool WarnLimiter::should_warn() {
  const auto now = clock_->now();
  // Milliseconds since construction, held at 0 when the clock reads earlier than the start.
  const std::int64_t elapsed_ms =
      now < started_at_ ? 0
                        : std::chrono::duration_cast<std::chrono::milliseconds>(now - started_at_).count();
  std::int64_t last = last_warn_ms_.load(std::memory_order_acquire);
  // A negative last means no warning yet. With a 30 s window and the last warning at 1000 ms, a
  // call at 20000 ms is refused and one at 31000 ms may warn.
  if (last >= 0 && elapsed_ms - last < window_ms_) return false;
  // If a racing caller stored its time first, the exchange fails and this call returns false.
  return last_warn_ms_.compare_exchange_strong(last, elapsed_ms, std::memory_order_acq_rel);
}

}  // namespace zembrix_sdk::metrics::reporter
