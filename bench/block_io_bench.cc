// Block streams against one test Worker on loopback: 1 GiB read as 16 blocks of 64 MiB through
// GrpcBlockReader, against gRPC's own synchronous C++ client reading the same bytes from the same
// Worker over the same channel (compare the rates); the same for writes through GrpcBlockWriter,
// against a second test Worker that discards what it is sent (it keeps no copy, so the client is
// what the write benchmarks measure).
//
// What each read side does per block:
// - BM_ReadGrpcBlockReader: `GrpcBlockReader::open` + `read_all`. One ReadBlock call, one
//   acknowledgement per chunk, the request side half-closed after the last chunk. The reader
//   takes each response from the call on the runtime thread its arrival wakes (one hand-off from
//   gRPC's thread per chunk at most, none while responses wait), locates the chunk's bytes in
//   the received message's slices, copies them once into the block buffer, frees the message and
//   writes the acknowledgement to the call from that same thread.
//   Block buffers come from a small cache of prefaulted mappings, so after the first block the
//   reader fills an already mapped buffer: compare it with `reused:1` below.
// - BM_ReadRawGrpc/reused:R/pb:0 (the baseline): gRPC's synchronous client on the raw method
//   (messages as grpc::ByteBuffer), the same request, an acknowledgement per chunk and
//   WritesDone + Finish after the last chunk; each chunk's bytes are located in the received
//   slices and copied once into the block buffer, i.e. the reader's work. `reused:1` fills one
//   buffer reused for every block (the reader's steady state); `reused:0` a fresh `new char[]`
//   per block, which pays for faulting in 64 MiB of fresh pages each time.
// - BM_ReadRawGrpc/reused:1/pb:1 (reference only): the generated stub, which parses each
//   response into a protobuf string (one copy) before it is copied into the buffer (a second).
// - BM_ReadLoopbackSocket (the ceiling): 1 GiB over a plain loopback TCP connection, no framing.
// - BM_ReadConcurrentStreamsPeakMemory: 64 block streams at once on one channel (a 64-item
//   batch); reports the rise of the process's peak resident memory while they run.
// Compare medians of interleaved runs (--benchmark_repetitions=N --benchmark_enable_random_interleaving).
// The reader and the raw client also report, per 1 MiB chunk and for the whole process (the
// in-process Worker and gRPC's threads included), how often a thread went to sleep
// (`sleeps_per_chunk`: each is one wake-up by another thread later), was preempted, and the CPU
// time spent; ZMX_BENCH_SWITCHES=1 prints the sleeps per thread name. The reader's runtime threads
// ("block_io_bench") should sleep about as often as the raw client's own thread: once per chunk
// that had not arrived yet.
//
// All sides share one process, one gRPC library and one allocator. gRPC allocates received
// bytes with malloc on its polling threads; glibc gives those threads arenas of their own and
// trims an arena (madvise, then page faults to refill it) whenever enough freed memory sits at its
// top. How often that happens depends on which threads allocate and free the received bytes and
// when, which differs from one read path to the next, and with glibc's defaults it can dominate
// any of them (here it costs the one-copy raw path most).
// To compare the call paths without it, keep freed memory at the top of the arenas, e.g.
// GLIBC_TUNABLES=glibc.malloc.top_pad=16777216 (or glibc.malloc.trim_threshold=268435456).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <grpcpp/support/sync_stream.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "client/worker.h"
#include "cluster/fake_worker.h"
#include "com/vantel/lum/zembrix/grpc/block.grpc.pb.h"
#include "io/reader.h"
#include "io/writer.h"
#include "raw_block_read.h"

