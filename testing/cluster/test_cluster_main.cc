// zembrix-test-cluster: runs a test cluster until its standard input ends or it is told to quit.
//
//   zembrix-test-cluster [--masters N] [--workers N] [--shared-worker-host] [--discard-writes]
//
// Each Worker listens on a loopback host of its own (127.0.0.2, 127.0.0.3, ...) unless
// --shared-worker-host puts them all on 127.0.0.1. The first line on standard output is the
// servers' addresses as one JSON object; after that, each line on standard input is a control
// command (control.h) answered by one line on standard output. Ending standard input stops the
// cluster, so a test that dies takes its cluster with it. --discard-writes makes every Worker
// answer block writes as usual but keep none of their bytes (for write benchmarks).

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "control.h"
#include "test_cluster.h"

namespace {

std::optional<std::size_t> count(const char* text) {
  char* end = nullptr;
  unsigned long value = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0') return std::nullopt;
  return static_cast<std::size_t>(value);
}

}  // namespace

int main(int argc, char** argv) {
  zembrix_sdk::testing::TestClusterOptions options{.distinct_worker_hosts = true};
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::optional<std::size_t> n;
    if (arg == "--workers" && i + 1 < argc && (n = count(argv[i + 1]))) {
      options.workers = *n;
      ++i;
    } else if (arg == "--masters" && i + 1 < argc && (n = count(argv[i + 1])) && *n > 0) {
      options.masters = *n;
      ++i;
    } else if (arg == "--shared-worker-host") {
      options.distinct_worker_hosts = false;
    } else if (arg == "--discard-writes") {
      options.discard_writes = true;
    } else {
      std::cerr << "usage: zembrix-test-cluster [--masters N] [--workers N] [--shared-worker-host] "
                   "[--discard-writes]\n";
      return 2;
    }
  }
  zembrix_sdk::testing::TestCluster cluster(options);
  std::cout << cluster.addresses_json() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto answer = zembrix_sdk::testing::handle_control_line(cluster, line);
    std::cout << answer.line << std::endl;
    if (answer.quit) break;
  }
  return 0;
}
