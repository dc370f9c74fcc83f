// file_read_baseline: the raw gRPC side of the Python file-read benchmarks. Reads blocks from one
// Worker with gRPC's synchronous C++ client (raw_block_read.h): one stream per block, one block
// after another, an acknowledgement per chunk, each chunk copied once into one buffer. The channel
// is opened and authenticated by the library's `WorkerClient::connect` with the default settings,
// so it has the library's channel settings.
//
//   file_read_baseline <worker address> <block length> <chunk size> <block id>...
//
// Each line on standard input, "raw <repetitions>", reads every block that many times (into a
// freshly allocated buffer each time) and answers with one line: the mean nanoseconds per
// repetition. A failed read ends the program with status 1; ending standard input ends it with 0.

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "client/worker.h"
#include "config.h"
#include "raw_block_read.h"
#include "rt/runtime.h"

namespace {

namespace sdk = zembrix_sdk;
using Clock = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: file_read_baseline <worker address> <block length> <chunk size> <block id>...\n";
    return 2;
  }
  const std::string address = argv[1];
  const std::int64_t block_length = std::strtoll(argv[2], nullptr, 10);
  const std::int64_t chunk_size = std::strtoll(argv[3], nullptr, 10);
  std::vector<sdk::bench::RawBlock> blocks;
  for (int i = 4; i < argc; ++i) blocks.push_back({std::strtoll(argv[i], nullptr, 10), block_length});
  if (block_length <= 0 || chunk_size <= 0) {
    std::cerr << "block length and chunk size must be positive\n";
    return 2;
  }

  sdk::rt::Runtime runtime({.worker_threads = 2});
  auto client =
      runtime.block_on(sdk::client::worker::WorkerClient::connect(address, sdk::ZembrixConfig::defaults()));
  if (!client) {
    std::cerr << "connect failed: " << client.error().to_string() << "\n";
    return 1;
  }
  const std::size_t total = static_cast<std::size_t>(block_length) * blocks.size();

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string mode;
    long reps = 0;
    if (!(in >> mode >> reps) || mode != "raw" || reps <= 0) {
      std::cerr << "expected \"raw <repetitions>\", got \"" << line << "\"\n";
      return 2;
    }
    auto start = Clock::now();
    for (long i = 0; i < reps; ++i) {
      std::unique_ptr<char[]> buffer(new char[total]);
      if (!sdk::bench::raw_read_blocks(*client->channel().grpc_channel(), client->channel_id(), blocks,
                                       chunk_size, buffer.get())) {
        std::cerr << "raw read failed\n";
        return 1;
      }
    }
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    std::cout << elapsed / reps << std::endl;
  }
  return 0;
}
