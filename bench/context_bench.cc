// Connecting a client context with four master clients against connecting one master client, to
// the same test Master in one process. The context's master connects and its worker-manager
// connect run side by side, so its connect should cost little more than the slowest single
// connection (goal: at most 1.5 times one `MasterClient::connect`).
//
// With one master client (argument 1) the difference is what the context adds beyond its
// master connect: the worker list, the router, the caches and the tasks.
//
// Each iteration runs both connects once, alternating which goes first, so slow phases of the
// machine hit both alike; the reported figures are the medians over the iterations and their
// ratio (`ratio` = context / master client).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "block/router.h"
#include "client/master.h"
#include "client/master_inquire.h"
#include "cluster/fake_master.h"
#include "context.h"
#include "rt/runtime.h"

namespace zembrix_sdk::context {
namespace {

using Clock = std::chrono::steady_clock;
namespace block_pb = ::com::vantel::lum::zembrix::grpc::block;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

ZembrixConfig bench_config(const std::string& address, std::int64_t master_clients) {
  ZembrixConfig config = ZembrixConfig::defaults();
  config.master_addr = address;
  config.auth_username = "bench";
  config.master_connection_pool_size = static_cast<std::uint64_t>(master_clients);
  return config;
}

void BM_ContextConnectVsMasterClientConnect(benchmark::State& state) {
  testing::MasterGroup masters;
  std::vector<block_pb::WorkerInfo> workers;
  for (int i = 0; i < 3; ++i) {
    block_pb::WorkerInfo w;
    w.set_id(i + 1);
    w.mutable_address()->set_host("127.0.0.1");
    w.mutable_address()->set_rpc_port(29100 + i);
    w.set_virtual_node_num(100);
    workers.push_back(std::move(w));
  }
  masters.ns().set_workers(workers);
  rt::Runtime runtime{{.worker_threads = 4}};
  const ZembrixConfig config = bench_config(masters.address(0), state.range(0));

  auto context_once = [&] {
    const auto start = Clock::now();
    auto context = runtime.block_on(FileSystemContext::connect(config));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!context) std::abort();
    runtime.block_on((*context)->close());
    return ms;
  };
  auto master_once = [&] {
    const auto start = Clock::now();
    auto client = runtime.block_on(client::master::MasterClient::connect(
        config, client::master_inquire::make_master_inquire_client(config)));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!client) std::abort();
    return ms;
  };

  std::vector<double> context_ms, master_ms;
  bool context_first = true;
  for (auto _ : state) {
    if (context_first) {
      context_ms.push_back(context_once());
      master_ms.push_back(master_once());
    } else {
      master_ms.push_back(master_once());
      context_ms.push_back(context_once());
    }
    context_first = !context_first;
  }
  const double c = median(context_ms), m = median(master_ms);
  state.counters["context_ms"] = c;
  state.counters["master_client_ms"] = m;
  state.counters["ratio"] = c / m;
}
BENCHMARK(BM_ContextConnectVsMasterClientConnect)
    ->Arg(4)
    ->Arg(1)
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace zembrix_sdk::context