namespace {

using namespace zembrix_sdk;
using client::worker::WorkerClient;
namespace block_pb = ::com::vantel::lum::zembrix::grpc::block;

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kBlock = 64 * kMiB;
constexpr int kBlocks = 16;  // 1 GiB
constexpr int64_t kChunk = kMiB;

struct Fixture {
  Fixture()
      : runtime(rt::RuntimeOptions{.worker_threads = 4}), worker(testing::FakeWorkerOptions{.sasl = false}) {
    worker.put_block(1, testing::FakeWorker::pattern(kBlock));
    ZembrixConfig config = ZembrixConfig::defaults();
    config.auth_type = AuthType::NoSasl;
    client = runtime.block_on(WorkerClient::connect(worker.address(), config)).value();
    stub = block_pb::BlockWorker::NewStub(client->channel().grpc_channel());
    sink_client = runtime.block_on(WorkerClient::connect(sink.address(), config)).value();
    sink_stub = block_pb::BlockWorker::NewStub(sink_client->channel().grpc_channel());
    payload = std::make_shared<std::string>(testing::FakeWorker::pattern(kBlock, 2));
  }
  rt::Runtime runtime;
  testing::FakeWorker worker;
  std::optional<WorkerClient> client;
  std::unique_ptr<block_pb::BlockWorker::Stub> stub;
  // The write benchmarks' Worker keeps none of the bytes, so that it is not what they measure.
  testing::FakeWorker sink{testing::FakeWorkerOptions{.sasl = false, .discard_writes = true}};
  std::optional<WorkerClient> sink_client;
  std::unique_ptr<block_pb::BlockWorker::Stub> sink_stub;
  std::shared_ptr<std::string> payload;
};

// Context switches of every thread of the process (client, gRPC and the in-process Worker), summed
// from /proc: voluntary ones are a thread going to sleep (a wait that had to block, woken later by
// another thread), involuntary ones a thread preempted. Taken around a benchmark's timed loop, they
// tell how many thread wake-ups one chunk costs on each read path. With ZMX_BENCH_SWITCHES=1 the
// voluntary ones are also printed per thread name.
struct Switches {
  int64_t voluntary = 0, involuntary = 0;
  double cpu_seconds = 0;  // user + system time of the whole process
  std::map<std::string, int64_t> by_name;
};

Switches context_switches() {
  Switches s;
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  s.cpu_seconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string name;
    std::ifstream comm(task.path() / "comm");
    std::getline(comm, name);
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        const int64_t n = std::stoll(line.substr(24));
        s.voluntary += n;
        s.by_name[name] += n;
      } else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        s.involuntary += std::stoll(line.substr(27));
      }
    }
  }
  return s;
}

// Reports the switches since `before` per chunk of `chunks` as the benchmark's counters. Threads
// that ended in between are not counted.
void report_switches(benchmark::State& state, const char* what, const Switches& before, int64_t chunks) {
  const Switches after = context_switches();
  state.counters["sleeps_per_chunk"] = double(after.voluntary - before.voluntary) / double(chunks);
  state.counters["process_cpu_us_per_chunk"] =
      (after.cpu_seconds - before.cpu_seconds) * 1e6 / double(chunks);
  state.counters["preempted_per_chunk"] = double(after.involuntary - before.involuntary) / double(chunks);
  if (const char* v = std::getenv("ZMX_BENCH_SWITCHES"); v != nullptr && std::string(v) == "1") {
    for (const auto& [name, n] : after.by_name) {
      auto it = before.by_name.find(name);
      const int64_t d = n - (it == before.by_name.end() ? 0 : it->second);
      if (d > 0)
        std::fprintf(stderr, "  %s: %-16s %.2f sleeps per chunk\n", what, name.c_str(),
                     double(d) / double(chunks));
    }
  }
}

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_ReadGrpcBlockReader(benchmark::State& state) {
  auto& f = fixture();
  const Switches before = context_switches();
  for (auto _ : state) {
    for (int i = 0; i < kBlocks; ++i) {
      auto block = f.runtime.block_on([](WorkerClient c) -> rt::Task<Result<io::Bytes>> {
        auto reader = co_await io::GrpcBlockReader::open(c, 1, 0, kBlock, kChunk);
        if (!reader) co_return std::unexpected(reader.error());
        co_return co_await reader->read_all();
      }(*f.client));
      if (!block || block->size() != static_cast<size_t>(kBlock)) {
        state.SkipWithError("read failed");
        return;
      }
      benchmark::DoNotOptimize(block->data());
    }
  }
  report_switches(state, "reader", before, state.iterations() * kBlocks * (kBlock / kChunk));
  state.SetBytesProcessed(state.iterations() * kBlocks * kBlock);
}

// The buffered reader as the file input stream uses it, chunk by chunk (no copy of its own).
void BM_ReadGrpcBlockReaderBufferedChunks(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    for (int i = 0; i < kBlocks; ++i) {
      auto got = f.runtime.block_on([](WorkerClient c) -> rt::Task<int64_t> {
        auto reader =
            co_await io::GrpcBlockReader::open_buffered(c, 1, 0, kBlock, kChunk, std::nullopt, 16, 0, 8, 1);
        if (!reader) co_return -1;
        int64_t n = 0;
        while (true) {
          auto chunk = co_await reader->next_chunk();
          if (!chunk) co_return -1;
          if (!*chunk) break;
          n += static_cast<int64_t>((*chunk)->size());
        }
        co_return n;
      }(*f.client));
      if (got != kBlock) {
        state.SkipWithError("read failed");
        return;
      }
    }
  }
  state.SetBytesProcessed(state.iterations() * kBlocks * kBlock);
}

