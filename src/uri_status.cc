/*
 * Turns decoded Master FileInfo records into URIStatus values.
 * fill_block_ids_from_file_block_infos runs first and fills the block id list when it is empty.
 * from_proto then moves the record's strings, block records and xattr values into a new status, so
 * the FileInfo it receives is left partly emptied. uri_statuses_from_protos does the same for each
 * record of a list, in order.
 */
#include "uri_status.h"

#include <algorithm>
#include <utility>

namespace zembrix_sdk {

void fill_block_ids_from_file_block_infos(FileInfo& file_info) {
  // Ids already present win and the block records are not read at all: a list sent as {5, 3} stays
  // {5, 3} even when the offsets would put 3 first.
  if (!file_info.block_ids().empty()) return;
  std::vector<std::pair<std::int64_t, std::int64_t>> offset_and_id;
  for (const auto& block : file_info.file_block_infos()) {
    if (!block.has_block_info() || !block.block_info().has_block_id()) continue;
    const std::int64_t id = block.block_info().block_id();
    // Ids of 0 or below are left out of block_ids, although from_proto still keys their block
    // records in block_info_by_id.
    if (id <= 0) continue;
    offset_and_id.emplace_back(block.offset(), id);
  }
  // stable_sort keeps arrival order for equal offsets, so records (9 at 64), (4 at 64), (1 at 0)
  // give 1, 9, 4. An absent offset reads as 0 through the protobuf getter.
  std::stable_sort(offset_and_id.begin(), offset_and_id.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [offset, id] : offset_and_id) file_info.add_block_ids(id);
}

URIStatus URIStatus::from_proto(FileInfo info) {
  // This has to run before the loop below moves the block records out, because the fill reads
  // them.
  fill_block_ids_from_file_block_infos(info);
  URIStatus status;
  // Each record is moved into the map. A later record with the same id overwrites the earlier one,
  // and id 0 is kept here even though block_ids skips it.
  for (auto& block : *info.mutable_file_block_infos()) {
    if (!block.has_block_info() || !block.block_info().has_block_id()) continue;
    const std::int64_t id = block.block_info().block_id();
    status.block_info_by_id.insert_or_assign(id, std::move(block));
  }
  status.file_id = info.file_id();
  status.name = std::move(*info.mutable_name());
  status.path = std::move(*info.mutable_path());
  status.ufs_path = std::move(*info.mutable_ufs_path());
  status.length = info.length();
  status.block_size_bytes = info.block_size_bytes();
  status.block_ids.assign(info.block_ids().begin(), info.block_ids().end());
  status.creation_time_ms = info.creation_time_ms();
  status.last_modification_time_ms = info.last_modification_time_ms();
  status.last_access_time_ms = info.last_access_time_ms();
  status.completed = info.completed();
  status.folder = info.folder();
  status.cacheable = info.cacheable();
  status.persisted = info.persisted();
  status.mount_point = info.mount_point();
  status.in_zembrix_percentage = info.in_zembrix_percentage();
  status.in_memory_percentage = info.in_memory_percentage();
  status.owner = std::move(*info.mutable_owner());
  status.group = std::move(*info.mutable_group());
  status.mode = info.mode();
  status.persistence_state = std::move(*info.mutable_persistence_state());
  status.mount_id = info.mount_id();
  status.ufs_fingerprint = std::move(*info.mutable_ufs_fingerprint());
  status.xattr.reserve(info.xattr().size());
  for (auto& [key, value] : *info.mutable_xattr()) status.xattr.emplace(key, std::move(value));
  // has_symlink tells a sent empty link apart from none, so an explicitly set empty string still
  // gives a present optional.
  if (info.has_symlink()) status.symlink = std::move(*info.mutable_symlink());
  return status;
}

std::vector<URIStatus> uri_statuses_from_protos(std::vector<FileInfo> file_infos) {
  std::vector<URIStatus> out;
  out.reserve(file_infos.size());
  // Each record is moved into from_proto, so the vector passed in is consumed. Output order
  // matches input order.
  for (auto& info : file_infos) out.push_back(URIStatus::from_proto(std::move(info)));
  return out;
}

}  // namespace zembrix_sdk
