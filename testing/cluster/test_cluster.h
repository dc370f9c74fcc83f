#pragma once

// The test cluster: one or more Master servers and a number of Worker servers, each a
// `ClusterServer` on loopback. C++ tests build one in-process; Python tests and the demo run the
// `zembrix-test-cluster` program, which holds one and is driven through its control lines
// (control.h).
//
// The Masters (a `MasterGroup`, Master 0 primary at the start) run the test cluster's Master
// (fake_master.h) over one in-memory namespace whose worker list names the Worker servers; the
// list can be changed while a test runs. Each Worker server runs a test Worker (fake_worker.h): an
// in-memory block store, whose UFS streams write below the cluster's UFS directory; like the
// Master it accepts calls on channels it did not authenticate unless a test asks otherwise
// (`FakeWorker::require_authenticated_channel`). Scripts of a server take precedence over its
// behaviours (`ClusterServer::set_handler`). A stopped server's port refuses connections until it
// is restarted on the same address.
//
// Not thread-safe itself: one thread builds, stops and restarts servers and changes the worker
// list (the servers, the Masters and the Workers are thread-safe).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_master.h"
#include "fake_worker.h"
#include "master_namespace.h"
#include "server.h"

namespace zembrix_sdk::testing {

struct TestClusterOptions {
  std::size_t workers = 1;
  // The UFS directory shared by the Workers; empty: a fresh temporary directory, removed with
  // the cluster.
  std::filesystem::path ufs_root;
  // Masters over the one namespace, at least 1.
  std::size_t masters = 1;
  // Worker i listens on, and is registered under, the host 127.0.0.<i + 2> instead of 127.0.0.1,
  // so choices that keep replicas on distinct hosts can pick several Workers (at most 253).
  bool distinct_worker_hosts = false;
  // Every Worker takes block writes and keeps none of their bytes (`FakeWorkerOptions`), so that
  // a write benchmark measures the client.
  bool discard_writes = false;
};

// A server by its control name: "master" (Master 0), "master<i>" or "worker<i>".
struct ServerName {
  bool master = false;
  std::size_t index = 0;
};

class TestCluster {
 public:
  explicit TestCluster(TestClusterOptions options = {});
  ~TestCluster();
  TestCluster(const TestCluster&) = delete;
  TestCluster& operator=(const TestCluster&) = delete;

  // Master 0's server and Master (std::logic_error while Master 0 is stopped).
  ClusterServer& master() { return masters_->server(0); }
  FakeMaster& fake_master() { return masters_->master(0); }
  // Every Master: roles, stop and restart, settings applied to all of them.
  MasterGroup& masters() { return *masters_; }
  MasterNamespace& ns() { return masters_->ns(); }
  // Worker `index`'s server; std::logic_error while it is stopped.
  ClusterServer& worker(std::size_t index);
  // The block store, modes, scripts and records of Worker `index`; they outlive a stop.
  FakeWorker& block_worker(std::size_t index) { return *block_workers_.at(index); }
  const std::filesystem::path& ufs_root() const { return ufs_root_; }
  std::size_t worker_count() const { return workers_.size(); }
  // "<host>:<port>" of every Worker, in index order; a stopped Worker keeps its address.
  std::vector<std::string> worker_addresses() const;
  // The record under which Worker `index` is registered (id index + 1, its host and port).
  const block_pb::WorkerInfo& worker_info(std::size_t index) const { return worker_infos_.at(index); }

  // The worker list the Masters serve becomes these Workers, in this order; empty is allowed. At
  // the start it is every Worker in index order.
  void serve_workers(std::vector<std::size_t> indices);
  const std::vector<std::size_t>& served_workers() const { return served_; }
  // Worker `index`'s record says whether it takes AsyncThrough blocks; the served list follows.
  void set_forbid_write(std::size_t index, bool forbid);

  // Stops Worker `index`'s server (its port refuses connections; it stays in the worker list) /
  // starts it again on the same address with the same block store, modes and records.
  void stop_worker(std::size_t index);
  void restart_worker(std::size_t index);
  bool worker_running(std::size_t index) const { return workers_.at(index) != nullptr; }

  // The server behind a control name; nothing for a malformed name or an index out of range.
  std::optional<ServerName> parse_server_name(std::string_view name) const;
  // A running server by its control name; nullptr when unknown or stopped.
  ClusterServer* server(std::string_view name);

  // {"master": "<Master 0>", "masters": ["127.0.0.1:<port>", ...], "workers": ["<host>:<port>",
  // ...]} on one line.
  std::string addresses_json() const;

 private:
  void start_worker(std::size_t index, int port);
  void wire_storage();

  std::unique_ptr<MasterGroup> masters_;
  std::filesystem::path ufs_root_;
  bool own_ufs_root_ = false;
  // Declared before the servers: a server waits for its handlers, which use the Workers.
  std::vector<std::unique_ptr<FakeWorker>> block_workers_;
  std::vector<block_pb::WorkerInfo> worker_infos_;
  std::vector<std::size_t> served_;
  std::vector<std::unique_ptr<ClusterServer>> workers_;
  std::vector<std::unique_ptr<PortReservation>> reserved_;  // the ports of stopped Workers
};

}  // namespace zembrix_sdk::testing
