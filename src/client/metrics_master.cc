/*
 * Implements the client of the primary Master's metrics service. `connect` asks the inquire client
 * for the primary's RPC address, checks it and opens an authenticated channel. The channel sits in
 * a shared atomic slot, so `reconnect` can swap in a new one while each call loads whichever
 * channel is current. `metrics_heartbeat` packs the report into one request and hands it to
 * `metrics_heartbeat_rpc`. That loop makes up to three calls, reconnecting before every call after
 * the first, and returns at once on a non-retriable error.
 */
#include "client/metrics_master.h"

// g++ 12 misreads the recycling allocator of asio's coroutine frames in this unit as a
// new/delete mismatch; the frames are allocated and freed by the same class operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "client/call_internal.h"
#include "generated/methods.h"
#include "logging/logging.h"

namespace zembrix_sdk::client::metrics_master {
namespace {

// The loop runs three passes; the logged "attempt" field is the pass index plus one, so warnings
// show 1 to 3 and "max" shows 2.
constexpr std::uint32_t kMaxRetries = 2;  // attempts 0..2

}  // namespace

rt::Task<Result<std::shared_ptr<const master::MasterChannel>>> connect_metrics_channel(std::string address,
                                                                                       ZembrixConfig config) {
  // The endpoint check comes before `connect_master_channel`, so a malformed address yields a
  // Config error without any connection attempt.
  if (auto reason = master_inquire::endpoint_error(address)) {
    co_return std::unexpected(SdkError::config(fmt::format("invalid metrics master endpoint: {}", *reason)));
  }
  co_return co_await master::connect_master_channel(std::move(address), std::move(config));
}

// The channel is kept in a heap-allocated atomic so that `reconnect`'s store and the loads of
// calls and `channel()` never see a half-written pointer.
MetricsMasterClient::MetricsMasterClient(ZembrixConfig config,
                                         std::shared_ptr<const master::MasterChannel> channel,
                                         std::shared_ptr<master_inquire::MasterInquireClient> inquire)
    : config_(std::move(config)),
      slot_(std::make_shared<std::atomic<std::shared_ptr<const master::MasterChannel>>>(std::move(channel))),
      inquire_(std::move(inquire)) {}

rt::Task<Result<std::shared_ptr<MetricsMasterClient>>> MetricsMasterClient::connect(
    ZembrixConfig config, std::shared_ptr<master_inquire::MasterInquireClient> inquire) {
  // Unlike `reconnect`, this does not reset the inquire client's primary first, so an already
  // known primary is used.
  auto address = co_await inquire->get_primary_rpc_address();
  if (!address) co_return std::unexpected(std::move(address).error());
  auto channel = co_await connect_metrics_channel(*address, config);
  if (!channel) co_return std::unexpected(std::move(channel).error());
  ZMX_DEBUG(kTarget, "connected to Zembrix MetricsMaster", {"addr", *address},
            {"auth_type", display_name(config.auth_type)});
  co_return std::make_shared<MetricsMasterClient>(std::move(config), std::move(*channel), std::move(inquire));
}

rt::Task<Result<void>> MetricsMasterClient::reconnect() {
  // Holds a strong reference so the client outlives every suspension below, even if the caller
  // drops its handle.
  auto self = shared_from_this();
  // Without this reset a failover would hand back the same old address, and the retry would hit
  // the standby again.
  co_await inquire_->reset_primary();
  auto address = co_await inquire_->get_primary_rpc_address();
  if (!address) co_return std::unexpected(std::move(address).error());
  auto channel = co_await connect_metrics_channel(*address, config_);
  if (!channel) co_return std::unexpected(std::move(channel).error());
  // The store comes only after a successful connect, so any earlier failure leaves the previous
  // channel in the slot.
  slot_->store(std::move(*channel));
  ZMX_DEBUG(kTarget, "reconnected to Zembrix MetricsMaster after failover", {"addr", *address});
  co_return Result<void>{};
}

rt::Task<Result<void>> MetricsMasterClient::metrics_heartbeat(std::vector<ClientMetrics> report) {
  metric_pb::MetricsHeartbeatPRequest request;
  auto* options = request.mutable_options();
  // The report is owned by value, so its entries are moved into the request rather than copied.
  for (auto& entry : report) *options->add_client_metrics() = std::move(entry);
  co_return co_await metrics_heartbeat_rpc("metrics_heartbeat", std::move(request));
}

rt::Task<Result<void>> MetricsMasterClient::metrics_heartbeat_rpc(
    std::string op, metric_pb::MetricsHeartbeatPRequest request) {
  auto self = shared_from_this();
  std::optional<SdkError> last_error;
  // Trace: attempt 0 calls on the current channel, while attempts 1 and 2 first reconnect, then
  // call.
  for (std::uint32_t attempt = 0; attempt <= kMaxRetries; ++attempt) {
    if (attempt > 0) {
      auto reconnected = co_await reconnect();
      // A failed reconnect skips this pass's call and records an Internal error. If this was
      // attempt 2, the loop ends and that error is returned.
      if (!reconnected) {
        std::string text = reconnected.error().to_string();
        ZMX_WARN(kTarget, "metrics master reconnect failed; will retry reconnect on next attempt", {"op", op},
                 {"attempt", attempt + 1}, {"error", text});
        last_error = SdkError::internal(fmt::format("metrics master reconnect failed: {}", text));
        continue;
      }
    }
    // The slot is loaded anew on each pass, so a call after a successful reconnect goes out on the
    // new channel; the same request object serves every attempt.
    auto reply = co_await call_internal::unary<metric_pb::MetricsHeartbeatPResponse>(
        slot_->load(), generated::methods::kMetricsHeartbeat, request);
    // A dropped operation ends here: its call came back with the cancellation's failure, which is
    // not retried.
    co_await rt::cancellation_point();
    if (reply) co_return Result<void>{};
    SdkError error = std::move(reply).error();
    // Both a non-retriable error and a retriable one on the last attempt return the call's own
    // error, not an Internal one.
    if (!master::is_retriable(error) || attempt == kMaxRetries) co_return std::unexpected(std::move(error));
    ZMX_WARN(kTarget, "retriable error on metrics RPC; will reconnect and retry", {"op", op},
             {"attempt", attempt + 1}, {"max", kMaxRetries}, {"error", error.to_string()});
    last_error = std::move(error);
  }
  // Only a failed reconnect before the last attempt gets here.
  co_return std::unexpected(std::move(*last_error));
}

}  // namespace zembrix_sdk::client::metrics_master
