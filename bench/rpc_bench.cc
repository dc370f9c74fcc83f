// The gRPC bridge against gRPC's own synchronous API, on one loopback server in one process:
// one bidirectional stream moving 1 GiB in 1 MiB messages (server to client, and client to server),
// and unary round trips. Both clients use channels with the same settings.
//
// Extra flags (before Google Benchmark's own): --window=BYTES --frame=BYTES --bdp=0|1 set the client
// channels' HTTP/2 stream window, largest frame and window probing; --read_buffer=N the bridge's
// read-ahead of the download stream; --write_buffer=BYTES the bridge's write buffer of the upload
// stream; --server_window=BYTES,
// --server_frame=BYTES and --server_bdp=0|1 set the server's.

#include <benchmark/benchmark.h>
#include <grpc/grpc.h>
#include <grpcpp/client_context.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/sync_stream.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rpc/call.h"
#include "rpc/channel.h"
#include "rpc/testdata/loopback_server.h"
#include "rt/runtime.h"

namespace zembrix_sdk::rpc {
namespace {

using testing::buffer_to_bytes;
using testing::bytes_to_buffer;

// One message is 1 MiB and a stream carries 1024 of them, 2^30 bytes. Every stream benchmark
// compares its byte count with `kMessage * kMessages` and reports that same product as bytes
// processed.
constexpr std::size_t kMessage = 1 << 20;
constexpr int kMessages = 1024;  // 1 GiB per stream
// Each unary iteration makes 200 calls, and a run counts them all as its items.
constexpr int kUnaryCallsPerIteration = 200;

// Methods of the loopback server. Source streams back the messages its request text asks for.
// Count answers with one text reply, and the upload functions read the byte count from it after
// the first space.
const std::string kSource = "/zembrix.test.Echo/Source";
const std::string kCount = "/zembrix.test.Echo/Count";
const std::string kUnary = "/zembrix.test.Echo/Unary";

// `main` fills these from the command line before any benchmark runs. `Fixture` reads them only
// when it is built, so a change after the first benchmark has no effect.
ChannelOptions g_client;
CallOptions g_call;
testing::LoopbackServer::Options g_server;

// One server, runtime and channel are shared by every benchmark. Members are built in declaration
// order, so the server is already listening when the constructor body connects the channel to its
// address.
struct Fixture {
  testing::LoopbackServer server{g_server};
  rt::Runtime rt{{.worker_threads = 4, .max_blocking_threads = 1}};
  Channel channel;
  // Built once, so the upload benchmarks time the sending and not the filling of 1 MiB.
  grpc::ByteBuffer chunk = bytes_to_buffer(std::string(kMessage, 'c'));

  Fixture() {
    // Connecting runs on the fixture's runtime. Without a channel no benchmark can run, so a
    // failure aborts the process.
    auto connected = rt.block_on(connect_channel(server.address(), g_client));
    if (!connected) std::abort();
    channel = *connected;
  }
};

// Built on the first benchmark call, after `main` has read the flags. The object is never deleted,
// so its server, runtime and channel are not torn down at process exit.
Fixture& fixture() {
  static Fixture* f = new Fixture;
  return *f;
}

// Request text "1024 1048576": the message count, then the message size.
const std::string kDownloadRequest = std::to_string(kMessages) + " " + std::to_string(kMessage);

// Sends the one request and half-closes, then drains every message up to the end of the stream. It
// returns 0 instead of the total when the final status is not OK, so `check` fails the run.
rt::Task<std::size_t> bridge_download(const Channel& channel) {
  Stream stream = open_bidi_stream(channel, kSource, g_call);
  co_await stream.write(bytes_to_buffer(kDownloadRequest));
  co_await stream.writes_done();
  std::size_t bytes = 0;
  while (auto m = co_await stream.read()) bytes += m->Length();
  grpc::Status status = co_await stream.finish();
  co_return status.ok() ? bytes : 0;
}

// The same download over gRPC's synchronous stream. `RpcMethod` keeps only the pointer from
// `kSource.c_str()`, and that pointer stays valid because `kSource` is a namespace-level string
// that lives until exit.
std::size_t sync_download(const Channel& channel) {
  grpc::ClientContext ctx;
  auto stream = std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>>(
      grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
          channel.grpc_channel().get(),
          grpc::internal::RpcMethod(kSource.c_str(), grpc::internal::RpcMethod::BIDI_STREAMING), &ctx));
  stream->Write(bytes_to_buffer(kDownloadRequest));
  stream->WritesDone();
  std::size_t bytes = 0;
  grpc::ByteBuffer m;
  while (stream->Read(&m)) bytes += m.Length();
  // Finish is called only after Read has returned false, so it sees the status once every message
  // has been consumed.
  return stream->Finish().ok() ? bytes : 0;
}

// Writes the prepared chunk 1024 times and stops at the first refused write. It then half-closes
// and reads the single reply.
rt::Task<std::size_t> bridge_upload(const Channel& channel, const grpc::ByteBuffer& chunk) {
  Stream stream = open_bidi_stream(channel, kCount, g_call);
  for (int i = 0; i < kMessages; ++i) {
    if (!co_await stream.write(chunk)) break;
  }
  co_await stream.writes_done();
  auto reply = co_await stream.read();
  grpc::Status status = co_await stream.finish();
  // The count is the text after the first space. If the reply has no space, `find` gives npos and
  // npos + 1 wraps to 0, so the whole text is parsed.
  co_return status.ok() && reply
      ? std::stoull(buffer_to_bytes(*reply).substr(buffer_to_bytes(*reply).find(' ') + 1))
      : 0;
}

std::size_t sync_upload(const Channel& channel, const grpc::ByteBuffer& chunk) {
  grpc::ClientContext ctx;
  auto stream = std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>>(
      grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
          channel.grpc_channel().get(),
          grpc::internal::RpcMethod(kCount.c_str(), grpc::internal::RpcMethod::BIDI_STREAMING), &ctx));
  for (int i = 0; i < kMessages; ++i) {
    if (!stream->Write(chunk)) break;
  }
  stream->WritesDone();
  grpc::ByteBuffer reply;
  // The reply is read before Finish. A missing reply or a status that is not OK both give 0, which
  // never matches the expected size.
  const bool got = stream->Read(&reply);
  if (!stream->Finish().ok() || !got) return 0;
  const std::string text = buffer_to_bytes(reply);
  return std::stoull(text.substr(text.find(' ') + 1));
}

