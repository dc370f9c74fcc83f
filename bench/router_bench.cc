// Worker choice: building the hash ring of a cluster (5000 points per Worker), walking it for a
// block's replicas, the read choice from known locations, taking a snapshot of the router from
// several threads at once, and the fingerprint that spares the rebuild on an unchanged refresh.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "block/router.h"
#include "rt/runtime.h"

namespace {

using zembrix_sdk::block::BlockLocations;
using zembrix_sdk::block::build_ring;
using zembrix_sdk::block::HashRing;
using zembrix_sdk::block::WorkerInfo;
using zembrix_sdk::block::WorkerList;
using zembrix_sdk::block::WorkerRouter;
using zembrix_sdk::block::WorkerSnapshot;

// `n` Workers on distinct hosts with the default number of ring points.
WorkerList cluster(std::int64_t n) {
  WorkerList workers;
  for (std::int64_t i = 0; i < n; ++i) {
    WorkerInfo w;
    w.set_id(1000 + i);
    w.mutable_address()->set_host("worker-" + std::to_string(i) + ".cluster");
    w.mutable_address()->set_rpc_port(29999);
    w.set_capacity_bytes(std::int64_t{1} << 40);
    workers.push_back(w);
  }
  return workers;
}

// A router holding `n` Workers (the update runs once, on a runtime of its own).
std::shared_ptr<WorkerRouter> router_of(std::int64_t n) {
  auto router = WorkerRouter::create();
  zembrix_sdk::rt::Runtime runtime({.worker_threads = 1, .max_blocking_threads = 1});
  runtime.block_on(router->update_workers(cluster(n)));
  return router;
}

// Block ids as the Master hands them out: a container id in the high bits, a sequence below.
std::int64_t block_id(std::uint64_t i) { return (std::int64_t{1} << 24) * (1 + (i >> 4)) + (i & 15); }

void BM_RingBuild(benchmark::State& state) {
  const WorkerList workers = cluster(state.range(0));
  std::size_t points = 0;
  for (auto _ : state) {
    HashRing ring = build_ring(workers);
    points = ring.size();
    benchmark::DoNotOptimize(ring.data());
  }
  state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_RingBuild)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_SelectWorkers(benchmark::State& state) {
  auto router = router_of(100);
  WorkerSnapshot snapshot = router->snapshot();
  const auto count = static_cast<std::size_t>(state.range(0));
  std::uint64_t i = 0;
  for (auto _ : state) {
    auto chosen = snapshot.select_workers(block_id(i++), count);
    benchmark::DoNotOptimize(chosen);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SelectWorkers)->Arg(1)->Arg(3);

void BM_SelectWorkersForReadFromLocations(benchmark::State& state) {
  auto router = router_of(100);
  WorkerSnapshot snapshot = router->snapshot();
  BlockLocations locations;
  locations.Add()->set_worker_id(1050);
  std::uint64_t i = 0;
  for (auto _ : state) {
    auto chosen = snapshot.select_workers_for_read(block_id(i++), locations, 1, 3);
    benchmark::DoNotOptimize(chosen);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SelectWorkersForReadFromLocations);

// Every reader, stream and writer takes one; they run on all worker threads at once.
void BM_Snapshot(benchmark::State& state) {
  static std::shared_ptr<WorkerRouter> router = router_of(100);
  for (auto _ : state) {
    WorkerSnapshot snapshot = router->snapshot();
    benchmark::DoNotOptimize(snapshot);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Snapshot)->Threads(1)->Threads(4);

void BM_WorkerListFingerprint(benchmark::State& state) {
  const WorkerList workers = cluster(100);
  for (auto _ : state) benchmark::DoNotOptimize(zembrix_sdk::block::worker_list_fingerprint(workers));
}
BENCHMARK(BM_WorkerListFingerprint);

}  // namespace
