/*
 * Builds an in-process cluster: a MasterGroup over one namespace, plus one FakeWorker per index,
 * each attached to its own ClusterServer on loopback. The constructor makes every Worker's
 * registration record, starts its server, then hands the whole list to the namespace and routes
 * block removal to the Workers. Stopping a Worker drops its server but holds its host and port in
 * a PortReservation, so a restart binds the same address while the block store stays. Control
 * names such as "worker2" are checked against the current counts, and all addresses can be printed
 * as one JSON line.
 */
#include "test_cluster.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <stdexcept>

namespace zembrix_sdk::testing {

TestCluster::TestCluster(TestClusterOptions options)
    : masters_(std::make_unique<MasterGroup>(options.masters)), ufs_root_(options.ufs_root) {
  if (ufs_root_.empty()) {
    // The counter is shared by every cluster in the process, so with the pid each directory name
    // differs, e.g. zembrix-ufs-4242-0, then zembrix-ufs-4242-1.
    static std::atomic<int> clusters{0};
    ufs_root_ = std::filesystem::temp_directory_path() /
                ("zembrix-ufs-" + std::to_string(::getpid()) + "-" + std::to_string(clusters++));
    own_ufs_root_ = true;
  }
  std::filesystem::create_directories(ufs_root_);
  if (options.distinct_worker_hosts && options.workers > 253) {
    throw std::invalid_argument("at most 253 Workers get hosts of their own in 127.0.0.0/24");
  }
  // Both vectors are sized up front because start_worker writes into them by index.
  workers_.resize(options.workers);
  reserved_.resize(options.workers);
  for (std::size_t i = 0; i < options.workers; ++i) {
    block_workers_.push_back(std::make_unique<FakeWorker>(FakeWorkerOptions{
        .sasl = false, .ufs_root = ufs_root_, .listen = false, .discard_writes = options.discard_writes}));
    block_pb::WorkerInfo info;
    info.set_id(static_cast<std::int64_t>(i + 1));
    info.mutable_address()->set_host(options.distinct_worker_hosts ? "127.0.0." + std::to_string(i + 2)
                                                                   : "127.0.0.1");
    info.set_alive(true);
    info.set_capacity_bytes(std::int64_t{1} << 30);
    info.set_used_bytes(0);
    worker_infos_.push_back(std::move(info));
    // Port 0 lets the server pick a free port, which start_worker then copies into the record.
    start_worker(i, 0);
    served_.push_back(i);
  }
  // Runs after the loop so that the list the Masters get carries every Worker's real port.
  serve_workers(served_);
  wire_storage();
}

// The Master frees removed blocks on every Worker, and finds UFS files where the Workers write them.
void TestCluster::wire_storage() {
  ns().set_ufs_root(ufs_root_);
  ns().on_blocks_removed(
      [this](const std::vector<std::int64_t>& block_ids, const std::vector<std::int64_t>& file_ids) {
        // A block whose id, with its low 24 bits cleared, equals a removed file id is removed too:
        // 0x5000003 & ~0xFFFFFF gives 0x5000000.
        constexpr std::int64_t kIndexBits = (std::int64_t{1} << 24) - 1;
        for (auto& worker : block_workers_) {
          for (auto id : block_ids) worker->remove_block(id);
          for (auto id : worker->block_ids()) {
            if (std::find(file_ids.begin(), file_ids.end(), id & ~kIndexBits) != file_ids.end())
              worker->remove_block(id);
          }
        }
      });
}

TestCluster::~TestCluster() {
  // The servers end their calls before the Workers their handlers use go.
  workers_.clear();
  // The Masters go after the Worker servers, once no Worker call is still running.
  masters_.reset();
  if (own_ufs_root_) {
    std::error_code ignored;
    std::filesystem::remove_all(ufs_root_, ignored);
  }
}

void TestCluster::start_worker(std::size_t index, int port) {
  block_pb::WorkerInfo& info = worker_infos_[index];
  workers_[index] = std::make_unique<ClusterServer>(port, info.address().host());
  // The reservation is dropped only after the new server holds the port.
  reserved_[index].reset();
  block_workers_[index]->attach(*workers_[index]);
  // One port serves both RPC and data.
  info.mutable_address()->set_rpc_port(workers_[index]->port());
  info.mutable_address()->set_data_port(workers_[index]->port());
}

ClusterServer& TestCluster::worker(std::size_t index) {
  if (!workers_.at(index)) throw std::logic_error("worker " + std::to_string(index) + " is stopped");
  return *workers_[index];
}

void TestCluster::stop_worker(std::size_t index) {
  if (!workers_.at(index)) return;
  // The reservation keeps the host and port from being taken until restart_worker binds them
  // again.
  reserved_[index] = std::make_unique<PortReservation>(workers_[index]->host(), workers_[index]->port());
  workers_[index].reset();
}

void TestCluster::restart_worker(std::size_t index) {
  if (workers_.at(index)) return;
  // The recorded RPC port is the one the stopped server had.
  start_worker(index, worker_infos_[index].address().rpc_port());
}

void TestCluster::serve_workers(std::vector<std::size_t> indices) {
  std::vector<block_pb::WorkerInfo> infos;
  // at() throws on a bad index before served_ or the Masters' list changes.
  for (std::size_t i : indices) infos.push_back(worker_infos_.at(i));
  served_ = std::move(indices);
  ns().set_workers(std::move(infos));
}

void TestCluster::set_forbid_write(std::size_t index, bool forbid) {
  worker_infos_.at(index).set_forbid_write(forbid);
  // Republishes the list, so the Masters see the new flag.
  serve_workers(served_);
}

std::vector<std::string> TestCluster::worker_addresses() const {
  std::vector<std::string> out;
  for (const auto& info : worker_infos_) {
    out.push_back(info.address().host() + ":" + std::to_string(info.address().rpc_port()));
  }
  return out;
}

std::optional<ServerName> TestCluster::parse_server_name(std::string_view name) const {
  // Bare "master" is Master 0, the same as "master0".
  if (name == "master") return ServerName{.master = true, .index = 0};
  ServerName parsed;
  std::string_view digits;
  if (name.starts_with("master")) {
    parsed.master = true;
    digits = name.substr(6);
  } else if (name.starts_with("worker")) {
    digits = name.substr(6);
  } else {
    return std::nullopt;
  }
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed.index);
  // Rejects "worker" (no digits), "worker1x" (trailing text) and "worker3" when there are only
  // three Workers.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      parsed.index >= (parsed.master ? masters_->size() : workers_.size())) {
    return std::nullopt;
  }
  return parsed;
}

ClusterServer* TestCluster::server(std::string_view name) {
  auto parsed = parse_server_name(name);
  if (!parsed) return nullptr;
  if (parsed->master) {
    return masters_->running(parsed->index) ? &masters_->server(parsed->index) : nullptr;
  }
  // nullptr while that Worker is stopped.
  return workers_[parsed->index].get();
}

std::string TestCluster::addresses_json() const {
  auto list = [](const std::vector<std::string>& addresses) {
    std::string out = "[";
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      // Gives ["a", "b"]; an empty list gives [].
      out += (i > 0 ? ", \"" : "\"") + addresses[i] + "\"";
    }
    return out + "]";
  };
  return "{\"master\": \"" + masters_->address(0) + "\", \"masters\": " + list(masters_->addresses()) +
         ", \"workers\": " + list(worker_addresses()) + "}";
}

}  // namespace zembrix_sdk::testing
