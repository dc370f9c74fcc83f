// A walk through the client library against a running cluster: find the primary Master, create
// a directory and a file, stream one block to a Worker and read it back, list, rename, delete,
// and show the client metrics that the operations recorded.
//
//   zembrix-demo <master host:port>
//
// The demo script starts the local test cluster and passes its Master's address.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "client/master.h"
#include "client/master_inquire.h"
#include "client/worker.h"
#include "client/worker_manager.h"
#include "config.h"
#include "io/reader.h"
#include "io/writer.h"
#include "metrics_registry.h"
#include "rt/runtime.h"
#include "uri_status.h"

namespace {

using namespace zembrix_sdk;

// The k-th block of a file carries the high part of the file id and k in its low 24 bits.
std::int64_t block_id_of(std::int64_t file_id, std::int64_t index) {
  // Bits above the low 24 come from the file id and the low 24 from the index, which is masked
  // too: file id 0x12345678FF with index 3 gives 0x1234000003, and an index of 0x1000000 wraps to
  // 0.
  return (file_id & ~std::int64_t{0xFFFFFF}) | (index & 0xFFFFFF);
}

void step(const std::string& text) { fmt::print("  - {}\n", text); }

// Each step needs the previous one's result, and every ZMX_CO_TRY returns the first error at once,
// so a failure after the directory exists leaves /demo in the cluster, since only the last step
// deletes it.
rt::Task<Result<void>> run(ZembrixConfig config) {
  auto inquire = client::master_inquire::make_master_inquire_client(config);
  ZMX_CO_TRY(auto pool, co_await client::master::MasterClientPool::connect(config, inquire));
  ZMX_CO_TRY(auto primary, co_await inquire->get_primary_rpc_address());
  step(fmt::format("connected to the primary Master at {}", primary));

  ZMX_CO_TRY(auto manager, co_await client::worker_manager::WorkerManagerClient::connect(config, inquire));
  ZMX_CO_TRY(auto workers, co_await manager->get_worker_info_list());
  // Without a Worker there is nowhere to write the block, so the run ends with a no-worker error
  // before touching the namespace.
  if (workers.empty()) co_return std::unexpected(SdkError::no_worker_available("the cluster has no Worker"));
  const auto& worker = workers.front();
  // The first listed Worker serves both the write and the read, and its id is the only replica
  // recorded at completion.
  const std::string worker_addr = fmt::format("{}:{}", worker.address().host(), worker.address().rpc_port());
  step(fmt::format("{} Worker(s) known; writing to worker {} at {}", workers.size(), worker.id(), worker_addr));

  auto master = pool->pick();
  ZMX_CO_TRY_VOID(co_await master->create_directory("/demo", true));
  const std::string path = "/demo/hello.txt";
  ZMX_CO_TRY(auto created, co_await master->create_file(path, {}));
  step(fmt::format("created {} (file id {})", path, created.file_id()));

  // One block, streamed to the Worker and committed with the file's completion.
  std::string text;
  // Each line is 26 bytes plus the digits of i, so the text totals 10×27 + 90×28 + 900×29 +
  // 3096×30 = 121,770 bytes, sent as a single block.
  for (int i = 0; i < 4096; ++i) text += fmt::format("line {} of the zembrix demo\n", i);
  const auto length = static_cast<std::int64_t>(text.size());
  const std::int64_t block_id = block_id_of(created.file_id(), 0);
  ZMX_CO_TRY(auto worker_client, co_await client::worker::WorkerClient::connect(worker_addr, config));
  ZMX_CO_TRY(auto writer, co_await io::GrpcBlockWriter::open(worker_client, std::nullopt, 0, false, block_id,
                                                             static_cast<std::int64_t>(config.block_size)));
  ZMX_CO_TRY_VOID(co_await writer.write(io::Bytes::from_string(text)));
  // Closing ends the write stream; only after it is the file completed with this block.
  ZMX_CO_TRY_VOID(co_await writer.close());
  step(fmt::format("wrote {} bytes as block {}", length, block_id));

  // The completion gives the file its length and one location record: the block at offset 0
  // covering every byte, on the chosen Worker.
  client::master::CompleteFileOptions complete;
  complete.length = length;
  auto& record = complete.locations.emplace_back();
  record.set_block_id(block_id);
  record.set_offset(0);
  record.set_length(length);
  record.add_replicas(worker.id());
  ZMX_CO_TRY_VOID(co_await master->complete_file_with_options(path, std::move(complete)));

  ZMX_CO_TRY(auto info, co_await pool->pick()->get_status(path, std::nullopt, -1));
  const auto status = URIStatus::from_proto(std::move(info));
  step(fmt::format("status: length {}, completed {}, {} block(s)", status.length, status.completed,
                   status.block_ids.size()));

  // The read covers the whole block, from offset 0 for length bytes, fetched in pieces of the
  // configured chunk size over the same Worker connection that wrote it.
  ZMX_CO_TRY(auto reader, co_await io::GrpcBlockReader::open(worker_client, block_id, 0, length,
                                                             static_cast<std::int64_t>(config.chunk_size)));
  ZMX_CO_TRY(auto back, co_await reader.read_all());
  const bool same = std::string_view(back.data(), back.size()) == text;
  step(fmt::format("read {} bytes back from the Worker: {}", back.size(), same ? "identical" : "DIFFERENT"));
  // A mismatch ends the run as an internal error, so the rename, the listing and the deletion are
  // skipped.
  if (!same) co_return std::unexpected(SdkError::internal("the block read back differs from what was written"));

  ZMX_CO_TRY_VOID(co_await pool->pick()->rename(path, "/demo/renamed.txt"));
  ZMX_CO_TRY(auto listing, co_await pool->pick()->list_status("/demo", false, -1, std::nullopt));
  for (const auto& entry : listing) {
    step(fmt::format("listed {} ({} bytes)", entry.path(), entry.length()));
  }
  ZMX_CO_TRY_VOID(co_await pool->pick()->delete_with_options("/demo", {.recursive = true}));
  step("deleted /demo");
  co_return Result<void>{};
}

}  // namespace

int main(int argc, char** argv) {
  // Exit code 2 is for a wrong argument count or a configuration that fails validation, 1 for a
  // failed run and 0 for success.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <master host:port>\n", argv[0]);
    return 2;
  }
  auto config = ZembrixConfig::defaults();
  config.master_addr = argv[1];
  if (auto invalid = config.validate()) {
    std::fprintf(stderr, "invalid configuration: %s\n", invalid->c_str());
    return 2;
  }
  fmt::print("zembrix demo against {}\n", config.master_addr);
  rt::Runtime runtime;
  auto outcome = runtime.block_on(run(config));
  if (!outcome) {
    fmt::print(stderr, "demo failed: {}\n", outcome.error().to_string());
    return 1;
  }
  fmt::print("client metrics:\n");
  // Counters are read from the process-wide registry after the run, and those still at zero are
  // left out.
  MetricsRegistry::global().for_each_counter([](std::string_view name, std::int64_t value) {
    if (value != 0) fmt::print("  {} = {}\n", name, value);
  });
  fmt::print("demo finished\n");
  return 0;
}
