// File writes of 1 GiB (16 blocks of 64 MiB, chunks of 1 MiB) against two test Workers on
// loopback hosts of their own, with 1 and 2 replicas per block:
// - sdk: `ZembrixFileWriter` (create on the test Master, one `write` of the whole buffer, close
//   with CompleteFile). Whole chunks go out as slices of the caller's buffer, without a copy.
// - raw (the baseline, bench/raw_write_baseline.h): gRPC's synchronous C++ client writing the same
//   bytes as WriteBlock streams to the same Workers, over channels with the same settings (made by
//   `WorkerClient::connect` from the same configuration); each chunk is copied into its protobuf
//   message and serialised by the generated stub.
// Rounds interleave the four runs (the order alternates from round to round) so that drifts of
// the shared machine hit every side alike; the result is the median rate of each side over the
// rounds and the ratio sdk/raw per replica count. Rounds: ZEMBRIX_BENCH_ROUNDS (default 5).
//
// The test Workers keep blocks in memory (copying each received chunk once); every run's blocks
// are dropped before the next.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "client/master_testing.h"
#include "client/worker.h"
#include "cluster/fake_worker.h"
#include "cluster/test_cluster.h"
#include "context.h"
#include "io/file_writer.h"
#include "raw_write_baseline.h"
#include "rt/runtime.h"

namespace {

using namespace zembrix_sdk;
namespace block_pb = ::com::vantel::lum::zembrix::grpc::block;

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kBlock = 64 * kMiB;
constexpr int64_t kLength = 16 * kBlock;  // 1 GiB
constexpr int64_t kChunk = kMiB;

struct Setup {
  Setup() : runtime(rt::RuntimeOptions{.worker_threads = 4}), cluster({.workers = 0}) {
    std::vector<block_pb::WorkerInfo> infos;
    for (int i = 0; i < 2; ++i) {
      workers.push_back(std::make_unique<testing::FakeWorker>(testing::FakeWorkerOptions{
          .sasl = false, .ufs_root = cluster.ufs_root(), .host = "127.0.0." + std::to_string(i + 2)}));
      block_pb::WorkerInfo info;
      info.set_id(i + 1);
      info.mutable_address()->set_host("127.0.0." + std::to_string(i + 2));
      info.mutable_address()->set_rpc_port(workers.back()->port());
      info.mutable_address()->set_data_port(workers.back()->port());
      info.set_alive(true);
      info.set_capacity_bytes(int64_t{1} << 40);
      infos.push_back(info);
    }
    cluster.ns().set_workers(infos);
    config = client::testing::client_config({cluster.master().address()});
    config.connect_timeout = std::chrono::seconds(30);
    config.request_timeout = std::chrono::seconds(300);
    for (auto& w : workers) {
      auto client = runtime.block_on(client::worker::WorkerClient::connect(w->address(), config)).value();
      stubs.push_back(block_pb::BlockWorker::NewStub(client.channel().grpc_channel()));
      clients.push_back(std::move(client));
    }
    payload = std::make_shared<const std::string>(testing::FakeWorker::pattern(kLength, 3));
  }

  std::shared_ptr<context::FileSystemContext> context(int replicas) {
    auto& ctx = contexts[replicas];
    if (!ctx) {
      ZembrixConfig c = config;
      c.file_replication_number = replicas;
      ctx = runtime.block_on(context::FileSystemContext::connect(c)).value();
    }
    return ctx;
  }

  void drop_blocks() {
    for (auto& w : workers) {
      for (int64_t id : w->block_ids()) w->remove_block(id);
    }
  }

  // Seconds of one run; negative when it failed.
  double sdk_run(int replicas) {
    const std::string path = "/bench/w" + std::to_string(next++);
    io::CreateFilePOptions options;
    options.set_block_size_bytes(kBlock);
    options.set_write_type(1);
    const auto start = std::chrono::steady_clock::now();
    auto n = runtime.block_on(io::ZembrixFileWriter::write_file(
        context(replicas), path, io::Bytes(payload, payload->data(), payload->size()), options));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    drop_blocks();
    return n ? s : -1;
  }

  double raw_run(int replicas) {
    std::vector<block_pb::BlockWorker::Stub*> to;
    for (int i = 0; i < replicas; ++i) to.push_back(stubs[i].get());
    const int64_t first = (int64_t{1} << 40) + int64_t{next++} * 64;
    const auto start = std::chrono::steady_clock::now();
    const bool ok = zembrix_bench::raw_write_blocks(to, *payload, first, kBlock, kChunk);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    drop_blocks();
    return ok ? s : -1;
  }

  rt::Runtime runtime;
  testing::TestCluster cluster;
  std::vector<std::unique_ptr<testing::FakeWorker>> workers;
  ZembrixConfig config;
  std::vector<client::worker::WorkerClient> clients;
  std::vector<std::unique_ptr<block_pb::BlockWorker::Stub>> stubs;
  std::map<int, std::shared_ptr<context::FileSystemContext>> contexts;
  std::shared_ptr<const std::string> payload;
  int next = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void BM_FileWriteInterleaved(benchmark::State& state) {
  static Setup* setup = new Setup();
  const char* env = std::getenv("ZEMBRIX_BENCH_ROUNDS");
  const int rounds = env ? std::max(1, std::atoi(env)) : 5;
  for (auto _ : state) {
    std::map<std::string, std::vector<double>> rates;  // GB/s by side
    for (int round = 0; round < rounds; ++round) {
      for (int replicas : {1, 2}) {
        for (int k = 0; k < 2; ++k) {
          const bool sdk = (k == 0) == (round % 2 == 0);
          const double s = sdk ? setup->sdk_run(replicas) : setup->raw_run(replicas);
          if (s < 0) {
            state.SkipWithError(sdk ? "sdk write failed" : "raw write failed");
            return;
          }
          rates[(sdk ? "sdk_" : "raw_") + std::to_string(replicas) + "r"].push_back(kLength / s / 1e9);
        }
      }
    }
    for (int replicas : {1, 2}) {
      const std::string r = std::to_string(replicas) + "r";
      const double sdk = median(rates["sdk_" + r]), raw = median(rates["raw_" + r]);
      state.counters["sdk_" + r + "_GBps"] = sdk;
      state.counters["raw_" + r + "_GBps"] = raw;
      state.counters["ratio_" + r] = sdk / raw;
      std::printf("replicas %d: sdk %.3f GB/s, raw %.3f GB/s, ratio sdk/raw %.2f (medians of %d rounds)\n",
                  replicas, sdk, raw, sdk / raw, rounds);
    }
  }
}

BENCHMARK(BM_FileWriteInterleaved)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
