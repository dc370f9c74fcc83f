/*
 * Connects to the primary Master's worker-manager service and fetches the list of Workers,
 * following one Master failover. `connect` asks the inquire client for the primary's address,
 * opens a channel to it and builds the shared client. The channel sits in a shared atomic slot:
 * each call loads it when it starts, and `reconnect` swaps in a new one. `get_worker_info_list`
 * runs `fetch_with_failover` inside a span; that makes one call and, only on a retriable failure,
 * reconnects and calls once more.
 */
#include "client/worker_manager.h"

// g++ 12 misreads the recycling allocator of asio's coroutine frames in this unit as a
// new/delete mismatch; the frames are allocated and freed by the same class operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>

#include "client/call_internal.h"
#include "generated/methods.h"
#include "logging/logging.h"

namespace zembrix_sdk::client::worker_manager {
namespace {

namespace block_pb = ::com::vantel::lum::zembrix::grpc::block;

constexpr std::string_view kTarget = "zembrix_sdk::client::worker_manager";

}  // namespace

WorkerManagerClient::WorkerManagerClient(ZembrixConfig config,
                                         std::shared_ptr<const master::MasterChannel> channel,
                                         std::shared_ptr<master_inquire::MasterInquireClient> inquire)
    : config_(std::move(config)),
      slot_(std::make_shared<std::atomic<std::shared_ptr<const master::MasterChannel>>>(std::move(channel))),
      inquire_(std::move(inquire)) {}

rt::Task<Result<std::shared_ptr<WorkerManagerClient>>> WorkerManagerClient::connect(
    ZembrixConfig config, std::shared_ptr<master_inquire::MasterInquireClient> inquire) {
  auto address = co_await inquire->get_primary_rpc_address();
  if (!address) co_return std::unexpected(std::move(address).error());
  auto channel = co_await master::connect_master_channel(*address, config);
  if (!channel) co_return std::unexpected(std::move(channel).error());
  ZMX_DEBUG(kTarget, "connected to WorkerManagerMasterClientService", {"addr", *address},
            {"auth_type", display_name(config.auth_type)});
  auto client =
      std::make_shared<WorkerManagerClient>(std::move(config), std::move(*channel), std::move(inquire));
  co_return client;
}

rt::Task<Result<void>> WorkerManagerClient::reconnect() {
  // Resets the inquire client's primary before asking for the address, so the address comes from a
  // fresh lookup.
  co_await inquire_->reset_primary();
  auto address = co_await inquire_->get_primary_rpc_address();
  if (!address) co_return std::unexpected(std::move(address).error());
  auto channel = co_await master::connect_master_channel(*address, config_);
  if (!channel) co_return std::unexpected(std::move(channel).error());
  // Calls already under way keep the old channel they loaded; only later calls see this one.
  slot_->store(std::move(*channel));
  ZMX_DEBUG(kTarget, "reconnected to WorkerManagerMasterClientService", {"addr", *address});
  co_return Result<void>{};
}

rt::Task<Result<std::vector<WorkerInfo>>> WorkerManagerClient::get_worker_info_list_rpc() {
  // The channel is loaded at call time, so a call made after `reconnect` goes to the new primary.
  auto reply = co_await call_internal::unary<block_pb::GetWorkerInfoListPResponse>(
      slot_->load(), generated::methods::kGetWorkerInfoList, block_pb::GetWorkerInfoListPRequest{});
  if (!reply) co_return std::unexpected(std::move(reply).error());
  std::vector<WorkerInfo> workers;
  workers.reserve(reply->worker_infos_size());
  // Each WorkerInfo is moved out of the reply, which is not used again.
  for (auto& info : *reply->mutable_worker_infos()) workers.push_back(std::move(info));
  co_return workers;
}

rt::Task<Result<std::vector<WorkerInfo>>> WorkerManagerClient::get_worker_info_list() {
  // Holds the object across the instrumented task's suspensions.
  auto self = shared_from_this();
  auto span = ZMX_SPAN(logging::Level::info, kTarget, "get_worker_info_list");
  auto task = fetch_with_failover();
  co_return co_await rt::instrument(std::move(span), std::move(task));
}

rt::Task<Result<std::vector<WorkerInfo>>> WorkerManagerClient::fetch_with_failover() {
  auto self = shared_from_this();
  auto workers = co_await get_worker_info_list_rpc();
  // A success, or a failure that is not retriable, is returned unchanged with no reconnect.
  if (workers || !master::is_retriable(workers.error())) co_return workers;
  // The Master may have failed over: follow the primary once before giving up.
  ZMX_WARN(kTarget, "worker list fetch failed; reconnecting to the primary master",
           {"error", workers.error().to_string()});
  if (auto reconnected = co_await reconnect(); !reconnected) {
    ZMX_WARN(kTarget, "worker manager reconnect failed", {"error", reconnected.error().to_string()});
    // The first call's error is returned, not the reconnect's; the reconnect's is only logged.
    co_return workers;
  }
  // The second call's result is final, whether it succeeds or fails; there is no third attempt.
  co_return co_await get_worker_info_list_rpc();
}

}  // namespace zembrix_sdk::client::worker_manager
