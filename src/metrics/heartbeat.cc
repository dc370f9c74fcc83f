#include "metrics/heartbeat.h"

// g++ 12 misreads the recycling allocator of asio's coroutine frames in this unit as a
// new/delete mismatch; the frames are allocated and freed by the same class operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <utility>
#include <variant>
#include <vector>

#include "logging/logging.h"
#include "uuid.h"

namespace zembrix_sdk::metrics::heartbeat {
namespace {

using client::metrics_master::ClientMetrics;
using client::metrics_master::HeartbeatClient;

std::optional<std::string> host_name() {
  char buffer[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return std::nullopt;
  std::string name(buffer);
  if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
  return name;
}

// `own_sender` lives in the frame for the task's whole life, so `flush` never reports the channel
// closed; it is never used to send.
rt::Task<void> heartbeat_loop(HeartbeatSettings settings, std::shared_ptr<std::atomic<bool>> stop,
                              rt::Receiver<std::monostate> flush, rt::Sender<std::monostate> own_sender,
                              std::shared_ptr<HeartbeatClient> client,
                              std::shared_ptr<reporter::MetricsReporter> metrics_reporter,
                              std::shared_ptr<rt::Clock> clock) {
  reporter::WarnLimiter limiter(clock);
  rt::Interval ticker(settings.interval, rt::MissedTickBehavior::delay, clock);
  co_await ticker.tick();  // the first tick is due at once; no report at start
  while (true) {
    // A flush is served before a tick that is due at the same moment; the tick stays due.
    auto event = co_await rt::select(flush.recv(), ticker.tick());
    if (event.index() == 0) ZMX_DEBUG(kTarget, "metrics heartbeat: flush signal received");
    co_await report_once(settings, *client, *metrics_reporter, limiter, clock);
    if (stop->load(std::memory_order_acquire)) break;
  }
  ZMX_DEBUG(kTarget, "metrics heartbeat task exited");
}

}  // namespace

std::string resolve_app_id(const ZembrixConfig& config) {
  if (config.app_id && !config.app_id->empty()) return *config.app_id;
  if (auto name = host_name()) return *name;
  return "zembrix-cpp-" + Uuid::random_v4().to_string().substr(0, 8);
}

rt::Task<void> report_once(const HeartbeatSettings& settings, HeartbeatClient& client,
                           reporter::MetricsReporter& metrics_reporter, reporter::WarnLimiter& limiter,
                           std::shared_ptr<rt::Clock> clock) {
  auto metrics = metrics_reporter.collect();
  if (metrics.empty()) {
    ZMX_DEBUG(kTarget, "metrics heartbeat: nothing to report, skipping RPC");
    co_return;
  }
  ClientMetrics entry;
  entry.set_source(settings.app_id);
  for (auto& metric : metrics) {
    metric.set_source(settings.app_id);
    *entry.add_metrics() = std::move(metric);
  }
  std::vector<ClientMetrics> report;
  report.push_back(std::move(entry));
  auto outcome = co_await rt::timeout(settings.timeout, client.metrics_heartbeat(std::move(report)), clock);
  if (!outcome) {
    if (limiter.should_warn()) {
      ZMX_WARN(kTarget, "metrics heartbeat timed out (further timeouts suppressed for 30s)",
               {"timeout_ms", whole_ms(settings.timeout)});
    } else {
      ZMX_DEBUG(kTarget, "metrics heartbeat timed out (suppressed)",
                {"timeout_ms", whole_ms(settings.timeout)});
    }
    co_return;
  }
  if (*outcome) co_return;
  const std::string error = outcome->error().to_string();
  if (limiter.should_warn()) {
    ZMX_WARN(kTarget, "metrics heartbeat failed (further errors suppressed for 30s)", {"error", error});
  } else {
    ZMX_DEBUG(kTarget, "metrics heartbeat failed (suppressed)", {"error", error});
  }
}

std::shared_ptr<context::MetricsTaskHandle> spawn_heartbeat(
    HeartbeatSettings settings, std::shared_ptr<std::atomic<bool>> stop,
    std::shared_ptr<HeartbeatClient> client, std::shared_ptr<rt::Clock> clock,
    std::shared_ptr<reporter::MetricsReporter> metrics_reporter) {
  auto [tx, rx] = rt::channel<std::monostate>(1);
  if (!metrics_reporter) metrics_reporter = std::make_shared<reporter::MetricsReporter>();
  auto handle = std::make_shared<context::MetricsTaskHandle>();
  handle->stop = stop;
  handle->shutdown_tx = tx;
  // The task keeps a sender of its own, so its receiver never sees the channel closed.
  handle->join.value =
      rt::spawn(heartbeat_loop(std::move(settings), std::move(stop), std::move(rx), std::move(tx),
                               std::move(client), std::move(metrics_reporter), std::move(clock)));
  return handle;
}

}  // namespace zembrix_sdk::metrics::heartbeat
