// The Worker commands of the test cluster's control lines.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "control.h"
#include "test_cluster.h"

namespace zembrix_sdk::testing {
namespace {

// Drives the Worker commands only through control lines and checks their effects on the Worker
// objects; answer gives the raw JSON reply, and ok also expects "ok":true and reports the line
// that failed.
TEST(FakeWorkerControl, BlocksModesAndFaults) {
  TestCluster cluster({.workers = 2});
  auto answer = [&](std::string_view line) { return handle_control_line(cluster, line).line; };
  auto ok = [&](std::string_view line) {
    std::string got = answer(line);
    EXPECT_NE(got.find("\"ok\":true"), std::string::npos) << line << " -> " << got;
    return got;
  };
  // worker1 gets block 7 from encoded data, which the checks below show is stored as the three
  // bytes "hi!"; worker0 gets block 8 from a length alone, so only its size is checked.
  ok(R"({"cmd": "put_block", "server": "worker1", "block_id": 7, "data": "686921"})");
  ok(R"({"cmd": "put_block", "server": "worker0", "block_id": 8, "length": 1000})");
  // ASSERT stops the test before the dereference below if the block is missing.
  ASSERT_NE(cluster.block_worker(1).block(7), nullptr);
  EXPECT_EQ(*cluster.block_worker(1).block(7), "hi!");
  EXPECT_EQ(cluster.block_worker(0).block(8)->size(), 1000u);
  // The block command answers with the bytes in the same encoding put_block took.
  EXPECT_NE(ok(R"({"cmd": "block", "server": "worker1", "block_id": 7})").find("\"data\":\"686921\""),
            std::string::npos);
  // Block 7 lives only on worker1, so worker0 answers with null data rather than an error: the
  // server field picks which Worker's store is asked.
  EXPECT_NE(ok(R"({"cmd": "block", "server": "worker0", "block_id": 7})").find("\"data\":null"),
            std::string::npos);

  // These commands only need to be accepted here; their effects on authentication and on reads are
  // not exercised.
  ok(R"({"cmd": "worker_auth", "server": "worker0", "mode": "refuse", "require_channel": true})");
  ok(R"({"cmd": "forget_channel_ids", "server": "worker0"})");
  ok(R"({"cmd": "read_fault", "server": "worker0", "kind": "fail", "after": 3, "code": 14})");
  // Bad values come back as a reply line, not an exception, so answer is used and only the message
  // text is checked.
  EXPECT_NE(answer(R"({"cmd": "worker_auth", "server": "worker0", "mode": "kerberos"})")
                .find("unknown Worker authentication mode"),
            std::string::npos);
  EXPECT_NE(
      answer(R"({"cmd": "read_fault", "server": "worker0", "kind": "drop"})").find("unknown read fault"),
      std::string::npos);
  // "master" names a server that is not a Worker, and Worker commands refuse it.
  EXPECT_NE(
      answer(R"({"cmd": "put_block", "server": "master", "block_id": 1, "length": 1})").find("is no Worker"),
      std::string::npos);
}

TEST(FakeWorkerControl, RemoveBlock) {
  TestCluster cluster({.workers = 1});
  auto answer = [&](std::string_view line) { return handle_control_line(cluster, line).line; };
  cluster.block_worker(0).put_block(7, "abc");
  cluster.block_worker(0).put_block(8, "de");
  // The full reply is compared, so no other field may appear.
  EXPECT_EQ(answer(R"({"cmd": "remove_block", "server": "worker0", "block_id": 7})"),
            R"({"ok":true,"removed":true})");
  EXPECT_EQ(cluster.block_worker(0).block(7), nullptr);
  EXPECT_NE(cluster.block_worker(0).block(8), nullptr);
  // A second removal of the same id still answers ok, with removed false, as remove_block does for
  // an absent block.
  EXPECT_EQ(answer(R"({"cmd": "remove_block", "server": "worker0", "block_id": 7})"),
            R"({"ok":true,"removed":false})");
}

// What tests of written files inspect: the Master's record with the Workers that store each
// block, a Worker's stored blocks, the UFS bytes; and the write faults they script.
TEST(FakeWorkerControl, StoredFilesAndWriteFaults) {
  TestCluster cluster({.workers = 2});
  auto answer = [&](std::string_view line) { return handle_control_line(cluster, line).line; };
  // Length 6 with block size 4 gives two blocks, of 4 and 2 bytes, whose ids come from the file.
  auto file = cluster.ns().add_file("/w/f", 6, 4);
  cluster.block_worker(1).put_block(file.block_ids(0), "abcd");
  cluster.block_worker(1).put_block(file.block_ids(1), "ef");
  // The second block is stored on both Workers, and block 999 belongs to no file, so it must
  // appear only in worker0's block list.
  cluster.block_worker(0).put_block(file.block_ids(1), "ef");
  cluster.block_worker(0).put_block(999, "other");
  // The UFS file sits under `ufs` below the root, as the Master places it, so the file reports
  // persisted with a UFS length of 6.
  std::filesystem::create_directories(cluster.ufs_root() / "ufs/w");
  std::ofstream(cluster.ufs_root() / "ufs/w/f", std::ios::binary) << "abcdef";

  const std::string b0 = std::to_string(file.block_ids(0)), b1 = std::to_string(file.block_ids(1));
  std::string got = answer(R"({"cmd": "file", "path": "/w/f"})");
  // Each fragment is looked for separately, so the order of fields in the reply does not matter.
  for (const std::string& part :
       {std::string("\"completed\":true"), std::string("\"length\":6"), std::string("\"persisted\":true"),
        std::string("\"ufs_length\":6"), "\"" + b0 + "\":[\"worker1\"]",
        "\"" + b1 + "\":[\"worker0\",\"worker1\"]"}) {
    EXPECT_NE(got.find(part), std::string::npos) << part << " in " << got;
  }
  // The block that belongs to no file must not leak into the file's location map.
  EXPECT_EQ(got.find("999"), std::string::npos) << got;
  EXPECT_NE(answer(R"({"cmd": "file", "path": "/w/none"})").find("\"file\":null"), std::string::npos);
  // The UFS bytes written above come back in the same encoding put_block uses.
  EXPECT_NE(answer(R"({"cmd": "ufs_file", "path": "/w/f"})").find("\"data\":\"616263646566\""),
            std::string::npos);
  EXPECT_NE(answer(R"({"cmd": "ufs_file", "path": "/w/none"})").find("\"data\":null"), std::string::npos);
  got = answer(R"({"cmd": "blocks", "server": "worker0"})");
  // The blocks reply maps each stored id to its size: "other" is 5 bytes and the second file block
  // 2.
  EXPECT_NE(got.find("\"999\":5"), std::string::npos) << got;
  EXPECT_NE(got.find("\"" + b1 + "\":2"), std::string::npos) << got;

  for (const char* line :
       {R"({"cmd": "write_fault", "server": "worker0", "kind": "fail_at_open", "code": 14})",
        R"({"cmd": "write_fault", "server": "worker0", "kind": "fail_after", "after": 10})",
        R"({"cmd": "write_fault", "server": "worker0", "kind": "fail_at_flush", "message": "m"})",
        R"({"cmd": "write_fault", "server": "worker0", "kind": "fail_at_close"})",
        R"({"cmd": "write_fault", "server": "worker0", "kind": "none"})"}) {
    EXPECT_NE(answer(line).find("\"ok\":true"), std::string::npos) << line;
  }
  // Reads the queue directly: all five accepted faults are waiting, none consumed.
  EXPECT_EQ(cluster.block_worker(0).write_faults_.size(), 5u);
  // fail_after without "after" is refused, because that kind needs a byte count.
  EXPECT_NE(
      answer(R"({"cmd": "write_fault", "server": "worker0", "kind": "fail_after"})").find("\"ok\":false"),
      std::string::npos);
  EXPECT_NE(
      answer(R"({"cmd": "write_fault", "server": "worker0", "kind": "drop"})").find("unknown write fault"),
      std::string::npos);

  // The forbid flag set for worker1 shows up in the Master's worker list, where the test expects
  // worker1 in second place and worker0 unflagged.
  EXPECT_NE(answer(R"({"cmd": "forbid_write", "server": "worker1", "forbid": true})").find("\"ok\":true"),
            std::string::npos);
  auto served = cluster.ns().workers();
  ASSERT_EQ(served.size(), 2u);
  EXPECT_FALSE(served[0].forbid_write());
  EXPECT_TRUE(served[1].forbid_write());
}

}  // namespace
}  // namespace zembrix_sdk::testing