// Counts only the calls that ended OK and carried a response.
rt::Task<int> bridge_unary(const Channel& channel, int calls) {
  int ok = 0;
  for (int i = 0; i < calls; ++i) {
    UnaryResult r = co_await unary_call(channel, kUnary, bytes_to_buffer("ping"));
    ok += r.status.ok() && r.response ? 1 : 0;
  }
  co_return ok;
}

int sync_unary(const Channel& channel, int calls) {
  int ok = 0;
  // The method is built once for all calls. Each call gets a fresh ClientContext, because a
  // context serves a single call.
  const grpc::internal::RpcMethod method(kUnary.c_str(), grpc::internal::RpcMethod::NORMAL_RPC);
  for (int i = 0; i < calls; ++i) {
    grpc::ClientContext ctx;
    grpc::ByteBuffer response;
    grpc::Status s = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
        channel.grpc_channel().get(), method, &ctx, bytes_to_buffer("ping"), &response);
    ok += s.ok() ? 1 : 0;
  }
  return ok;
}

// Marks the benchmark as failed whenever a transfer's result differs from what was expected.
void check(benchmark::State& state, bool ok) {
  if (!ok) state.SkipWithError("transfer failed");
}

void BM_StreamDownloadBridge(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) check(state, f.rt.block_on(bridge_download(f.channel)) == kMessage * kMessages);
  // Bytes processed come from the expected transfer size, not from the counted bytes. A failed run
  // is reported through `check` instead.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kMessage * kMessages);
}

void BM_StreamDownloadSync(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) check(state, sync_download(f.channel) == kMessage * kMessages);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kMessage * kMessages);
}

void BM_StreamUploadBridge(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) check(state, f.rt.block_on(bridge_upload(f.channel, f.chunk)) == kMessage * kMessages);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kMessage * kMessages);
}

void BM_StreamUploadSync(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) check(state, sync_upload(f.channel, f.chunk) == kMessage * kMessages);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kMessage * kMessages);
}

void BM_UnaryBridge(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state)
    check(state, f.rt.block_on(bridge_unary(f.channel, kUnaryCallsPerIteration)) == kUnaryCallsPerIteration);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kUnaryCallsPerIteration);
}

void BM_UnarySync(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state)
    check(state, sync_unary(f.channel, kUnaryCallsPerIteration) == kUnaryCallsPerIteration);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kUnaryCallsPerIteration);
}

// Bridge and sync runs alternate, so drifts of the machine hit both sides alike.
BENCHMARK(BM_StreamDownloadBridge)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);
// A fixed count of four 1 GiB transfers, timed in wall-clock time, because the work happens on
// runtime and server threads as well as on this one.
BENCHMARK(BM_StreamDownloadSync)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamUploadBridge)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamUploadSync)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);
// The unary benchmarks leave the iteration count to Google Benchmark.
BENCHMARK(BM_UnaryBridge)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UnarySync)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Takes "--name=value" out of argv when present.
std::optional<int> take_flag(int& argc, char** argv, const char* name) {
  // Matches by prefix and converts the value with `atoi`: text that is not a number gives 0, and
  // values beyond the range of `int` cannot be expressed. Only the first occurrence is taken out.
  // Any later duplicate stays in argv and reaches `benchmark::Initialize`.
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
      const int value = std::atoi(argv[i] + prefix.size());
      // Shifts the remaining arguments left over the matched one so that Google Benchmark never
      // sees the flag.
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace
}  // namespace zembrix_sdk::rpc

int main(int argc, char** argv) {
  using namespace zembrix_sdk::rpc;
  // Each call scans all of argv, so the order of the flags on the command line does not matter.
  if (auto v = take_flag(argc, argv, "window")) g_client.stream_window_bytes = *v;
  if (auto v = take_flag(argc, argv, "frame")) g_client.max_frame_size = *v;
  if (auto v = take_flag(argc, argv, "read_buffer")) g_call.read_buffer = static_cast<std::size_t>(*v);
  if (auto v = take_flag(argc, argv, "bdp")) g_client.bdp_probe = *v != 0;
  if (auto v = take_flag(argc, argv, "write_buffer")) g_call.write_buffer_bytes = static_cast<std::size_t>(*v);
  // The server flags become integer channel arguments of the loopback server, applied when the
  // fixture first builds it.
  if (auto v = take_flag(argc, argv, "server_window"))
    g_server.int_args.emplace_back(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, *v);
  if (auto v = take_flag(argc, argv, "server_bdp"))
    g_server.int_args.emplace_back(GRPC_ARG_HTTP2_BDP_PROBE, *v);
  if (auto v = take_flag(argc, argv, "server_frame"))
    g_server.int_args.emplace_back(GRPC_ARG_HTTP2_MAX_FRAME_SIZE, *v);
  // Runs after our flags have been removed, so only Google Benchmark's own arguments remain in
  // argv.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
