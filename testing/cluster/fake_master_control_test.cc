/*
 * Drives the test cluster through control lines, each a JSON command handed to
 * handle_control_line, and checks both the JSON answer and the state it leaves in the namespace,
 * the Master and the Workers. Each test builds its own TestCluster, so nothing carries over
 * between tests. An accepted command answers with "ok":true and sometimes data such as block ids
 * or the new file record. A refused one answers "ok":false with a message, and the refusal tests
 * confirm that the namespace and the Workers' blocks are left as they were.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "control.h"
#include "test_cluster.h"

namespace zembrix_sdk::testing {
namespace {

TEST(FakeMasterControl, NamespaceRoleAndSaslCommands) {
  TestCluster cluster({.workers = 2});
  // Fails the test with the line and its answer when the answer lacks "ok":true; the answer's data
  // is not looked at.
  auto ok = [&](std::string_view line) {
    auto answer = handle_control_line(cluster, line);
    EXPECT_NE(answer.line.find("\"ok\":true"), std::string::npos) << line << " -> " << answer.line;
  };
  // A 10-byte file in 4-byte blocks needs three blocks (4, 4 and 2 bytes), which the
  // block_ids_size check below counts.
  ok(R"({"cmd": "add_file", "path": "/d/f", "length": 10, "block_size": 4})");
  // /e was never added, yet /e/g is expected to be found afterwards, so a missing parent does not
  // refuse add_directory.
  ok(R"({"cmd": "add_directory", "path": "/e/g"})");
  auto file = cluster.ns().find("/d/f");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->length(), 10);
  EXPECT_EQ(file->block_ids_size(), 3);
  EXPECT_TRUE(cluster.ns().find("/e/g"));

  // "primary": false turns the Master into a standby, which primary() then reports.
  ok(R"({"cmd": "master_role", "primary": false})");
  EXPECT_FALSE(cluster.fake_master().primary());
  ok(R"({"cmd": "sasl", "mode": "reject"})");
  // An unknown mode name is refused with a message instead of being ignored or mapped to a
  // default.
  auto bad = handle_control_line(cluster, R"({"cmd": "sasl", "mode": "kerberos"})");
  EXPECT_NE(bad.line.find("unknown SASL mode"), std::string::npos) << bad.line;

  // The Master lists the Worker servers.
  auto workers = cluster.ns().workers();
  // Two Workers were asked for, so the Master lists exactly two.
  ASSERT_EQ(workers.size(), 2u);
  // Entry 1 of the list carries the rpc port of the cluster's Worker 1, so the list keeps the
  // Workers' order.
  EXPECT_EQ(workers[1].address().rpc_port(), cluster.worker(1).port());
}

TEST(FakeMasterControl, FileWithBlocksPlacedOnWorkers) {
  TestCluster cluster({.workers = 3, .distinct_worker_hosts = true});
  // The "workers" list sets the order of each block's locations (worker2 first, then worker0);
  // seed 5 picks the bytes, which must equal FakeWorker::pattern(10, 5).
  auto answer = handle_control_line(
      cluster,
      R"({"cmd": "add_file", "path": "/f", "length": 10, "block_size": 4, "workers": ["worker2", "worker0"], "seed": 5})");
  auto file = cluster.ns().find("/f");
  ASSERT_TRUE(file);
  ASSERT_EQ(file->file_block_infos_size(), 3);
  // The answer lists the new block ids in block order.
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
    // Each block holds the slice of the pattern at its offset; the third block, for example, holds
    // bytes 8 and 9.
    const std::string bytes = content.substr(block.offset(), info.length());
    EXPECT_EQ(*cluster.block_worker(2).block(info.block_id()), bytes);
    EXPECT_EQ(*cluster.block_worker(0).block(info.block_id()), bytes);
    // worker1 was not named, so it holds none of the blocks.
    EXPECT_EQ(cluster.block_worker(1).block(info.block_id()), nullptr);
  }
  // The last block is what is left after two full blocks: 10 - 2 * 4 = 2 bytes.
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
    // Each line must be refused with its message; the first one names worker1 for an existing
    // path, which the check after the loop uses to confirm that a refused add_file places nothing.
    auto refused = handle_control_line(cluster, line).line;
    EXPECT_NE(refused.find(R"("ok":false)"), std::string::npos) << line << " -> " << refused;
    EXPECT_NE(refused.find(error), std::string::npos) << line << " -> " << refused;
  }
  // worker1 was named only by the refused add_file of /f, so it must still hold none of /f's
  // blocks.
  EXPECT_EQ(cluster.block_worker(1).block(file->block_ids(0)), nullptr);
  // /g appears in three refused lines and none of them created it.
  EXPECT_FALSE(cluster.ns().find("/g"));
}

// A file overwritten in place: the same id with another length or modification time, and blocks
// that hold the new bytes, as a client that cached the old version must notice.
TEST(FakeMasterControl, ReplaceContentsKeepsTheFileId) {
  TestCluster cluster({.workers = 2});
  auto answer = [&](std::string_view line) { return handle_control_line(cluster, line).line; };
  // The UFS side of a namespace path lives under ufs_root()/ufs, so /a is the file ufs/a there.
  auto ufs = [&](const std::string& name) { return cluster.ufs_root() / "ufs" / name; };
  auto ufs_bytes = [&](const std::string& name) {
    std::ifstream in(ufs(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  // /a: 10 bytes in 4-byte blocks on worker0, three blocks.
  answer(
      R"({"cmd": "add_file", "path": "/a", "length": 10, "block_size": 4, "workers": ["worker0"], "seed": 1})");
  // /b: 7 bytes in 2-byte blocks on worker1, four blocks (2, 2, 2 and 1 bytes).
  answer(
      R"({"cmd": "add_file", "path": "/b", "length": 7, "block_size": 2, "workers": ["worker1"], "seed": 2})");
  std::filesystem::create_directories(cluster.ufs_root() / "ufs");
  std::ofstream(ufs("a"), std::ios::binary) << "old";
  std::ofstream(ufs("b"), std::ios::binary) << "new bytes";
  // Copies taken before the replace, to compare ids, times and old block ids afterwards.
  const auto a = *cluster.ns().find("/a");
  const auto b = *cluster.ns().find("/b");

  // /a takes the contents of /b: the answer keeps /a's file_id but already shows /b's length.
  const std::string replaced = answer(R"({"cmd": "replace_contents", "path": "/a", "from": "/b"})");
  EXPECT_NE(
      replaced.find(R"("ok":true,"file":{"file_id":)" + std::to_string(a.file_id()) + R"(,"length":7,)"),
      std::string::npos)
      << replaced;
  const auto now = *cluster.ns().find("/a");
  EXPECT_EQ(now.file_id(), a.file_id());
  EXPECT_EQ(now.length(), 7);
  EXPECT_EQ(now.block_size_bytes(), 2);
  // The modification time must grow, so a client that cached the old version can tell them apart.
  EXPECT_GT(now.last_modification_time_ms(), a.last_modification_time_ms());
  // /b's layout: 7 bytes in 2-byte blocks give four blocks.
  ASSERT_EQ(now.file_block_infos_size(), 4);
  const std::string content = FakeWorker::pattern(7, 2);
  for (int i = 0; i < 4; ++i) {
    const auto& block = now.file_block_infos(i).block_info();
    // The blocks keep /b's ids; they are taken over, not written anew.
    EXPECT_EQ(block.block_id(), b.block_ids(i));
    ASSERT_EQ(block.locations_size(), 1);
    // worker1 has id 2, as worker0 has id 1 in the test above.
    EXPECT_EQ(block.locations(0).worker_id(), 2);  // worker1
    // The Workers keep what the file now names and free what it named before.
    EXPECT_EQ(*cluster.block_worker(1).block(block.block_id()), content.substr(2 * i, 2));
    // The answer maps each block id to the Workers holding it.
    EXPECT_NE(replaced.find("\"" + std::to_string(block.block_id()) + R"(":["worker1"])"), std::string::npos)
        << "holders: " << replaced;
  }
  // /a's previous blocks are freed on worker0.
  for (auto id : a.block_ids()) EXPECT_EQ(cluster.block_worker(0).block(id), nullptr) << id;
  EXPECT_FALSE(cluster.ns().find("/b"));
  // The UFS file of /b replaced the one of /a, and ufs/b is gone.
  EXPECT_EQ(ufs_bytes("a"), "new bytes");
  EXPECT_FALSE(std::filesystem::exists(ufs("b")));

  // Same length, no UFS file: only the modification time and the blocks tell the versions apart,
  // and the UFS file of the version before goes.
  answer(
      R"({"cmd": "add_file", "path": "/c", "length": 7, "block_size": 2, "workers": ["worker0"], "seed": 3})");
  // /c has the same length as /a now and no UFS file of its own.
  answer(R"({"cmd": "replace_contents", "path": "/a", "from": "/c"})");
  const auto again = *cluster.ns().find("/a");
  EXPECT_EQ(again.file_id(), a.file_id());
  EXPECT_EQ(again.length(), 7);
  EXPECT_GT(again.last_modification_time_ms(), now.last_modification_time_ms());
  // As the source had no UFS file, the target's UFS file is removed rather than kept stale.
  EXPECT_FALSE(std::filesystem::exists(ufs("a")));
  // The blocks /a held before this replace (taken over from /b) are freed on worker1.
  for (auto id : now.block_ids()) EXPECT_EQ(cluster.block_worker(1).block(id), nullptr) << id;

  // Removing the file frees the blocks it took over, although their ids carry another file's id.
  file_pb::RemovePRequest remove;
  remove.set_path("/a");
  // Removing /a through the namespace must free the blocks it took over from /c, whose ids carry
  // /c's file id.
  ASSERT_TRUE(cluster.ns().remove(remove).ok());
  for (auto id : again.block_ids()) EXPECT_EQ(cluster.block_worker(0).block(id), nullptr) << id;

  // A UFS file moves to a directory the UFS does not have yet.
  answer(R"({"cmd": "add_file", "path": "/d/e", "length": 1})");
  answer(R"({"cmd": "add_file", "path": "/f", "length": 2})");
  std::ofstream(ufs("f"), std::ios::binary) << "ff";
  // The move has to create ufs/d first; the answer reports the moved file's ufs_length.
  EXPECT_NE(answer(R"({"cmd": "replace_contents", "path": "/d/e", "from": "/f"})").find(R"("ufs_length":2)"),
            std::string::npos);
  EXPECT_EQ(ufs_bytes("d/e"), "ff");
}

TEST(FakeMasterControl, ReplaceContentsRefusals) {
  TestCluster cluster({.workers = 1});
  // /a: three blocks on worker0, whose survival is checked at the end.
  handle_control_line(
      cluster, R"({"cmd": "add_file", "path": "/a", "length": 10, "block_size": 4, "workers": ["worker0"]})");
  handle_control_line(cluster, R"({"cmd": "add_file", "path": "/b", "length": 3})");
  handle_control_line(cluster, R"({"cmd": "add_directory", "path": "/d"})");
  file_pb::CreateFilePRequest create;
  create.set_path("/open");
  file_pb::CreateFilePResponse created;
  // /open is created through the namespace and never completed, so it cannot serve as a source.
  ASSERT_TRUE(cluster.ns().create_file(create, &created).ok());
  const auto a = *cluster.ns().find("/a");

  // Missing target or source, a directory on either side (a trailing slash still names /d), an
  // incomplete source, the target as its own source even written "/a/", a relative path and a
  // missing "from" must each be refused with its message.
  for (auto [line, error] : std::vector<std::pair<std::string, std::string>>{
           {R"({"cmd": "replace_contents", "path": "/x", "from": "/b"})", R"(Path \"/x\" does not exist.)"},
           {R"({"cmd": "replace_contents", "path": "/a", "from": "/x"})", R"(Path \"/x\" does not exist.)"},
           {R"({"cmd": "replace_contents", "path": "/d", "from": "/b"})", "/d Is a directory"},
           {R"({"cmd": "replace_contents", "path": "/a", "from": "/d/"})", "/d Is a directory"},
           {R"({"cmd": "replace_contents", "path": "/a", "from": "/open"})", "File /open is not completed"},
           {R"({"cmd": "replace_contents", "path": "/a", "from": "/a/"})", "Cannot replace /a by itself"},
           {R"({"cmd": "replace_contents", "path": "a", "from": "/b"})", "Invalid path a"},
           {R"({"cmd": "replace_contents", "path": "/a"})", R"(missing \"from\")"},
       }) {
    auto refused = handle_control_line(cluster, line).line;
    EXPECT_NE(refused.find(R"("ok":false)"), std::string::npos) << line << " -> " << refused;
    EXPECT_NE(refused.find(error), std::string::npos) << line << " -> " << refused;
  }
  // Nothing changed.
  const auto after = *cluster.ns().find("/a");
  // Equal serialized records show that no refused replace touched /a, not even its modification
  // time.
  EXPECT_EQ(after.SerializeAsString(), a.SerializeAsString());
  EXPECT_TRUE(cluster.ns().find("/b"));
  // /a's blocks survive on worker0.
  for (auto id : a.block_ids()) EXPECT_NE(cluster.block_worker(0).block(id), nullptr) << id;
}

}  // namespace
}  // namespace zembrix_sdk::testing
