#pragma once

// The test cluster: one Master server and a number of Worker servers, each a `ClusterServer` on
// loopback. C++ tests build one in-process; Python tests and the demo run the
// `zembrix-test-cluster` program, which holds one and is driven through its control lines
// (control.h).
//
// The Master server runs the test cluster's Master (fake_master.h) over an in-memory namespace
// whose worker list names the Worker servers. Each Worker server runs a test Worker
// (fake_worker.h): an in-memory block store, whose UFS streams write below the cluster's UFS
// directory; like the Master it accepts calls on channels it did not authenticate unless a test
// asks otherwise (`FakeWorker::require_authenticated_channel`). Scripts of a server take precedence over its
// behaviours
// (`ClusterServer::set_handler`).

#include <cstddef>
#include <memory>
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
};

class TestCluster {
 public:
  explicit TestCluster(TestClusterOptions options = {});
  ~TestCluster();
  TestCluster(const TestCluster&) = delete;
  TestCluster& operator=(const TestCluster&) = delete;

  ClusterServer& master() { return *master_; }
  FakeMaster& fake_master() { return *fake_master_; }
  MasterNamespace& ns() { return *ns_; }
  ClusterServer& worker(std::size_t index) { return *workers_.at(index); }
  // The block store, modes, scripts and records of Worker `index`.
  FakeWorker& block_worker(std::size_t index) { return *block_workers_.at(index); }
  const std::filesystem::path& ufs_root() const { return ufs_root_; }
  std::size_t worker_count() const { return workers_.size(); }
  std::vector<std::string> worker_addresses() const;

  // A server by its control name: "master", "worker0", "worker1", ...; nullptr when unknown.
  ClusterServer* server(std::string_view name);

  // {"master": "127.0.0.1:<port>", "workers": ["127.0.0.1:<port>", ...]} on one line.
  std::string addresses_json() const;

 private:
  // Declared before the servers: a server waits for its handlers, which use these.
  std::shared_ptr<MasterNamespace> ns_;
  std::unique_ptr<FakeMaster> fake_master_;
  std::filesystem::path ufs_root_;
  bool own_ufs_root_ = false;
  std::vector<std::unique_ptr<FakeWorker>> block_workers_;
  std::unique_ptr<ClusterServer> master_;
  std::vector<std::unique_ptr<ClusterServer>> workers_;
};

}  // namespace zembrix_sdk::testing
