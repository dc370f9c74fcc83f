// zembrix-test-cluster: runs a test cluster until its standard input ends or it is told to quit.
//
//   zembrix-test-cluster [--workers N]
//
// The first line on standard output is the servers' addresses as one JSON object; after that, each
// line on standard input is a control command (control.h) answered by one line on standard output.
// Ending standard input stops the cluster, so a test that dies takes its cluster with it.

#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "control.h"
#include "test_cluster.h"

int main(int argc, char** argv) {
  zembrix_sdk::testing::TestClusterOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--workers" && i + 1 < argc) {
      options.workers = static_cast<std::size_t>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      std::cerr << "usage: zembrix-test-cluster [--workers N]\n";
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
