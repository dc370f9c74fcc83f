#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "control.h"
#include "test_cluster.h"

namespace zembrix_sdk::testing {
namespace {

TEST(FakeMasterControl, NamespaceRoleAndSaslCommands) {
  TestCluster cluster({.workers = 2});
  auto ok = [&](std::string_view line) {
    auto answer = handle_control_line(cluster, line);
    EXPECT_NE(answer.line.find("\"ok\":true"), std::string::npos) << line << " -> " << answer.line;
  };
  ok(R"({"cmd": "add_file", "path": "/d/f", "length": 10, "block_size": 4})");
  ok(R"({"cmd": "add_directory", "path": "/e/g"})");
  auto file = cluster.ns().find("/d/f");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->length(), 10);
  EXPECT_EQ(file->block_ids_size(), 3);
  EXPECT_TRUE(cluster.ns().find("/e/g"));

  ok(R"({"cmd": "master_role", "primary": false})");
  EXPECT_FALSE(cluster.fake_master().primary());
  ok(R"({"cmd": "sasl", "mode": "reject"})");
  auto bad = handle_control_line(cluster, R"({"cmd": "sasl", "mode": "kerberos"})");
  EXPECT_NE(bad.line.find("unknown SASL mode"), std::string::npos) << bad.line;

  // The Master lists the Worker servers.
  auto workers = cluster.ns().workers();
  ASSERT_EQ(workers.size(), 2u);
  EXPECT_EQ(workers[1].address().rpc_port(), cluster.worker(1).port());
}

TEST(FakeMasterControl, FileWithBlocksPlacedOnWorkers) {
  TestCluster cluster({.workers = 3, .distinct_worker_hosts = true});
  auto answer = handle_control_line(
      cluster,
      R"({"cmd": "add_file", "path": "/f", "length": 10, "block_size": 4, "workers": ["worker2", "worker0"], "seed": 5})");
  auto file = cluster.ns().find("/f");
  ASSERT_TRUE(file);
  ASSERT_EQ(file->file_block_infos_size(), 3);
  EXPECT_EQ(answer.line, R"({"ok":true,"block_ids":[)" + std::to_string(file->block_ids(0)) + "," +
                             std::to_string(file->block_ids(1)) + "," + std::to_string(file->block_ids(2)) +
                             "]}");
  const std::string content = FakeWorker::pattern(10, 5);
  for (const auto& block : file->file_block_infos()) {
    const auto& info = block.block_info();
    ASSERT_EQ(info.locations_size(), 2);
    EXPECT_EQ(info.locations(0).worker_id(), 3);
    EXPECT_EQ(info.locations(0).worker_address().host(), "127.0.0.4");
    EXPECT_EQ(info.locations(1).worker_id(), 1);
    const std::string bytes = content.substr(block.offset(), info.length());
    EXPECT_EQ(*cluster.block_worker(2).block(info.block_id()), bytes);
    EXPECT_EQ(*cluster.block_worker(0).block(info.block_id()), bytes);
    EXPECT_EQ(cluster.block_worker(1).block(info.block_id()), nullptr);
  }
  EXPECT_EQ(file->file_block_infos(2).block_info().length(), 2);

  // Paths the Master would refuse are refused, and nothing is placed.
  for (auto [line, error] : std::vector<std::pair<std::string, std::string>>{
           {R"({"cmd": "add_file", "path": "/f", "length": 1, "workers": ["worker1"]})", "/f already exists"},
           {R"({"cmd": "add_file", "path": "/f/g", "length": 1})", "/f is not a directory"},
           {R"({"cmd": "add_file", "path": "rel", "length": 1})", "Invalid path rel"},
           {R"({"cmd": "add_file", "path": "/g", "length": -1})", R"(\"length\" must not be negative)"},
           {R"({"cmd": "add_file", "path": "/g", "length": 1, "workers": ["master"]})",
            R"(\"master\" is no Worker)"},
           {R"({"cmd": "add_directory", "path": "/f/d"})", "/f is not a directory"},
       }) {
    auto refused = handle_control_line(cluster, line).line;
    EXPECT_NE(refused.find(R"("ok":false)"), std::string::npos) << line << " -> " << refused;
    EXPECT_NE(refused.find(error), std::string::npos) << line << " -> " << refused;
  }
  EXPECT_EQ(cluster.block_worker(1).block(file->block_ids(0)), nullptr);
  EXPECT_FALSE(cluster.ns().find("/g"));
}

}  // namespace
}  // namespace zembrix_sdk::testing
