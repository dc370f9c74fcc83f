// get_status_baseline: the C++ side of bench/get_status.py. Measures, against one Master, the
// latency of GetStatus by every layer below the Python client, so that the script can set
// `Zembrix.get_status` beside them within one run:
//
//   raw     gRPC's own synchronous unary call on a generated stub, nothing else
//   bridge  the runtime's blocking entry around an empty task (the hand-off to a runtime thread
//           and back that every blocking call pays)
//   sdk     `BaseFileSystem::get_status` through the blocking entry, metadata cache disabled: the
//           master call frame, the gRPC bridge and the conversion into a `URIStatus`
//   cached  the same with the metadata cache enabled and holding the path: everything but the RPC
//
//   get_status_baseline <master address> <path> <worker threads>
//
// The runtime gets the worker-thread count of the Python module's shared runtime, so that the
// blocking entry wakes threads of a pool of the same size.
//
// Each line on standard input, "<mode> <calls>", runs that many calls and answers with one line:
// the mean nanoseconds per call. Ending standard input ends the program.

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "com/vantel/lum/zembrix/grpc/file.grpc.pb.h"
#include "config.h"
#include "context.h"
#include "fs/base_filesystem.h"
#include "rt/runtime.h"

namespace {

namespace sdk = zembrix_sdk;
namespace file_pb = com::vantel::lum::zembrix::grpc::file;
using Clock = std::chrono::steady_clock;

sdk::rt::Task<void> nothing() { co_return; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: get_status_baseline <master address> <path> <worker threads>\n";
    return 2;
  }
  const std::string address = argv[1];
  const std::string path = argv[2];
  const auto worker_threads = static_cast<std::size_t>(std::strtoul(argv[3], nullptr, 10));

  auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  auto stub = file_pb::FileSystemMasterClientService::NewStub(channel);

  sdk::rt::Runtime runtime({.worker_threads = std::max<std::size_t>(worker_threads, 1)});
  auto connect = [&](bool metadata_cache) -> std::shared_ptr<sdk::fs::BaseFileSystem> {
    auto config = sdk::ZembrixConfig::with_master_addrs({address});
    config.metadata_cache_enabled = metadata_cache;
    auto context = runtime.block_on(sdk::context::FileSystemContext::connect(std::move(config)));
    if (!context) {
      std::cerr << "connect failed: " << context.error().to_string() << "\n";
      std::exit(1);
    }
    return sdk::fs::BaseFileSystem::create(*context);
  };
  auto uncached = connect(false);
  auto cached = connect(true);

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string mode;
    long calls = 0;
    if (!(in >> mode >> calls) || calls <= 0) {
      std::cerr << "expected \"<mode> <calls>\", got \"" << line << "\"\n";
      return 2;
    }
    auto start = Clock::now();
    for (long i = 0; i < calls; ++i) {
      if (mode == "raw") {
        grpc::ClientContext ctx;
        file_pb::GetStatusPRequest request;
        request.set_path(path);
        file_pb::GetStatusPResponse response;
        if (!stub->GetStatus(&ctx, request, &response).ok()) return 1;
      } else if (mode == "bridge") {
        runtime.block_on(nothing());
      } else if (mode == "sdk") {
        if (!runtime.block_on(uncached->get_status(path))) return 1;
      } else if (mode == "cached") {
        if (!runtime.block_on(cached->get_status(path))) return 1;
      } else {
        std::cerr << "unknown mode \"" << mode << "\"\n";
        return 2;
      }
    }
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    std::cout << elapsed / calls << std::endl;
  }
  for (const auto& fs : {uncached, cached}) runtime.block_on(fs->context()->close());
  return 0;
}