// See the header comment. Arguments: reused (0: a fresh buffer per block, 1: one buffer for all),
// pb (0: raw messages copied once from the received slices, 1: the generated stub).
void BM_ReadRawGrpc(benchmark::State& state) {
  auto& f = fixture();
  const bool reuse = state.range(0) == 1, pb = state.range(1) == 1;
  std::unique_ptr<char[]> reused(new char[kBlock]);
  const Switches before = context_switches();
  for (auto _ : state) {
    for (int i = 0; i < kBlocks; ++i) {
      std::unique_ptr<char[]> fresh(reuse ? nullptr : new char[kBlock]);
      char* buf = reuse ? reused.get() : fresh.get();
      bool ok = false;
      if (pb) {
        grpc::ClientContext ctx;
        block_pb::ReadRequest first;
        first.set_block_id(1);
        first.set_offset(0);
        first.set_length(kBlock);
        first.set_chunk_size(kChunk);
        int64_t got = 0;
        auto stream = f.stub->ReadBlock(&ctx);
        stream->Write(first);
        block_pb::ReadResponse resp;
        while (got < kBlock && stream->Read(&resp)) {
          const std::string& data = resp.chunk().data();
          std::memcpy(buf + got, data.data(), data.size());
          got += static_cast<int64_t>(data.size());
          block_pb::ReadRequest ack;
          ack.set_offset_received(got);
          stream->Write(ack);
        }
        stream->WritesDone();
        ok = stream->Finish().ok() && got == kBlock;
      } else {
        ok = bench::raw_read_block(*f.client->channel().grpc_channel(), "", 1, kBlock, kChunk, buf);
      }
      if (!ok) {
        state.SkipWithError("raw read failed");
        return;
      }
      benchmark::DoNotOptimize(buf);
    }
  }
  report_switches(state, pb ? "raw pb" : "raw", before, state.iterations() * kBlocks * (kBlock / kChunk));
  state.SetBytesProcessed(state.iterations() * kBlocks * kBlock);
}

void BM_WriteGrpcBlockWriter(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    bool ok = f.runtime.block_on([](WorkerClient c, std::shared_ptr<std::string> payload) -> rt::Task<bool> {
      io::Bytes all(payload, payload->data(), payload->size());
      for (int i = 0; i < kBlocks; ++i) {
        auto writer = co_await io::GrpcBlockWriter::open(c, std::nullopt, 0, false, 100 + i, kBlock);
        if (!writer) co_return false;
        for (int64_t off = 0; off < kBlock; off += kChunk) {
          if (!co_await writer->write(all.slice(off, kChunk))) co_return false;
        }
        if (!co_await writer->close()) co_return false;
      }
      co_return true;
    }(*f.sink_client, f.payload));
    if (!ok) {
      state.SkipWithError("write failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kBlocks * kBlock);
}

void BM_WriteRawGrpc(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    for (int i = 0; i < kBlocks; ++i) {
      grpc::ClientContext ctx;
      auto stream = f.sink_stub->WriteBlock(&ctx);
      block_pb::WriteRequest first;
      auto* cmd = first.mutable_command();
      cmd->set_request_type(0);
      cmd->set_block_id(200 + i);
      cmd->set_offset(0);
      cmd->set_space_to_reserve(kBlock);
      cmd->set_async_persist(false);
      stream->Write(first);
      block_pb::WriteRequest chunk;
      for (int64_t off = 0; off < kBlock; off += kChunk) {
        chunk.mutable_chunk()->set_data(f.payload->data() + off, kChunk);
        stream->Write(chunk);
      }
      stream->WritesDone();
      block_pb::WriteResponse resp;
      while (stream->Read(&resp)) {
      }
      if (!stream->Finish().ok()) {
        state.SkipWithError("raw write failed");
        return;
      }
    }
  }
  state.SetBytesProcessed(state.iterations() * kBlocks * kBlock);
}

// Copies per byte on the read path. gRPC copies each received byte once (socket to its slices);
// `read_all` then copies it once more, into the block buffer; `next_chunk` hands out the received
// slice itself when the chunk's data lies in one slice and copies it once otherwise. This probe
// reads messages the way the reader does and reports how many slices a 1 MiB chunk arrives in
// and the share of chunks `next_chunk` can hand out without a copy.
void BM_ReadPathSlices(benchmark::State& state) {
  auto& f = fixture();
  int64_t messages = 0, slices = 0, single = 0;
  for (auto _ : state) {
    auto counts = f.runtime.block_on([](WorkerClient c) -> rt::Task<std::array<int64_t, 3>> {
      std::array<int64_t, 3> n{0, 0, 0};
      auto call = co_await client::worker::read_block(c, 1, 0, kBlock, kChunk, std::nullopt, std::nullopt);
      if (!call) co_return n;
      int64_t got = 0;
      while (got < kBlock) {
        auto message = co_await call->responses->read();
        if (!message) break;
        std::vector<grpc::Slice> parts;
        (void)message->Dump(&parts);
        // The data starts after a 6 to 8 byte header in the first slice.
        std::size_t header = message->Length() - kChunk;
        bool one = !parts.empty() && parts[0].size() >= header + kChunk;
        ++n[0];
        n[1] += static_cast<int64_t>(parts.size());
        n[2] += one ? 1 : 0;
        got += kChunk;
        block_pb::ReadRequest ack;
        ack.set_offset_received(got);
        (void)call->requests.try_send(std::move(ack));
      }
      co_return n;
    }(*f.client));
    messages += counts[0];
    slices += counts[1];
    single += counts[2];
  }
  state.counters["slices_per_chunk"] = messages ? double(slices) / double(messages) : 0;
  state.counters["zero_copy_chunk_share"] = messages ? double(single) / double(messages) : 0;
  state.counters["read_all_copies_per_byte"] = 1;  // plus gRPC's own receive copy
}

// The ceiling of any stream here: 1 GiB over a plain loopback TCP connection, written in 1 MiB
// pieces from one thread and read into one reused 64 MiB buffer on another, no framing at all.
void BM_ReadLoopbackSocket(benchmark::State& state) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    state.SkipWithError("no loopback listener");
    ::close(listener);
    return;
  }
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(client, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    state.SkipWithError("no loopback connection");
    ::close(client);
    ::close(listener);
    return;
  }
  const int server = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  const int64_t total = kBlocks * kBlock;
  std::vector<char> out(kChunk, 'x');
  std::unique_ptr<char[]> in(new char[kBlock]);
  for (auto _ : state) {
    std::thread sender([&] {
      for (int64_t sent = 0; sent < total;) {
        const ssize_t n =
            ::send(server, out.data(), static_cast<size_t>(std::min<int64_t>(kChunk, total - sent)), 0);
        if (n <= 0) return;
        sent += n;
      }
    });
    int64_t got = 0;
    while (got < total) {
      const ssize_t n = ::recv(client, in.get() + got % kBlock,
                               static_cast<size_t>(std::min<int64_t>(kBlock - got % kBlock, total - got)), 0);
      if (n <= 0) break;
      got += n;
    }
    sender.join();
    if (got != total) {
      state.SkipWithError("loopback transfer failed");
      break;
    }
    benchmark::DoNotOptimize(in.get());
  }
  ::close(client);
  ::close(server);
  state.SetBytesProcessed(state.iterations() * total);
}

