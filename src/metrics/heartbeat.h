#pragma once

// The metrics heartbeat: one background task per connected context that reports the process-wide
// registry to the cluster's metrics service at a fixed interval.
//
// Each cycle collects a report (`MetricsReporter`), sends it through a `HeartbeatClient` under a
// time limit and logs a failure or timeout; a warning at most once per 30 s, the others at debug
// level. No report is sent at start; the first follows one interval later. A tick served late
// moves the schedule (the next tick is one interval after it was served); missed ticks are never
// replayed.
//
// Ownership and end: the task is owned by the context's heartbeat slot (a `MetricsTaskHandle`).
// It reads its stop flag (the context's closed flag) only after a complete cycle, so a report is
// never cut short: close sets the flag and sends one flush message, which wakes an idle task for
// one last report, and then waits a bounded time. Aborting the task (the context's destructor
// does) drops a call in flight at its next suspension point.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "client/metrics_master.h"
#include "config.h"
#include "context.h"
#include "metrics/reporter.h"
#include "rt/channel.h"
#include "rt/time.h"

namespace zembrix_sdk::metrics::heartbeat {

inline constexpr std::string_view kTarget = "zembrix_sdk::metrics::heartbeat";

// The configured application id when present and not empty; else the host name when it can be
// read, is valid UTF-8 and not empty; else "zembrix-cpp-" and eight lower-case hexadecimal
// digits of a fresh random UUID.
std::string resolve_app_id(const ZembrixConfig& config);

struct HeartbeatSettings {
  std::string app_id;
  Duration interval;
  Duration timeout;  // limit on one report call, retries included
};

// Spawns the heartbeat task with an empty reporter and returns its handle at once. `stop` is
// shared with the caller (the context's closed flag). Intervals, the call limit and the warning
// window are measured on `clock`.
std::shared_ptr<context::MetricsTaskHandle> spawn_heartbeat(
    HeartbeatSettings settings, std::shared_ptr<std::atomic<bool>> stop,
    std::shared_ptr<client::metrics_master::HeartbeatClient> client,
    std::shared_ptr<rt::Clock> clock = rt::system_clock(),
    std::shared_ptr<reporter::MetricsReporter> metrics_reporter = nullptr);

// One cycle: collect, send under the time limit, log. Never fails.
rt::Task<void> report_once(const HeartbeatSettings& settings, client::metrics_master::HeartbeatClient& client,
                           reporter::MetricsReporter& metrics_reporter, reporter::WarnLimiter& limiter,
                           std::shared_ptr<rt::Clock> clock);

}  // namespace zembrix_sdk::metrics::heartbeat
