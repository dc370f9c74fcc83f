#pragma once

// The client of the primary Master's metrics service, through which the metrics heartbeat sends
// its reports.
//
// `MetricsMasterClient` owns one authenticated channel of its own to the primary Master. A report
// that fails with a retriable error (see `master::is_retriable`) is sent again at most twice, each
// time after forgetting the cached primary and opening a new authenticated channel, so the
// heartbeat follows a Master failover. Nothing waits between attempts.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/master.h"
#include "client/master_inquire.h"
#include "com/vantel/lum/zembrix/grpc/metric.pb.h"
#include "config.h"
#include "error.h"
#include "rt/runtime.h"

namespace zembrix_sdk::client::metrics_master {

namespace metric_pb = ::com::vantel::lum::zembrix::grpc::metric;
using metric_pb::ClientMetrics;
using metric_pb::Metric;

inline constexpr std::string_view kTarget = "zembrix_sdk::client::metrics_master";

// Where the heartbeat sends one report. Implementations are shared by reference; the heartbeat
// task holds its client for its whole life and runs one operation at a time.
class HeartbeatClient {
 public:
  virtual ~HeartbeatClient() = default;
  // Sends `report`. The operation owns the report; dropping it before it completes abandons the
  // call (including a reconnect under way).
  virtual rt::Task<Result<void>> metrics_heartbeat(std::vector<ClientMetrics> report) = 0;
};

// Opens "http://" + `address` with the configured connect and request time limits and
// authenticates it as configured. An address that is no endpoint fails with `SdkError::Config`
// "invalid metrics master endpoint: <reason>" before any network activity; otherwise the errors of
// `master::connect_master_channel`.
rt::Task<Result<std::shared_ptr<const master::MasterChannel>>> connect_metrics_channel(std::string address,
                                                                                       ZembrixConfig config);

// Shared (`connect` returns a shared handle); an operation keeps the client alive while it runs.
class MetricsMasterClient : public HeartbeatClient, public std::enable_shared_from_this<MetricsMasterClient> {
 public:
  // Asks the inquire client for the primary and connects to it; one attempt, no retry.
  static rt::Task<Result<std::shared_ptr<MetricsMasterClient>>> connect(
      ZembrixConfig config, std::shared_ptr<master_inquire::MasterInquireClient> inquire);

  // One MetricsHeartbeat request carrying `report` unchanged, sent with the retry rule above.
  rt::Task<Result<void>> metrics_heartbeat(std::vector<ClientMetrics> report) override;

  // The retry frame of `op` around one request: at most three calls, each after the first
  // preceded by a reconnect. A failed reconnect skips its call; when the last one fails the
  // result is `SdkError::Internal` "metrics master reconnect failed: <error>".
  rt::Task<Result<void>> metrics_heartbeat_rpc(std::string op, metric_pb::MetricsHeartbeatPRequest request);

  // Forgets the inquire client's cached primary, asks for the primary again and swaps a new
  // authenticated channel in (always a new one, also when the address did not change). A failure
  // leaves the current channel in place.
  rt::Task<Result<void>> reconnect();

  std::shared_ptr<const master::MasterChannel> channel() const { return slot_->load(); }

  MetricsMasterClient(ZembrixConfig config, std::shared_ptr<const master::MasterChannel> channel,
                      std::shared_ptr<master_inquire::MasterInquireClient> inquire);

 private:
  const ZembrixConfig config_;
  const std::shared_ptr<std::atomic<std::shared_ptr<const master::MasterChannel>>> slot_;
  const std::shared_ptr<master_inquire::MasterInquireClient> inquire_;
};

}  // namespace zembrix_sdk::client::metrics_master
