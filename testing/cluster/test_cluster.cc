#include "test_cluster.h"

#include <unistd.h>

#include <atomic>
#include <charconv>

namespace zembrix_sdk::testing {

TestCluster::TestCluster(TestClusterOptions options)
    : ns_(std::make_shared<MasterNamespace>()),
      ufs_root_(options.ufs_root),
      master_(std::make_unique<ClusterServer>()) {
  if (ufs_root_.empty()) {
    static std::atomic<int> clusters{0};
    ufs_root_ = std::filesystem::temp_directory_path() /
                ("zembrix-ufs-" + std::to_string(::getpid()) + "-" + std::to_string(clusters++));
    own_ufs_root_ = true;
  }
  std::filesystem::create_directories(ufs_root_);
  for (std::size_t i = 0; i < options.workers; ++i) {
    workers_.push_back(std::make_unique<ClusterServer>());
    block_workers_.push_back(std::make_unique<FakeWorker>(
        FakeWorkerOptions{.sasl = false, .ufs_root = ufs_root_, .listen = false}));
    block_workers_.back()->attach(*workers_.back());
  }
  fake_master_ = std::make_unique<FakeMaster>(*master_, ns_);
  std::vector<block_pb::WorkerInfo> infos;
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    block_pb::WorkerInfo info;
    info.set_id(static_cast<std::int64_t>(i + 1));
    info.mutable_address()->set_host("127.0.0.1");
    info.mutable_address()->set_rpc_port(workers_[i]->port());
    info.mutable_address()->set_data_port(workers_[i]->port());
    info.set_alive(true);
    info.set_capacity_bytes(std::int64_t{1} << 30);
    info.set_used_bytes(0);
    infos.push_back(std::move(info));
  }
  ns_->set_workers(std::move(infos));
}

TestCluster::~TestCluster() {
  // The servers end their calls before the Workers their handlers use go.
  workers_.clear();
  master_.reset();
  if (own_ufs_root_) {
    std::error_code ignored;
    std::filesystem::remove_all(ufs_root_, ignored);
  }
}

std::vector<std::string> TestCluster::worker_addresses() const {
  std::vector<std::string> out;
  for (const auto& w : workers_) out.push_back(w->address());
  return out;
}

ClusterServer* TestCluster::server(std::string_view name) {
  if (name == "master") return master_.get();
  constexpr std::string_view kWorker = "worker";
  if (!name.starts_with(kWorker)) return nullptr;
  std::string_view digits = name.substr(kWorker.size());
  std::size_t index = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      index >= workers_.size()) {
    return nullptr;
  }
  return workers_[index].get();
}

std::string TestCluster::addresses_json() const {
  std::string out = "{\"master\": \"" + master_->address() + "\", \"workers\": [";
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + workers_[i]->address() + "\"";
  }
  out += "]}";
  return out;
}

}  // namespace zembrix_sdk::testing
