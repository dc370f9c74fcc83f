#pragma once

// What the metrics heartbeat reports, and how often it complains.
//
// `MetricsReporter` turns the registry into the metrics of one report: each counter's growth since
// the reporter's previous collection (counters that did not grow are left out) and every gauge's
// current value. The registry is never reset; the reporter remembers what it has seen.
//
// `WarnLimiter` lets one warning through per window (30 s for the heartbeat); the rest of the
// failures in the window are logged quietly, so a flaky network does not flood the log.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/metrics_master.h"
#include "metrics_registry.h"
#include "rt/time.h"

namespace zembrix_sdk::metrics::reporter {

using client::metrics_master::Metric;

// Metric type field of a report: growth of a counter, value of a gauge.
inline constexpr std::int32_t kCounterType = 1;
inline constexpr std::int32_t kGaugeType = 0;

// The registry name without everything up to and including its first "." ("Client.BlocksReadTotal"
// gives "BlocksReadTotal"); a name without "." is kept whole.
std::string_view short_metric_name(std::string_view name);

// Owned by one heartbeat task; made empty for every task, so a new context's first report
// carries every non-zero counter whole.
class MetricsReporter {
 public:
  explicit MetricsReporter(const MetricsRegistry& registry = MetricsRegistry::global())
      : registry_(registry) {}

  // The metrics of one report, counters first (in the registry's order), then gauges; possibly
  // empty. Field 1 is "Client", field 3 the short name, field 2 is left for the sender. Every
  // counter's current value is remembered before anything is sent, so the growth carried by a
  // report that then fails is not sent again.
  std::vector<Metric> collect();

 private:
  const MetricsRegistry& registry_;
  std::mutex mu_;
  std::unordered_map<std::string, std::uint64_t> last_;
};

class WarnLimiter {
 public:
  explicit WarnLimiter(std::shared_ptr<rt::Clock> clock, rt::Duration window = std::chrono::seconds(30));

  // True for the first failure and for the first one at least a window after the last warning;
  // false otherwise. Of racing callers in an open window exactly one gets true.
  bool should_warn();

 private:
  std::shared_ptr<rt::Clock> clock_;
  std::int64_t window_ms_;
  rt::TimePoint started_at_;
  std::atomic<std::int64_t> last_warn_ms_{-1};
};

}  // namespace zembrix_sdk::metrics::reporter
