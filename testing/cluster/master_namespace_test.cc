/*
 * Exercises MasterNamespace through its request methods and its test helpers: operation-id replay
 * of creates, removes and failed renames; renaming and recursive removal of whole directory trees;
 * block ids and committed locations of a completed file; and, with a UFS root, Remove with and
 * without zembrix_only, GetStatus loading and the removal hook. Each test builds its own
 * namespace, so no state passes between tests.
 */
#include "master_namespace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace zembrix_sdk::testing {
namespace {

// Two requests whose common options carry the same (high, low) pair count as one operation, so the
// second gets the first one's recorded answer.
file_pb::MasterCommonPOptions with_op(std::int64_t high, std::int64_t low) {
  file_pb::MasterCommonPOptions common;
  common.mutable_operation_id()->set_high(high);
  common.mutable_operation_id()->set_low(low);
  return common;
}

// Returns only the listed paths. EXPECT rather than ASSERT, so a failed listing marks the test
// failed but lets it go on with an empty result.
std::vector<std::string> children(MasterNamespace& ns, const std::string& dir) {
  file_pb::ListStatusPRequest req;
  req.set_path(dir);
  std::vector<file_pb::FileInfo> out;
  EXPECT_TRUE(ns.list_status(req, &out).ok());
  std::vector<std::string> paths;
  for (const auto& i : out) paths.push_back(i.path());
  return paths;
}

TEST(MasterNamespace, RetriedMutationGetsTheFirstAnswerInsteadOfASecondChange) {
  MasterNamespace ns;
  file_pb::CreateFilePRequest create;
  create.set_path("/a/f");
  create.mutable_options()->set_recursive(true);
  *create.mutable_options()->mutable_common_options() = with_op(1, 2);
  file_pb::CreateFilePResponse first, again;
  ASSERT_TRUE(ns.create_file(create, &first).ok());
  // Same operation id as the first create, so the recorded response is replayed into `again` and
  // counted as deduplicated.
  auto replay = ns.create_file(create, &again);
  EXPECT_TRUE(replay.ok()) << "not ALREADY_EXISTS: the same operation";
  EXPECT_EQ(again.file_info().file_id(), first.file_info().file_id());

  // Without an operation id a second create is a new request.
  create.mutable_options()->clear_common_options();
  EXPECT_EQ(ns.create_file(create, &again).error_code(), grpc::StatusCode::ALREADY_EXISTS);

  file_pb::RemovePRequest remove;
  remove.set_path("/a/f");
  *remove.mutable_options()->mutable_common_options() = with_op(3, 4);
  ASSERT_TRUE(ns.remove(remove).ok());
  EXPECT_TRUE(ns.remove(remove).ok()) << "not NOT_FOUND: the same operation";
  // Two replays: the create and the second remove. The ALREADY_EXISTS create had no operation id,
  // so it was applied, not replayed.
  EXPECT_EQ(ns.deduplicated(), 2);

  // A failure is remembered as well.
  file_pb::RenamePRequest rename;
  rename.set_src("/missing");
  rename.set_dst("/b");
  *rename.mutable_options()->mutable_common_options() = with_op(5, 6);
  EXPECT_EQ(ns.rename(rename).error_code(), grpc::StatusCode::NOT_FOUND);
  ns.add_directory("/missing");
  // /missing exists now, yet the recorded NOT_FOUND comes back, because the rename is not applied
  // a second time.
  EXPECT_EQ(ns.rename(rename).error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST(MasterNamespace, DirectoriesRenameAndDeleteWholeTrees) {
  MasterNamespace ns;
  // Creates /d and /d/x as directories on the way; 10 bytes in blocks of 4.
  ns.add_file("/d/x/f", 10, 4);
  ns.add_file("/d-e", 1);
  // Only direct children of "/", in map order: "/d" is a prefix of "/d-e", so it sorts first.
  EXPECT_EQ(children(ns, "/"), (std::vector<std::string>{"/d", "/d-e"}));

  file_pb::RenamePRequest rename;
  rename.set_src("/d");
  rename.set_dst("/m");
  ASSERT_TRUE(ns.rename(rename).ok());
  EXPECT_FALSE(ns.find("/d/x/f"));
  ASSERT_TRUE(ns.find("/m/x/f"));
  EXPECT_TRUE(ns.find("/d-e")) << "a sibling sharing the prefix stays";

  file_pb::RemovePRequest remove;
  remove.set_path("/m");
  // /m still holds /m/x/f, and the request is not recursive.
  EXPECT_EQ(ns.remove(remove).error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  remove.mutable_options()->set_recursive(true);
  ASSERT_TRUE(ns.remove(remove).ok());
  EXPECT_FALSE(ns.find("/m/x"));

  file_pb::CreateDirectoryPRequest mkdir;
  mkdir.set_path("/p/q");
  // The parent /p is missing and the request is not recursive.
  EXPECT_EQ(ns.create_directory(mkdir).error_code(), grpc::StatusCode::NOT_FOUND);
  mkdir.mutable_options()->set_recursive(true);
  ASSERT_TRUE(ns.create_directory(mkdir).ok());
  EXPECT_EQ(ns.create_directory(mkdir).error_code(), grpc::StatusCode::ALREADY_EXISTS);
  mkdir.mutable_options()->set_allow_exists(true);
  EXPECT_TRUE(ns.create_directory(mkdir).ok());
}

TEST(MasterNamespace, CompletedFileHasItsBlocksAndCommittedLocations) {
  MasterNamespace ns;
  block_pb::WorkerInfo worker;
  worker.set_id(7);
  worker.mutable_address()->set_host("w");
  worker.mutable_address()->set_rpc_port(1);
  ns.set_workers({worker});
  file_pb::CreateFilePRequest create;
  create.set_path("/f");
  create.mutable_options()->set_block_size_bytes(4);
  file_pb::CreateFilePResponse created;
  ASSERT_TRUE(ns.create_file(create, &created).ok());
  EXPECT_FALSE(created.file_info().completed());
  std::int64_t id = created.file_info().file_id();
  // Because the low 24 bits are zero, a block index can be ORed in: id | 2 is the third block.
  EXPECT_EQ(id & 0xffffff, 0) << "block ids are the file id's high part and an index";

  file_pb::CompleteFilePRequest complete;
  complete.set_path("/f");
  complete.mutable_options()->set_length(10);
  auto* rec = complete.mutable_options()->add_locations();
  rec->set_block_id(id | 2);
  // With block size 4 and length 10, blocks start at 0, 4 and 8, so block 2 holds the last 10 - 8
  // = 2 bytes.
  rec->set_offset(8);
  rec->set_length(2);
  rec->add_replicas(7);
  ASSERT_TRUE(ns.complete_file(complete).ok());
  auto info = *ns.find("/f");
  EXPECT_TRUE(info.completed());
  EXPECT_EQ(info.length(), 10);
  // ceil(10 / 4) = 3 blocks. Blocks 0 and 1 have no commit record and come without locations; only
  // block 2 names worker 7.
  ASSERT_EQ(info.block_ids_size(), 3);
  EXPECT_EQ(info.block_ids(0), id | 0);
  EXPECT_EQ(info.block_ids(2), id | 2);
  const auto& last = info.file_block_infos(2).block_info();
  ASSERT_EQ(last.locations_size(), 1);
  EXPECT_EQ(last.locations(0).worker_address().host(), "w");
  // The file is already completed, and this request has no operation id to replay.
  EXPECT_EQ(ns.complete_file(complete).error_code(), grpc::StatusCode::FAILED_PRECONDITION);
}

// With a UFS directory: Remove deletes the UFS file unless `zembrix_only` is set; GetStatus with
// load type Always makes a completed entry, with its blocks, of a UFS file the namespace lacks;
// removed blocks and files are reported so the Workers can free their blocks.
TEST(MasterNamespace, UfsFilesOutliveOnlyANamespaceOnlyRemove) {
  // The process id keeps test processes that run at the same time out of each other's directories.
  const auto root = std::filesystem::temp_directory_path() / ("zembrix-ns-ufs-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "ufs" / "d");
  MasterNamespace ns;
  ns.set_ufs_root(root);
  std::vector<std::int64_t> freed_blocks, freed_files;
  // The hook adds to the vectors, so later checks see the ids of every earlier remove.
  ns.on_blocks_removed([&](const std::vector<std::int64_t>& blocks, const std::vector<std::int64_t>& files) {
    freed_blocks.insert(freed_blocks.end(), blocks.begin(), blocks.end());
    freed_files.insert(freed_files.end(), files.begin(), files.end());
  });
  auto put_ufs = [&](const std::string& path, std::size_t n) {
    std::ofstream(root / ("ufs" + path), std::ios::binary) << std::string(n, 'u');
  };
  auto remove = [&](const std::string& path, bool zembrix_only) {
    file_pb::RemovePRequest req;
    req.set_path(path);
    req.mutable_options()->set_unchecked(true);
    req.mutable_options()->set_zembrix_only(zembrix_only);
    return ns.remove(req);
  };
  auto load = [&](const std::string& path, std::int32_t type) {
    file_pb::GetStatusPRequest req;
    req.set_path(path);
    req.mutable_options()->set_load_metadata_type(type);
    file_pb::GetStatusPResponse resp;
    auto status = ns.get_status(req, &resp);
    return std::make_pair(status, resp.file_info());
  };

  auto kept = ns.add_file("/d/kept", 10, 4);
  put_ufs("/d/kept", 10);
  // The UFS file is written after add_file, yet persisted is true: existence is checked when the
  // entry is looked up.
  EXPECT_TRUE(ns.find("/d/kept")->persisted());
  ASSERT_TRUE(remove("/d/kept", true).ok());
  EXPECT_FALSE(ns.find("/d/kept"));
  EXPECT_TRUE(std::filesystem::exists(root / "ufs/d/kept"));
  // A Remove reports the file id rather than block ids; the Workers free every block carrying its
  // high part.
  EXPECT_EQ(freed_files, std::vector<std::int64_t>{kept.file_id()});

  EXPECT_EQ(load("/d/kept", 0).first.error_code(), grpc::StatusCode::NOT_FOUND) << "only Always loads";
  auto [status, info] = load("/d/kept", 2);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_TRUE(info.completed());
  EXPECT_EQ(info.length(), 10);
  EXPECT_EQ(info.block_ids_size(), 1);  // one block of the default block size
  // Absent both from the namespace and from the UFS directory.
  EXPECT_EQ(load("/d/none", 2).first.error_code(), grpc::StatusCode::NOT_FOUND);

  // Removes the entry made by the load; without zembrix_only its UFS file goes too.
  ASSERT_TRUE(remove("/d/kept", false).ok());
  EXPECT_FALSE(std::filesystem::exists(root / "ufs/d/kept"));

  file_pb::RemoveBlocksPRequest blocks;
  blocks.add_block_ids(5);
  blocks.add_block_ids(6);
  ASSERT_TRUE(ns.remove_blocks(blocks).ok());
  // The ids reach the hook as given, in request order, even though no file holds such blocks.
  EXPECT_EQ(freed_blocks, (std::vector<std::int64_t>{5, 6}));
  // Skipped when an earlier ASSERT fails, and then the directory is left behind.
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace zembrix_sdk::testing
