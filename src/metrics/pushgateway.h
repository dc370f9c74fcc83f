#pragma once

// The pushgateway push: one background task per connected context (when enabled) that renders
// the whole process-wide registry in the Prometheus text format (version 0.0.4) at a fixed
// interval and POSTs it to "<endpoint>/metrics/job/<job>/instance/<instance>".
//
// Ownership and end: the task is owned by the context's pushgateway slot (a `MetricsTaskHandle`)
// and reads its own stop flag only after a push attempt. Close sets the flag and sends one flush
// message, which starts one last push, and waits at most 5 s; a task still pushing then (a
// pushgateway that never answers) is aborted. Aborting the task (close then, the context's
// destructor always) stops it at its next wait; its HTTP client goes with it, which ends the
// request under way and releases its thread, connection and buffers within about a second.

#include <netinet/in.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config.h"
#include "context.h"
#include "metrics/http_client.h"
#include "metrics_registry.h"
#include "rt/time.h"

namespace zembrix_sdk::metrics::pushgateway {

inline constexpr std::string_view kTarget = "zembrix_sdk::metrics::pushgateway";
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4";

// What a push task is started from.
struct PushgatewayConfig {
  std::string endpoint;
  std::string job;
  std::string instance;
  Duration interval;
};

// What a masked password shows in the log.
inline constexpr std::string_view kMaskedPassword = "***";

// `url` as the log shows it: the password of its user information replaced by "***"
// ("http://u:***@127.0.0.1:9091"); a URL without a password is unchanged. A malformed URL is
// masked from the first ":" after its scheme to its last "@", so no part of a password that
// holds "@", "/", "?" or "#" shows. The request itself uses the URL as configured.
std::string mask_password(std::string_view url);

// Percent-encodes one path segment: ASCII letters and digits, "-", ".", "_" and "~" stay; every
// other byte of the UTF-8 text becomes "%XX" with upper-case hexadecimal digits.
std::string encode_path_segment(std::string_view segment);

// The Prometheus name of a registry name: "zembrix_" followed by the name with "." turned into
// "_", an "_" put before a capital that follows a lower-case letter or digit, capitals lowered and
// every character outside letters, digits, ":" and "_" replaced by "_" ("Client.BlocksReadTotal"
// gives "zembrix_client_blocks_read_total", "RPCErrors" gives "zembrix_rpcerrors").
std::string prometheus_metric_name(std::string_view name);

// The text body of `registry`: for each counter, then each gauge, "# HELP", "# TYPE" and the
// sample line, each ended by a line feed; empty when the registry holds no metric.
std::string render_metrics_text(const MetricsRegistry& registry = MetricsRegistry::global());

// `endpoint` without its trailing slashes, then "/metrics/job/", the encoded job, "/instance/"
// and the encoded instance.
std::string build_push_url(const PushgatewayConfig& config);

// A public documentation address that belongs to nobody (192.0.2.1).
in_addr default_probe_target();
// The address the host would send from towards the outside. Never sends a packet: a UDP socket
// is connected to `target` (port 80) only to let the system choose the route. Nothing when that
// fails.
std::optional<std::string> local_outbound_ip(const in_addr& target = default_probe_target());
// The instance of a push when none is configured: the outbound address (127.0.0.1 when it cannot
// be learnt), a colon and the process id.
std::string auto_pushgateway_instance(const in_addr& target = default_probe_target());

// Builds the push URL, logs the start (the URL with its password masked) and spawns the task;
// returns its handle at once. An interval beyond the clock's range never ticks: the task then
// pushes only when told to stop.
std::shared_ptr<context::MetricsTaskHandle> spawn_pushgateway(
    PushgatewayConfig config, std::shared_ptr<rt::Clock> clock = rt::system_clock());

// One render and one POST; reports only through the log, which never shows the password of
// `url`. A body of a rejected push is logged up to its first `http_client::kMaxBodyBytes`.
rt::Task<void> push_metrics_once(http_client::HttpClient& client, std::string url);

}  // namespace zembrix_sdk::metrics::pushgateway
