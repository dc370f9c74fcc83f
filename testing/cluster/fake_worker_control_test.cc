// The Worker commands of the test cluster's control lines.

#include <gtest/gtest.h>

#include "control.h"
#include "test_cluster.h"

namespace zembrix_sdk::testing {
namespace {

TEST(FakeWorkerControl, BlocksModesAndFaults) {
  TestCluster cluster({.workers = 2});
  auto answer = [&](std::string_view line) { return handle_control_line(cluster, line).line; };
  auto ok = [&](std::string_view line) {
    std::string got = answer(line);
    EXPECT_NE(got.find("\"ok\":true"), std::string::npos) << line << " -> " << got;
    return got;
  };
  ok(R"({"cmd": "put_block", "server": "worker1", "block_id": 7, "data": "686921"})");
  ok(R"({"cmd": "put_block", "server": "worker0", "block_id": 8, "length": 1000})");
  ASSERT_NE(cluster.block_worker(1).block(7), nullptr);
  EXPECT_EQ(*cluster.block_worker(1).block(7), "hi!");
  EXPECT_EQ(cluster.block_worker(0).block(8)->size(), 1000u);
  EXPECT_NE(ok(R"({"cmd": "block", "server": "worker1", "block_id": 7})").find("\"data\":\"686921\""),
            std::string::npos);
  EXPECT_NE(ok(R"({"cmd": "block", "server": "worker0", "block_id": 7})").find("\"data\":null"),
            std::string::npos);

  ok(R"({"cmd": "worker_auth", "server": "worker0", "mode": "refuse", "require_channel": true})");
  ok(R"({"cmd": "forget_channel_ids", "server": "worker0"})");
  ok(R"({"cmd": "read_fault", "server": "worker0", "kind": "fail", "after": 3, "code": 14})");
  EXPECT_NE(answer(R"({"cmd": "worker_auth", "server": "worker0", "mode": "kerberos"})")
                .find("unknown Worker authentication mode"),
            std::string::npos);
  EXPECT_NE(
      answer(R"({"cmd": "read_fault", "server": "worker0", "kind": "drop"})").find("unknown read fault"),
      std::string::npos);
  EXPECT_NE(
      answer(R"({"cmd": "put_block", "server": "master", "block_id": 1, "length": 1})").find("is no Worker"),
      std::string::npos);
}

}  // namespace
}  // namespace zembrix_sdk::testing
