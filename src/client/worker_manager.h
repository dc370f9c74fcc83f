#pragma once

// The client of the primary Master's worker-manager service: fetches the list of the cluster's
// Workers. Used by the context's connect and by its worker-refresh task.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "client/master.h"
#include "client/master_inquire.h"
#include "com/vantel/lum/zembrix/grpc/block.pb.h"
#include "config.h"
#include "error.h"
#include "rt/runtime.h"

namespace zembrix_sdk::client::worker_manager {

using WorkerInfo = ::com::vantel::lum::zembrix::grpc::block::WorkerInfo;

// Shared (`connect` returns a shared handle). Its operations are member coroutines that use `this`:
// callers keep a shared handle until the operation has ended or been dropped; the context's
// worker-refresh task holds one for its whole life.
class WorkerManagerClient : public std::enable_shared_from_this<WorkerManagerClient> {
 public:
  // Asks the inquire client for the primary, opens and authenticates a channel to it.
  static rt::Task<Result<std::shared_ptr<WorkerManagerClient>>> connect(
      ZembrixConfig config, std::shared_ptr<master_inquire::MasterInquireClient> inquire);

  // The Workers the Master knows, in its order (an empty list is a success). A retriable failure
  // (see `master::is_retriable`) is followed by one rediscovery of the primary, a reconnect and one
  // more call, so that the list follows a Master failover; every other failure is returned at once.
  rt::Task<Result<std::vector<WorkerInfo>>> get_worker_info_list();
  // One GetWorkerInfoList call on the current channel.
  rt::Task<Result<std::vector<WorkerInfo>>> get_worker_info_list_rpc();

  std::shared_ptr<const master::MasterChannel> channel() const { return slot_->load(); }

  WorkerManagerClient(ZembrixConfig config, std::shared_ptr<const master::MasterChannel> channel,
                      std::shared_ptr<master_inquire::MasterInquireClient> inquire);

 private:
  rt::Task<Result<void>> reconnect();
  rt::Task<Result<std::vector<WorkerInfo>>> fetch_with_failover();

  const ZembrixConfig config_;
  const std::shared_ptr<std::atomic<std::shared_ptr<const master::MasterChannel>>> slot_;
  const std::shared_ptr<master_inquire::MasterInquireClient> inquire_;
};

}  // namespace zembrix_sdk::client::worker_manager
