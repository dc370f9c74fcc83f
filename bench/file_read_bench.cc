// File reads against one test Worker (its own server) and one test Master on loopback:
//
//   read_file    `ZembrixFileReader::read_file_with_context` of a 1 GiB file (16 blocks of 64 MiB):
//                status, Worker choice, one ReadBlock stream per block, one after another, each
//                chunk copied once into the one result buffer
//   raw          gRPC's synchronous C++ client reading the same 16 blocks one after another
//                (raw_block_read.h): one stream per block, an acknowledgement per chunk, each
//                chunk copied once into one buffer, over the library's own channel to the Worker
//   stream_<n>   `ZembrixFileInStream::read` of the first 256 MiB of the file with a caller
//                buffer of n bytes (4 KiB, 64 KiB, 1 MiB), copying into that buffer
//
// Each repetition runs every side once, in an order that rotates from one repetition to the next,
// so slow phases of the machine hit all alike. The figures are medians over the repetitions
// (GB/s) and their ratios to `raw`. Both `read_file` and `raw` fill a freshly allocated buffer on
// every repetition, so both pay for faulting in its pages.
//
// Copies per byte (besides gRPC's own, from the socket into its receive slices): 1 on every
// side. `raw` and `read_file` copy each chunk straight from the received slices into the result
// buffer; a stream read copies from the received slices into the caller's buffer, and the bytes
// that do not fit stay in those slices until a later read copies them out.
//
// Repetitions: FILE_READ_BENCH_REPS (default 7).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cluster/fake_master.h"
#include "cluster/fake_worker.h"
#include "context.h"
#include "io/file_in_stream.h"
#include "io/file_reader.h"
#include "raw_block_read.h"
#include "rt/runtime.h"

namespace zembrix_sdk::io {
namespace {

using Clock = std::chrono::steady_clock;
namespace block_pb = ::com::vantel::lum::zembrix::grpc::block;

constexpr std::int64_t kMiB = 1 << 20;
constexpr std::int64_t kBlock = 64 * kMiB;
constexpr int kBlocks = 16;  // 1 GiB
constexpr std::int64_t kFile = kBlocks * kBlock;
constexpr std::int64_t kStreamBytes = 256 * kMiB;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Fixture {
  Fixture() : runtime(rt::RuntimeOptions{.worker_threads = 4}) {
    block_pb::WorkerInfo info;
    info.set_id(1);
    info.mutable_address()->set_host("127.0.0.1");
    info.mutable_address()->set_rpc_port(worker.port());
    info.mutable_address()->set_data_port(worker.port());
    masters.ns().set_workers({info});
    auto file = masters.ns().add_file("/big", kFile, kBlock);
    for (int i = 0; i < file.block_ids_size(); ++i) {
      worker.put_block(file.block_ids(i), testing::FakeWorker::pattern(kBlock, i));
      blocks.push_back({file.block_ids(i), kBlock});
    }
    ZembrixConfig config = ZembrixConfig::defaults();
    config.master_addr = masters.address(0);
    config.auth_username = "bench";
    context = runtime.block_on(context::FileSystemContext::connect(config)).value();
    raw_client = runtime.block_on(context->worker_pool->get_or_create(worker.address())).value();
  }
  ~Fixture() { runtime.block_on(context->close()); }

  testing::MasterGroup masters;
  testing::FakeWorker worker;
  rt::Runtime runtime;
  std::vector<bench::RawBlock> blocks;
  std::shared_ptr<context::FileSystemContext> context;
  std::optional<client::worker::WorkerClient> raw_client;
};

// Reads `total` bytes from the start of the file through an input stream, `n` bytes per call.
rt::Task<std::int64_t> stream_read(std::shared_ptr<context::FileSystemContext> context, std::size_t n,
                                   std::int64_t total) {
  auto stream = co_await ZembrixFileInStream::open_with_context(std::move(context), "/big");
  if (!stream) co_return -1;
  std::vector<char> buffer(n);
  std::int64_t got = 0;
  while (got < total) {
    auto r = co_await stream->read(std::span<char>(buffer));
    if (!r || *r == 0) co_return -1;
    benchmark::DoNotOptimize(buffer.data());
    got += static_cast<std::int64_t>(*r);
  }
  co_return got;
}

void BM_FileRead(benchmark::State& state) {
  Fixture f;
  const char* env = std::getenv("FILE_READ_BENCH_REPS");
  const int reps = std::max(1, env ? std::atoi(env) : 7);

  struct Side {
    std::string name;
    std::int64_t bytes;
    std::function<bool()> run;
    std::vector<double> gbps;
  };
  std::vector<Side> sides;
  sides.push_back({"raw", kFile, [&] {
                     std::unique_ptr<char[]> buffer(new char[kFile]);
                     const bool ok = bench::raw_read_blocks(
                         *f.raw_client->channel().grpc_channel(), f.raw_client->channel_id(), f.blocks,
                         static_cast<std::int64_t>(f.context->config->chunk_size), buffer.get());
                     benchmark::DoNotOptimize(buffer.get());
                     return ok;
                   }});
  sides.push_back({"read_file", kFile, [&] {
                     auto got =
                         f.runtime.block_on(ZembrixFileReader::read_file_with_context(f.context, "/big"));
                     return got && got->size() == static_cast<std::size_t>(kFile);
                   }});
  for (std::size_t n : {std::size_t{4} << 10, std::size_t{64} << 10, std::size_t{1} << 20}) {
    sides.push_back({"stream_" + std::to_string(n >> 10) + "k", kStreamBytes, [&f, n] {
                       return f.runtime.block_on(stream_read(f.context, n, kStreamBytes)) == kStreamBytes;
                     }});
  }

  // Once, before timing: the library's bytes are the Worker's bytes.
  {
    auto got = f.runtime.block_on(ZembrixFileReader::read_file_with_context(f.context, "/big"));
    for (int i = 0; got && i < kBlocks; ++i) {
      if (got->view().substr(static_cast<std::size_t>(i * kBlock), kBlock) !=
          *f.worker.block(f.blocks[i].id)) {
        state.SkipWithError("read_file returned other bytes than the Worker holds");
        return;
      }
    }
  }

  for (auto _ : state) {
    for (int r = 0; r < reps; ++r) {
      for (std::size_t k = 0; k < sides.size(); ++k) {
        Side& side = sides[(k + static_cast<std::size_t>(r)) % sides.size()];
        const auto start = Clock::now();
        if (!side.run()) {
          state.SkipWithError((side.name + " failed").c_str());
          return;
        }
        const double s = std::chrono::duration<double>(Clock::now() - start).count();
        side.gbps.push_back(static_cast<double>(side.bytes) / s / 1e9);
      }
    }
  }
  const double raw = median(sides[0].gbps);
  for (const Side& side : sides) {
    const double m = median(side.gbps);
    state.counters[side.name + "_GBps"] = m;
    if (&side != &sides[0]) state.counters[side.name + "_vs_raw"] = m / raw;
  }
  state.counters["copies_per_byte_raw"] = 1;
  state.counters["copies_per_byte_read_file"] = 1;
  state.counters["copies_per_byte_stream"] = 1;
}

BENCHMARK(BM_FileRead)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zembrix_sdk::io
