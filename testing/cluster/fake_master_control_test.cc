#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zembrix_sdk::testing
