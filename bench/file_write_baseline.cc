// file_write_baseline: the raw side of a benchmark of the Python client's `write_file`. Writes
// cache blocks with gRPC's own synchronous C++ client (bench/raw_write_baseline.h) to the given
// Workers, over channels made by `WorkerClient::connect` with the default configuration (the
// channel settings the client's Worker pool uses), so that a script can set `Zembrix.write_file`
// of the same bytes beside it within one run:
//
//   file_write_baseline <worker address>[,<worker address>...] <block size> <chunk size>
//
// Each line on standard input, "<bytes> <replicas>", writes that many bytes (a fixed pattern) as
// blocks of the block size, each to the first <replicas> Workers of the list, and answers with one
// line: the seconds it took, or "error" when a stream failed. Block ids start at 2^40 and never
// repeat within a run. Ending standard input ends the program.

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "client/worker.h"
#include "config.h"
#include "raw_write_baseline.h"
#include "rt/runtime.h"

namespace sdk = zembrix_sdk;
namespace block_pb = ::com::vantel::lum::zembrix::grpc::block;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr
        << "usage: file_write_baseline <worker address>[,<worker address>...] <block size> <chunk size>\n";
    return 2;
  }
  const std::int64_t block_size = std::strtoll(argv[2], nullptr, 10);
  const std::int64_t chunk = std::strtoll(argv[3], nullptr, 10);
  if (block_size <= 0 || chunk <= 0) {
    std::cerr << "block and chunk sizes must be positive\n";
    return 2;
  }
  sdk::rt::Runtime runtime({.worker_threads = 2});
  auto config = sdk::ZembrixConfig::defaults();
  config.auth_type = sdk::AuthType::NoSasl;
  std::vector<sdk::client::worker::WorkerClient> clients;
  std::vector<std::unique_ptr<block_pb::BlockWorker::Stub>> stubs;
  std::stringstream addresses(argv[1]);
  for (std::string address; std::getline(addresses, address, ',');) {
    auto client = runtime.block_on(sdk::client::worker::WorkerClient::connect(address, config));
    if (!client) {
      std::cerr << "cannot connect to " << address << ": " << client.error() << "\n";
      return 1;
    }
    stubs.push_back(block_pb::BlockWorker::NewStub(client->channel().grpc_channel()));
    clients.push_back(std::move(*client));
  }
  std::string data;
  std::int64_t next_block = std::int64_t{1} << 40;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::int64_t bytes = 0;
    std::size_t replicas = 0;
    if (!(in >> bytes >> replicas) || bytes < 0 || replicas < 1 || replicas > stubs.size()) {
      std::cout << "error" << std::endl;
      continue;
    }
    if (static_cast<std::int64_t>(data.size()) < bytes) {
      data.resize(static_cast<std::size_t>(bytes));
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
    }
    std::vector<block_pb::BlockWorker::Stub*> to;
    for (std::size_t i = 0; i < replicas; ++i) to.push_back(stubs[i].get());
    const auto start = std::chrono::steady_clock::now();
    const bool ok = zembrix_bench::raw_write_blocks(to, std::string_view(data).substr(0, bytes), next_block,
                                                    block_size, chunk);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    next_block += (bytes + block_size - 1) / block_size;
    if (ok) {
      std::cout << seconds << std::endl;
    } else {
      std::cout << "error" << std::endl;
    }
  }
  return 0;
}
