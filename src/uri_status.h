#pragma once

// `URIStatus`: the client's record of one path's metadata, a fully populated copy of the parts of
// the Master's `FileInfo` that the client uses, plus the file's block records by block id.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "com/vantel/lum/zembrix/grpc/file.pb.h"

namespace zembrix_sdk {

using FileInfo = ::com::vantel::lum::zembrix::grpc::file::FileInfo;
using FileBlockInfo = ::com::vantel::lum::zembrix::grpc::file::FileBlockInfo;

// A plain value: every field holds a value (absent wire fields become 0, false or empty), except
// `symlink`, which stays absent when the Master sent none. It is not changed once built; records
// handed to several readers are shared read-only.
struct URIStatus {
  std::int64_t file_id = 0;
  std::string name;
  std::string path;
  std::string ufs_path;
  std::int64_t length = 0;
  std::int64_t block_size_bytes = 0;
  // The file's block ids in file order; the number of blocks of the file (0 for a directory).
  std::vector<std::int64_t> block_ids;
  std::int64_t creation_time_ms = 0;
  std::int64_t last_modification_time_ms = 0;
  std::int64_t last_access_time_ms = 0;
  bool completed = false;
  bool folder = false;
  bool cacheable = false;
  bool persisted = false;
  bool mount_point = false;
  std::int32_t in_zembrix_percentage = 0;
  std::int32_t in_memory_percentage = 0;
  std::string owner;
  std::string group;
  std::int32_t mode = 0;
  std::string persistence_state;
  std::int64_t mount_id = 0;
  std::string ufs_fingerprint;
  std::unordered_map<std::string, std::string> xattr;
  std::optional<std::string> symlink;
  // The wire block records as received (absent fields stay absent), keyed by block id; a later
  // record with the same id replaces an earlier one.
  std::unordered_map<std::int64_t, FileBlockInfo> block_info_by_id;

  // Builds the status from a decoded record, which it consumes. Block ids come from
  // `file_block_infos` when the Master sent none. The access-control lists and the capability are
  // dropped. Cannot fail.
  static URIStatus from_proto(FileInfo file_info);
};

// When `file_info` has no block ids, derives them from its block records: every record with a
// block id above 0, ordered by offset (absent offset as 0; equal offsets keep their arrival
// order). Ids the Master sent are kept as they are. Cannot fail.
void fill_block_ids_from_file_block_infos(FileInfo& file_info);

// One status per record, in the same order.
std::vector<URIStatus> uri_statuses_from_protos(std::vector<FileInfo> file_infos);

}  // namespace zembrix_sdk
