#pragma once

// The test cluster's Master: the file-system master service over a `MasterNamespace`, the
// worker-manager service, the service-version probe and SASL authentication, served as handlers
// of a `ClusterServer` (so the server's call records and scripted faults apply to it as well).
// Every method but authentication takes one request and is answered at once, by a reactor on
// gRPC's threads, so that a client with many calls in flight measures itself, not this Master.
//
// `MasterGroup` runs several Masters over one shared namespace, as a highly available cluster
// does: one is primary, the others answer as standbys, the primary can be switched while a test
// runs, and a Master can be stopped and started again on the same port.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "com/vantel/lum/zembrix/grpc/metric.pb.h"
#include "master_namespace.h"
#include "server.h"

namespace zembrix_sdk::testing {

inline constexpr char kFileSystemMasterService[] =
    "/com.vantel.lum.zembrix.grpc.file.FileSystemMasterClientService/";
inline constexpr char kGetWorkerInfoListPath[] =
    "/com.vantel.lum.zembrix.grpc.block.WorkerManagerMasterClientService/GetWorkerInfoList";
inline constexpr char kGetServiceVersionPath[] =
    "/com.vantel.lum.zembrix.grpc.version.ServiceVersionClientService/getServiceVersion";
inline constexpr char kAuthenticatePath[] =
    "/com.vantel.lum.zembrix.grpc.sasl.SaslAuthenticationService/authenticate";
inline constexpr char kMetricsHeartbeatPath[] =
    "/com.vantel.lum.zembrix.grpc.metric.MetricsMasterClientService/MetricsHeartbeat";

// "/com...FileSystemMasterClientService/<method>".
std::string master_path(const std::string& method);

// How the Master answers the `authenticate` stream.
enum class SaslMode {
  Accept,             // SUCCESS after the first message (and after `challenges` challenges)
  Reject,             // UNAUTHENTICATED after the first message
  CloseEarly,         // ends the stream with OK after the first message, without SUCCESS
  HangBeforeHeaders,  // never answers; the response headers never come
  HangAfterChallenge  // one challenge, then silence
};

class FakeMaster {
 public:
  // Registers the Master's handlers on `server`. `ns` is shared with other Masters of a group.
  FakeMaster(ClusterServer& server, std::shared_ptr<MasterNamespace> ns);
  FakeMaster(const FakeMaster&) = delete;
  FakeMaster& operator=(const FakeMaster&) = delete;

  // A primary answers everything; a standby answers the probe NOT_FOUND and every file-system or
  // worker-manager call UNAVAILABLE.
  void set_primary(bool primary) { primary_ = primary; }
  bool primary() const { return primary_; }

  void set_sasl_mode(SaslMode mode, int challenges = 0);
  // When set, file-system and worker-manager calls whose "channel-id" was not authenticated by
  // this Master are refused with UNAUTHENTICATED.
  void set_require_authenticated_channel(bool require) { require_auth_ = require; }
  // Entries per ListStatus response message.
  void set_list_batch(std::size_t entries) { list_batch_ = entries == 0 ? 1 : entries; }

  // Channel ids this Master authenticated, and the user names it saw.
  std::set<std::string> authenticated_channels() const;
  std::vector<std::string> sasl_usernames() const;
  // Forgets every authenticated channel (as a restarted Master would).
  void forget_channels();

  MasterNamespace& ns() { return *ns_; }
  ClusterServer& server() { return server_; }

  // The metrics reports this Master accepted (as primary), decoded, in arrival order; a report
  // that does not parse is refused with INVALID_ARGUMENT and not kept.
  std::vector<::com::vantel::lum::zembrix::grpc::metric::MetricsHeartbeatPOptions> heartbeats() const;
  // Waits until at least `count` reports were accepted; false on timeout.
  bool wait_for_heartbeats(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  void install();
  void install_metrics_service();
  grpc::Status authenticate(ServerCall& call);
  // OK when the call may go on: the Master is primary and the channel is acceptable.
  grpc::Status admit(const Metadata& metadata) const;

  ClusterServer& server_;
  std::shared_ptr<MasterNamespace> ns_;
  std::atomic<bool> primary_{true};
  std::atomic<bool> require_auth_{false};
  std::atomic<std::size_t> list_batch_{100};
  mutable std::mutex mu_;
  SaslMode sasl_mode_ = SaslMode::Accept;
  int challenges_ = 0;
  std::set<std::string> channels_;
  std::vector<std::string> usernames_;
  mutable std::condition_variable heartbeat_arrived_;
  std::vector<::com::vantel::lum::zembrix::grpc::metric::MetricsHeartbeatPOptions> heartbeats_;
};

// Several Masters over one namespace; Master 0 is primary at the start.
class MasterGroup {
 public:
  explicit MasterGroup(std::size_t masters = 1);
  ~MasterGroup();

  std::size_t size() const { return servers_.size(); }
  // "127.0.0.1:<port>" of each Master, in order; a stopped Master keeps its address.
  std::vector<std::string> addresses() const { return addresses_; }
  std::string address(std::size_t i) const { return addresses_.at(i); }
  // Comma-separated addresses, as a master address list is configured.
  std::string address_list() const;

  // Makes Master `i` the only primary.
  void set_primary(std::size_t i);
  // Stops Master `i` (its port refuses connections) / starts it again on the same port, with
  // the same role and settings, having forgotten its authenticated channels.
  void stop(std::size_t i);
  void restart(std::size_t i);
  bool running(std::size_t i) const { return servers_.at(i) != nullptr; }

  // Throw std::logic_error while the Master is stopped.
  FakeMaster& master(std::size_t i) { return running_or_throw(masters_, i); }
  ClusterServer& server(std::size_t i) { return running_or_throw(servers_, i); }
  MasterNamespace& ns() { return *ns_; }
  // Apply to every Master, also to restarted ones.
  void set_sasl_mode(SaslMode mode, int challenges = 0);
  void set_require_authenticated_channel(bool require);

 private:
  void start(std::size_t i, int port);
  template <typename T>
  static T& running_or_throw(const std::vector<std::unique_ptr<T>>& items, std::size_t i) {
    if (!items.at(i)) throw std::logic_error("master " + std::to_string(i) + " is stopped");
    return *items[i];
  }

  std::shared_ptr<MasterNamespace> ns_;
  std::vector<std::string> addresses_;
  std::vector<int> ports_;
  std::vector<std::unique_ptr<ClusterServer>> servers_;
  std::vector<std::unique_ptr<FakeMaster>> masters_;
  std::vector<std::unique_ptr<PortReservation>> reserved_;  // the ports of stopped Masters
  std::size_t primary_ = 0;
  SaslMode sasl_mode_ = SaslMode::Accept;
  int challenges_ = 0;
  bool require_auth_ = false;
};

}  // namespace zembrix_sdk::testing