// The process's peak resident memory (VmHWM) in bytes, after `reset` when asked: writing 5 to
// clear_refs starts a new peak.
int64_t peak_rss(bool reset) {
  if (reset) std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

// 64 block streams at once on the one channel, as a 64-item batch reads: each takes its chunks as
// they come and drops them. Reports how far the process's peak resident memory rose above where it
// stood before (the received bytes in flight; no block is collected).
void BM_ReadConcurrentStreamsPeakMemory(benchmark::State& state) {
  auto& f = fixture();
  constexpr int kStreams = 64;
  int64_t rise = 0;
  for (auto _ : state) {
    const int64_t before = peak_rss(true);
    const int64_t read = f.runtime.block_on([](WorkerClient c) -> rt::Task<int64_t> {
      std::vector<rt::JoinHandle<int64_t>> streams;
      for (int i = 0; i < kStreams; ++i) {
        streams.push_back(rt::spawn([](WorkerClient c) -> rt::Task<int64_t> {
          auto reader = co_await io::GrpcBlockReader::open(c, 1, 0, kBlock, kChunk);
          if (!reader) co_return -1;
          int64_t n = 0;
          while (true) {
            auto chunk = co_await reader->next_chunk();
            if (!chunk) co_return -1;
            if (!*chunk) co_return n;
            n += static_cast<int64_t>((*chunk)->size());
          }
        }(c)));
      }
      int64_t total = 0;
      for (auto& s : streams) {
        auto n = co_await s.join();
        total += n && *n > 0 ? *n : 0;
      }
      co_return total;
    }(*f.client));
    if (read != kStreams * kBlock) {
      state.SkipWithError("concurrent reads failed");
      return;
    }
    rise = std::max(rise, peak_rss(false) - before);
  }
  state.counters["peak_rss_rise_MiB"] = double(rise) / double(kMiB);
  state.SetBytesProcessed(state.iterations() * kStreams * kBlock);
}

BENCHMARK(BM_ReadLoopbackSocket)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();
BENCHMARK(BM_ReadConcurrentStreamsPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ReadPathSlices)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ReadRawGrpc)
    ->ArgNames({"reused", "pb"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4)
    ->UseRealTime();
BENCHMARK(BM_ReadGrpcBlockReader)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();
BENCHMARK(BM_ReadGrpcBlockReaderBufferedChunks)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();
BENCHMARK(BM_WriteRawGrpc)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();
BENCHMARK(BM_WriteGrpcBlockWriter)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

}  // namespace
