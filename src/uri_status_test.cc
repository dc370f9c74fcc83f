/*
 * Checks URIStatus::from_proto and fill_block_ids_from_file_block_infos against hand-built
 * FileInfo records. The helpers block and with_blocks build block records and files, leaving an
 * optional id or offset unset so that absent wire fields can be tested. A table of cases runs each
 * derivation rule through from_proto and compares only block_ids. The other tests cover the
 * block-record map, the carried-over fields, the fill function used on its own, and list order.
 */
#include "uri_status.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace zembrix_sdk {
namespace {

// A block record; an absent id or offset is left out.
FileBlockInfo block(std::optional<std::int64_t> id, std::optional<std::int64_t> offset) {
  FileBlockInfo b;
  if (offset) b.set_offset(*offset);
  // mutable_block_info creates the nested block info only when an id is given. So block(nullopt,
  // 0) has no block info at all and exercises the has_block_info check.
  if (id) b.mutable_block_info()->set_block_id(*id);
  return b;
}

// A non-empty `ids` sets block_ids directly, as the Master would send them. When `ids` is left
// empty, the list must be derived from the block records.
FileInfo with_blocks(std::vector<FileBlockInfo> blocks, std::vector<std::int64_t> ids = {}) {
  FileInfo info;
  for (auto& b : blocks) *info.add_file_block_infos() = std::move(b);
  for (auto id : ids) info.add_block_ids(id);
  return info;
}

TEST(URIStatusTest, AbsentFieldsBecomeZeroEmptyOrFalse) {
  // A default FileInfo has every field absent, which checks each zero, empty or false default and
  // that symlink stays unset.
  auto s = URIStatus::from_proto(FileInfo());
  EXPECT_EQ(s.file_id, 0);
  EXPECT_EQ(s.name, "");
  EXPECT_EQ(s.length, 0);
  EXPECT_EQ(s.mode, 0);
  EXPECT_FALSE(s.completed);
  EXPECT_FALSE(s.folder);
  EXPECT_TRUE(s.block_ids.empty());
  EXPECT_TRUE(s.xattr.empty());
  EXPECT_TRUE(s.block_info_by_id.empty());
  EXPECT_FALSE(s.symlink.has_value());
}

TEST(URIStatusTest, BlockIdsFromBlockRecords) {
  struct Case {
    const char* name;
    FileInfo info;
    std::vector<std::int64_t> expected;
  };
  // Traces: records (3 at 128), (1 at 0), (2 at 64) sort to 1, 2, 3. Record 8 with no offset sorts
  // as offset 0, ahead of 2 at 64. An offset of -64 sorts before 0.
  std::vector<Case> cases = {
      {"ids sent by the Master are kept in their order",
       with_blocks({block(3, 0), block(5, 64)}, {5, 3}),
       {5, 3}},
      {"derived ids follow the offsets", with_blocks({block(3, 128), block(1, 0), block(2, 64)}), {1, 2, 3}},
      {"equal offsets keep the arrival order",
       with_blocks({block(9, 64), block(4, 64), block(1, 0)}),
       {1, 9, 4}},
      {"ids of 0 or below are skipped", with_blocks({block(0, 0), block(-2, 8), block(7, 64)}), {7}},
      {"a record without an offset sorts as 0", with_blocks({block(2, 64), block(8, std::nullopt)}), {8, 2}},
      {"a repeated id is listed twice", with_blocks({block(6, 0), block(6, 64)}), {6, 6}},
      {"records without a block info or id are skipped",
       with_blocks({FileBlockInfo(), block(std::nullopt, 0), block(4, 64)}),
       {4}},
      {"negative offsets sort first", with_blocks({block(1, 0), block(2, -64)}), {2, 1}},
  };
  for (auto& c : cases) {
    // The case name is streamed into the failure message, so a failing row names itself.
    EXPECT_EQ(URIStatus::from_proto(c.info).block_ids, c.expected) << c.name;
  }
}

// Two records share id 6. The map keeps the second one (length 20, offset 64). The record with id
// 0 is keyed under 0, and the empty FileBlockInfo has no id and is dropped. That leaves two map
// entries, while block_ids lists 6 twice and leaves out 0.
TEST(URIStatusTest, BlockRecordsByIdKeepTheLaterRecordAndIdZero) {
  FileBlockInfo first = block(6, 0);
  first.mutable_block_info()->set_length(10);
  FileBlockInfo second = block(6, 64);
  second.mutable_block_info()->set_length(20);
  auto s = URIStatus::from_proto(with_blocks({first, second, block(0, 128), FileBlockInfo()}));
  ASSERT_EQ(s.block_info_by_id.size(), 2u);
  EXPECT_EQ(s.block_info_by_id.at(6).block_info().length(), 20);
  EXPECT_EQ(s.block_info_by_id.at(6).offset(), 64);
  EXPECT_TRUE(s.block_info_by_id.contains(0));
  EXPECT_EQ(s.block_ids, (std::vector<std::int64_t>{6, 6}));
  // Absent wire fields stay absent inside the kept records.
  EXPECT_FALSE(s.block_info_by_id.at(0).block_info().has_length());
}

// Every carried field gets a distinct value, and an access-control list is set as well. from_proto
// drops that list, so only the remaining fields are checked.
TEST(URIStatusTest, FieldsAreCarriedOver) {
  FileInfo info;
  info.set_file_id(42);
  info.set_name("f");
  info.set_path("/d/f");
  info.set_ufs_path("s3://b/f");
  info.set_length(100);
  info.set_block_size_bytes(64);
  info.set_creation_time_ms(1);
  info.set_last_modification_time_ms(2);
  info.set_last_access_time_ms(3);
  info.set_completed(true);
  info.set_folder(false);
  info.set_cacheable(true);
  info.set_persisted(true);
  info.set_mount_point(true);
  info.set_in_zembrix_percentage(50);
  info.set_in_memory_percentage(25);
  info.set_owner("u");
  info.set_group("g");
  info.set_mode(0755);
  info.set_persistence_state("PERSISTED");
  info.set_mount_id(5);
  info.set_ufs_fingerprint("fp");
  (*info.mutable_xattr())["innerWriteType"] = std::string("\xff\x00", 2);
  // An explicitly set empty link must come through as a present optional holding an empty string.
  info.set_symlink("");
  info.mutable_acl()->set_owner("u");
  auto s = URIStatus::from_proto(info);
  EXPECT_EQ(s.file_id, 42);
  EXPECT_EQ(s.name, "f");
  EXPECT_EQ(s.path, "/d/f");
  EXPECT_EQ(s.ufs_path, "s3://b/f");
  EXPECT_EQ(s.length, 100);
  EXPECT_EQ(s.block_size_bytes, 64);
  EXPECT_EQ(s.creation_time_ms, 1);
  EXPECT_EQ(s.last_modification_time_ms, 2);
  EXPECT_EQ(s.last_access_time_ms, 3);
  EXPECT_TRUE(s.completed);
  EXPECT_FALSE(s.folder);
  EXPECT_TRUE(s.cacheable);
  EXPECT_TRUE(s.persisted);
  EXPECT_TRUE(s.mount_point);
  EXPECT_EQ(s.in_zembrix_percentage, 50);
  EXPECT_EQ(s.in_memory_percentage, 25);
  EXPECT_EQ(s.owner, "u");
  EXPECT_EQ(s.group, "g");
  EXPECT_EQ(s.mode, 0755);
  EXPECT_EQ(s.persistence_state, "PERSISTED");
  EXPECT_EQ(s.mount_id, 5);
  EXPECT_EQ(s.ufs_fingerprint, "fp");
  EXPECT_EQ(s.xattr.at("innerWriteType"), std::string("\xff\x00", 2));
  // A present empty link stays present.
  ASSERT_TRUE(s.symlink.has_value());
  EXPECT_EQ(*s.symlink, "");
}

// The first file has the Master's ids {9}, which the fill leaves alone although its block record
// says 1. The second file has none, so its ids come from the offsets: 1 at 0 before 2 at 64.
TEST(URIStatusTest, FillKeepsTheMastersIdsAndIsUsableOnItsOwn) {
  FileInfo sent = with_blocks({block(1, 0)}, {9});
  fill_block_ids_from_file_block_infos(sent);
  EXPECT_EQ(std::vector<std::int64_t>(sent.block_ids().begin(), sent.block_ids().end()),
            std::vector<std::int64_t>{9});
  FileInfo derived = with_blocks({block(2, 64), block(1, 0)});
  fill_block_ids_from_file_block_infos(derived);
  EXPECT_EQ(std::vector<std::int64_t>(derived.block_ids().begin(), derived.block_ids().end()),
            (std::vector<std::int64_t>{1, 2}));
}

TEST(URIStatusTest, ListsKeepTheirOrder) {
  FileInfo a, b;
  a.set_path("/a");
  b.set_path("/b");
  // The vector parameter is taken by value, so a and b are copied into it here.
  auto list = uri_statuses_from_protos({a, b});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].path, "/a");
  EXPECT_EQ(list[1].path, "/b");
}

}  // namespace
}  // namespace zembrix_sdk
