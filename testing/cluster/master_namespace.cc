/*
 * An in-memory Master namespace for tests: one mutex guards a map from cleaned paths to inodes
 * (folders and files with their block entries), and the gRPC-facing methods and the test helpers
 * read and change that map. Each new inode takes a container id shifted left 24 bits, and a block
 * id is its file id ORed with the block's index, so blocks nobody committed can still be named by
 * id. A mutation that carries an operation id runs once, and a repeat gets the first outcome back.
 * Removals gather the freed block and file ids under the lock and pass them to the blocks-removed
 * hook after the lock is released. When a UFS root is set, files under `<root>/ufs<path>` decide
 * persistence, are deleted with their files and can be loaded by get_status.
 */
#include "master_namespace.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace zembrix_sdk::testing {
namespace {

// A block id is its file's id with the block's index in these low bits.
constexpr std::int64_t kBlockIndexBits = (std::int64_t{1} << 24) - 1;

// Wall-clock milliseconds since the epoch, used for the creation and modification times.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Expects a cleaned path: "/a" has its slash at index 0 and gives "/", while "/a/b" gives "/a".
std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The last path component; the root has an empty name.
std::string name_of(const std::string& path) { return path == "/" ? "" : path.substr(path.rfind('/') + 1); }

// Whether `path` is `dir` or lies below it.
bool within(const std::string& path, const std::string& dir) {
  if (dir == "/") return true;
  // The check for '/' after the prefix keeps "/ab" from counting as below "/a".
  return path == dir || (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/');
}

grpc::Status not_found(const std::string& path) {
  return {grpc::StatusCode::NOT_FOUND, "Path \"" + path + "\" does not exist."};
}

grpc::Status bad_path(const std::string& path) {
  return {grpc::StatusCode::INVALID_ARGUMENT, "Invalid path " + path};
}

}  // namespace

// Accepts only absolute paths and drops one trailing slash: "/a/" gives "/a", while "/a//", "" and
// "a" give nullopt. Inner "//" and ".." are kept as they are.
std::optional<std::string> clean_master_path(const std::string& path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  if (path == "/") return path;
  std::string p = path;
  if (p.back() == '/') p.pop_back();
  if (p.empty() || p.back() == '/') return std::nullopt;
  return p;
}

// The root is the one inode made here, with id 0; every other folder or file gets its id from
// next_id.
MasterNamespace::MasterNamespace() {
  Inode root;
  root.folder = true;
  root.id = 0;
  root.created_ms = root.modified_ms = now_ms();
  inodes_.emplace("/", root);
}

// Leaves the low 24 bits zero for block indices: container 3 gives 3 << 24 = 50331648.
std::int64_t MasterNamespace::next_id() { return (next_container_++) << 24; }

// Calls without common options or without an operation id get no key, so they are never
// deduplicated.
std::optional<MasterNamespace::OpKey> MasterNamespace::op_key(const file_pb::MasterCommonPOptions* common) {
  if (common == nullptr || !common->has_operation_id()) return std::nullopt;
  return OpKey{common->operation_id().high(), common->operation_id().low()};
}

std::optional<grpc::Status> MasterNamespace::replay(const std::optional<OpKey>& key,
                                                    std::string* response) const {
  if (!key) return std::nullopt;
  auto found = ops_.find(*key);
  if (found == ops_.end()) return std::nullopt;
  if (response) *response = found->second.second;
  return found->second.first;
}

// emplace keeps the first outcome stored for a key. Failures are recorded too, so a retry of a
// failed mutation gets the same failure back.
void MasterNamespace::record(const std::optional<OpKey>& key, const grpc::Status& status,
                             std::string response) {
  if (key) ops_.emplace(*key, std::make_pair(status, std::move(response)));
}

// Runs `apply` once per operation id: a call that repeats an id gets the first outcome back,
// as a retried mutation whose first answer was lost must.
template <typename Options, typename Apply>
grpc::Status MasterNamespace::once_per_operation(const Options& opts, Apply&& apply) {
  // The caller holds mu_. The stored response is empty, so only the status is replayed;
  // create_file does its own deduplication so it can save its response.
  auto key = op_key(opts.has_common_options() ? &opts.common_options() : nullptr);
  if (auto s = replay(key, nullptr)) {
    ++deduplicated_;
    return *s;
  }
  grpc::Status status = apply();
  record(key, status, {});
  return status;
}

// Folders have no UFS file, and neither does anything while no UFS root is set.
std::optional<std::filesystem::path> MasterNamespace::ufs_file_of(const std::string& path,
                                                                  const Inode& inode) const {
  if (inode.folder || ufs_root_.empty()) return std::nullopt;
  return ufs_file(path);
}

void MasterNamespace::set_persisted(file_pb::FileInfo& fi, const std::optional<std::filesystem::path>& ufs) {
  // A path the UFS cannot hold (a name too long) has no UFS file; the throwing test would end the
  // program.
  std::error_code ec;
  // The error_code overload does not throw; an error counts as not persisted.
  const bool persisted = ufs && std::filesystem::exists(*ufs, ec);
  fi.set_persisted(persisted);
  fi.set_persistence_state(persisted ? "PERSISTED" : "NOT_PERSISTED");
}

// look_up_ufs = false lets a caller that holds the lock skip the file-system check and do it later
// (get_status does so after unlocking).
file_pb::FileInfo MasterNamespace::info(const std::string& path, const Inode& inode, bool look_up_ufs) const {
  file_pb::FileInfo fi;
  fi.set_file_id(inode.id);
  fi.set_name(name_of(path));
  fi.set_path(path);
  // The UFS path is derived from the Master path whether or not a UFS root is set.
  fi.set_ufs_path("/ufs" + (path == "/" ? std::string() : path));
  fi.set_length(inode.length);
  fi.set_block_size_bytes(inode.block_size);
  fi.set_creation_time_ms(inode.created_ms);
  // Folders always report completed.
  fi.set_completed(inode.folder || inode.completed);
  fi.set_folder(inode.folder);
  fi.set_cacheable(!inode.folder);
  if (look_up_ufs) set_persisted(fi, ufs_file_of(path, inode));
  fi.set_last_modification_time_ms(inode.modified_ms);
  fi.set_owner("zembrix");
  fi.set_group("zembrix");
  fi.set_mode(inode.folder ? 0755 : 0644);
  fi.set_mount_point(false);
  fi.set_mount_id(1);
  std::vector<const Block*> blocks;
  for (const auto& [id, b] : inode.blocks) blocks.push_back(&b);
  // The blocks are keyed by id, so they are ordered here by offset for the response; stable_sort
  // keeps the map's order among equal offsets.
  std::stable_sort(blocks.begin(), blocks.end(), [](auto* a, auto* b) { return a->offset < b->offset; });
  for (const Block* b : blocks) {
    fi.add_block_ids(b->id);
    auto* fbi = fi.add_file_block_infos();
    fbi->set_offset(b->offset);
    auto* bi = fbi->mutable_block_info();
    bi->set_block_id(b->id);
    bi->set_length(b->length);
    for (auto worker_id : b->worker_ids) {
      auto* loc = bi->add_locations();
      loc->set_worker_id(worker_id);
      // A worker id missing from workers_ leaves the location without an address; when ids repeat,
      // the last match wins.
      for (const auto& w : workers_) {
        if (w.id() == worker_id) *loc->mutable_worker_address() = w.address();
      }
    }
  }
  // 100 as soon as the file has any block entry, committed or filled in by add_uncommitted_blocks,
  // and 0 otherwise.
  fi.set_in_zembrix_percentage(inode.blocks.empty() ? 0 : 100);
  fi.set_in_memory_percentage(0);
  return fi;
}

void MasterNamespace::add_uncommitted_blocks(Inode& file) {
  // Blocks the client never committed (cache writes other than async-through, files loaded from
  // the UFS) are known by their ids: the file id's high part and the block index.
  for (std::int64_t k = 0, off = 0; off < file.length; ++k, off += file.block_size) {
    // The OR works because file ids have zero low bits. For length 6 and block size 4 this adds
    // id|0 at offset 0 with length 4 and id|1 at offset 4 with length 2; an id already committed
    // is left as it is, and a length of 0 adds nothing.
    std::int64_t id = file.id | k;
    if (file.blocks.contains(id)) continue;
    Block b;
    b.id = id;
    b.offset = off;
    b.length = std::min(file.block_size, file.length - off);
    file.blocks.emplace(id, b);
  }
}

void MasterNamespace::add_commit(Inode& inode, const file_pb::BlockCommitRecord& record) {
  // operator[] creates the entry or overwrites it, and the replica list replaces any earlier
  // worker ids, so committing the same record again changes nothing.
  Block& b = inode.blocks[record.block_id()];
  b.id = record.block_id();
  b.offset = record.offset();
  b.length = record.length();
  b.worker_ids.assign(record.replicas().begin(), record.replicas().end());
}

// Creates missing folders from the top down: for "/a/b/c" with only "/" present, the recursion
// makes "/a" before this call adds "/a/b". A parent that is a file fails with INVALID_ARGUMENT; a
// missing parent without recursive fails with NOT_FOUND for that parent.
grpc::Status MasterNamespace::make_parents(const std::string& path, bool recursive) {
  std::string parent = parent_of(path);
  auto found = inodes_.find(parent);
  if (found != inodes_.end()) {
    if (!found->second.folder) return {grpc::StatusCode::INVALID_ARGUMENT, parent + " is not a directory"};
    return grpc::Status::OK;
  }
  if (!recursive) return not_found(parent);
  if (auto s = make_parents(parent, true); !s.ok()) return s;
  Inode dir;
  dir.folder = true;
  dir.id = next_id();
  dir.created_ms = dir.modified_ms = now_ms();
  inodes_.emplace(parent, dir);
  return grpc::Status::OK;
}

std::filesystem::path MasterNamespace::ufs_file(const std::string& path) const {
  // "/w/f" maps to `<root>/ufs/w/f`.
  return ufs_root_ / ("ufs" + path);
}

void MasterNamespace::notify_removed(const std::vector<std::int64_t>& block_ids,
                                     const std::vector<std::int64_t>& file_ids) {
  // The hook is copied under the lock and called after it is released, so it can call back into
  // this namespace without deadlocking on the non-recursive mutex.
  BlocksRemovedHook removed;
  {
    std::lock_guard lock(mu_);
    removed = blocks_removed_;
  }
  // Nothing is reported when both lists are empty.
  if (removed && (!block_ids.empty() || !file_ids.empty())) removed(block_ids, file_ids);
}

void MasterNamespace::set_ufs_root(std::filesystem::path root) {
  std::lock_guard lock(mu_);
  ufs_root_ = std::move(root);
}

void MasterNamespace::on_blocks_removed(BlocksRemovedHook removed) {
  std::lock_guard lock(mu_);
  blocks_removed_ = std::move(removed);
}

grpc::Status MasterNamespace::get_status(const file_pb::GetStatusPRequest& req,
                                         file_pb::GetStatusPResponse* resp) {
  // Whether the file has a UFS file is asked of the file system after the lock is given back, so
  // that concurrent status calls do not queue behind one another's file-status call.
  std::optional<std::filesystem::path> ufs;
  grpc::Status status = get_status_locked(req, resp, &ufs);
  if (status.ok()) set_persisted(*resp->mutable_file_info(), ufs);
  return status;
}

grpc::Status MasterNamespace::get_status_locked(const file_pb::GetStatusPRequest& req,
                                                file_pb::GetStatusPResponse* resp,
                                                std::optional<std::filesystem::path>* ufs) {
  constexpr std::int32_t kLoadAlways = 2;
  std::lock_guard lock(mu_);
  auto path = clean_master_path(req.path());
  if (!path) return bad_path(req.path());
  auto found = inodes_.find(*path);
  std::error_code ec;
  // A path is loaded from the UFS only when it is unknown, the request asks for kLoadAlways, a UFS
  // root is set and the UFS entry is a regular file.
  if (found == inodes_.end() && req.options().load_metadata_type() == kLoadAlways && !ufs_root_.empty() &&
      std::filesystem::is_regular_file(ufs_file(*path), ec)) {
    // Loading from the UFS: the file becomes a completed entry of its UFS length.
    if (auto s = make_parents(*path, true); !s.ok()) return s;
    Inode file;
    file.id = next_id();
    // 64 << 20 = 67108864 bytes, the same default block size as in create_file.
    file.block_size = 64 << 20;
    file.length = static_cast<std::int64_t>(std::filesystem::file_size(ufs_file(*path), ec));
    file.completed = true;
    file.created_ms = file.modified_ms = now_ms();
    // Gives the loaded file its block entries by id, so its FileInfo lists blocks and reports 100
    // percent in_zembrix.
    add_uncommitted_blocks(file);
    found = inodes_.emplace(*path, file).first;
  }
  if (found == inodes_.end()) return not_found(*path);
  *resp->mutable_file_info() = info(*path, found->second, false);
  *ufs = ufs_file_of(*path, found->second);
  return grpc::Status::OK;
}

grpc::Status MasterNamespace::list_status(const file_pb::ListStatusPRequest& req,
                                          std::vector<file_pb::FileInfo>* out) {
  std::lock_guard lock(mu_);
  auto path = clean_master_path(req.path());
  if (!path) return bad_path(req.path());
  auto found = inodes_.find(*path);
  if (found == inodes_.end()) return not_found(*path);
  // Listing a file gives that file as the only entry.
  if (!found->second.folder) {
    out->push_back(info(*path, found->second));
    return grpc::Status::OK;
  }
  for (const auto& [child, inode] : inodes_) {
    // Only direct children are listed: parent_of must equal the folder itself.
    if (child != *path && within(child, *path) && parent_of(child) == *path)
      out->push_back(info(child, inode));
  }
  return grpc::Status::OK;
}

grpc::Status MasterNamespace::create_file(const file_pb::CreateFilePRequest& req,
                                          file_pb::CreateFilePResponse* resp) {
  std::lock_guard lock(mu_);
  const auto& opts = req.options();
  // Deduplicated here rather than through once_per_operation so that the serialized response can
  // be saved: a retried create gets the same FileInfo, file id included, instead of
  // ALREADY_EXISTS.
  auto key = op_key(opts.has_common_options() ? &opts.common_options() : nullptr);
  std::string saved;
  if (auto s = replay(key, &saved)) {
    ++deduplicated_;
    resp->ParseFromString(saved);
    return *s;
  }
  auto apply = [&]() -> grpc::Status {
    auto path = clean_master_path(req.path());
    // The root cannot be created as a file.
    if (!path || *path == "/") return bad_path(req.path());
    if (inodes_.contains(*path)) return {grpc::StatusCode::ALREADY_EXISTS, *path + " already exists"};
    if (auto s = make_parents(*path, opts.recursive()); !s.ok()) return s;
    Inode file;
    file.id = next_id();
    file.block_size = opts.block_size_bytes() > 0 ? opts.block_size_bytes() : 64 << 20;
    file.created_ms = file.modified_ms = now_ms();
    auto [it, _] = inodes_.emplace(*path, file);
    *resp->mutable_file_info() = info(*path, it->second);
    return grpc::Status::OK;
  };
  auto status = apply();
  // A failure is recorded with an empty response, so a replay of it parses nothing into resp.
  record(key, status, status.ok() ? resp->SerializeAsString() : std::string());
  return status;
}

grpc::Status MasterNamespace::complete_file(const file_pb::CompleteFilePRequest& req) {
  std::lock_guard lock(mu_);
  const auto& opts = req.options();
  // A second complete of the same file fails with FAILED_PRECONDITION unless it repeats the
  // operation id, in which case it gets the first OK back.
  return once_per_operation(opts, [&]() -> grpc::Status {
    auto path = clean_master_path(req.path());
    if (!path) return bad_path(req.path());
    auto found = inodes_.find(*path);
    if (found == inodes_.end()) return not_found(*path);
    Inode& file = found->second;
    if (file.folder) return {grpc::StatusCode::FAILED_PRECONDITION, *path + " Is a directory"};
    if (file.completed)
      return {grpc::StatusCode::FAILED_PRECONDITION, "File " + *path + " is already completed"};
    // Committed locations go in first, so add_uncommitted_blocks fills only the indices they leave
    // open.
    for (const auto& rec : opts.locations()) add_commit(file, rec);
    // Without a length the file completes empty and gets no filled-in blocks.
    file.length = opts.has_length() ? opts.length() : 0;
    add_uncommitted_blocks(file);
    file.completed = true;
    file.modified_ms = now_ms();
    return grpc::Status::OK;
  });
}

// Not deduplicated: a repeat overwrites the same block entries. Completed files still accept
// commits.
grpc::Status MasterNamespace::commit_location(const file_pb::CommitLocationPRequest& req) {
  std::lock_guard lock(mu_);
  auto path = clean_master_path(req.path());
  if (!path) return bad_path(req.path());
  auto found = inodes_.find(*path);
  if (found == inodes_.end() || found->second.folder) return not_found(*path);
  // An inode id that differs means the path now names another file, which is reported as not
  // found.
  if (req.has_inode_id() && req.inode_id() != found->second.id) return not_found(*path);
  for (const auto& rec : req.options().locations()) add_commit(found->second, rec);
  return grpc::Status::OK;
}

grpc::Status MasterNamespace::remove_blocks(const file_pb::RemoveBlocksPRequest& req) {
  {
    std::lock_guard lock(mu_);
    for (auto& [path, inode] : inodes_) {
      // Ids that no file holds are ignored, but every requested id is still passed to the hook
      // below.
      for (auto id : req.block_ids()) inode.blocks.erase(id);
    }
  }
  notify_removed({req.block_ids().begin(), req.block_ids().end()}, {});
  return grpc::Status::OK;
}

grpc::Status MasterNamespace::remove(const file_pb::RemovePRequest& req) {
  std::vector<std::int64_t> freed_blocks, freed_files;
  grpc::Status status;
  {
    std::lock_guard lock(mu_);
    status = remove_locked(req, &freed_blocks, &freed_files);
  }
  // The hook runs after the lock is released, with whatever the removal gathered; a failed or
  // replayed removal gathers nothing.
  notify_removed(freed_blocks, freed_files);
  return status;
}

grpc::Status MasterNamespace::remove_locked(const file_pb::RemovePRequest& req,
                                            std::vector<std::int64_t>* freed_blocks,
                                            std::vector<std::int64_t>* freed_files) {
  const auto& opts = req.options();
  return once_per_operation(opts, [&]() -> grpc::Status {
    auto path = clean_master_path(req.path());
    if (!path) return bad_path(req.path());
    if (*path == "/") return {grpc::StatusCode::INVALID_ARGUMENT, "Cannot delete the root path"};
    auto found = inodes_.find(*path);
    if (found == inodes_.end()) return not_found(*path);
    // doomed always contains the path itself, so more than one entry means a folder with contents.
    std::vector<std::string> doomed;
    for (const auto& [p, inode] : inodes_) {
      if (within(p, *path)) doomed.push_back(p);
    }
    if (doomed.size() > 1 && !opts.recursive()) {
      return {grpc::StatusCode::FAILED_PRECONDITION, "Directory " + *path + " is not empty"};
    }
    for (const auto& p : doomed) {
      const Inode& inode = inodes_.at(p);
      // A file's cache blocks go with it, committed or not: they all carry the file id's high part,
      // except the blocks it took over from another file (replace_contents), which go by their ids.
      if (!inode.folder) {
        freed_files->push_back(inode.id);
        for (const auto& [id, block] : inode.blocks) {
          // The file's own blocks are freed through its file id. Only blocks with another high
          // part, taken over by replace_contents, are listed one by one: with file id 50331648,
          // block 50331649 masks back to the file id and is not listed.
          if ((id & ~kBlockIndexBits) != inode.id) freed_blocks->push_back(id);
        }
      }
      // zembrix_only keeps the UFS file; a failure to delete it is ignored.
      if (!opts.zembrix_only() && !inode.folder && !ufs_root_.empty()) {
        std::error_code ignored;
        std::filesystem::remove(ufs_file(p), ignored);
      }
      inodes_.erase(p);
    }
    return grpc::Status::OK;
  });
}

grpc::Status MasterNamespace::create_directory(const file_pb::CreateDirectoryPRequest& req) {
  std::lock_guard lock(mu_);
  const auto& opts = req.options();
  return once_per_operation(opts, [&]() -> grpc::Status {
    auto path = clean_master_path(req.path());
    if (!path) return bad_path(req.path());
    if (auto found = inodes_.find(*path); found != inodes_.end()) {
      // allow_exists accepts an existing folder only; an existing file still gives ALREADY_EXISTS.
      if (found->second.folder && opts.allow_exists()) return grpc::Status::OK;
      return {grpc::StatusCode::ALREADY_EXISTS, *path + " already exists"};
    }
    if (auto s = make_parents(*path, opts.recursive()); !s.ok()) return s;
    Inode dir;
    dir.folder = true;
    dir.id = next_id();
    dir.created_ms = dir.modified_ms = now_ms();
    inodes_.emplace(*path, dir);
    return grpc::Status::OK;
  });
}

grpc::Status MasterNamespace::rename(const file_pb::RenamePRequest& req) {
  std::lock_guard lock(mu_);
  const auto& opts = req.options();
  return once_per_operation(opts, [&]() -> grpc::Status {
    auto src = clean_master_path(req.src());
    auto dst = clean_master_path(req.dst());
    if (!src || *src == "/") return bad_path(req.src());
    if (!dst || *dst == "/") return bad_path(req.dst());
    auto found = inodes_.find(*src);
    if (found == inodes_.end()) return not_found(*src);
    if (inodes_.contains(*dst)) return {grpc::StatusCode::ALREADY_EXISTS, *dst + " already exists"};
    // Stops a folder from being moved into its own subtree, such as "/a" into "/a/b".
    if (within(*dst, *src))
      return {grpc::StatusCode::INVALID_ARGUMENT, "Cannot rename " + *src + " into itself"};
    // Unlike creation, rename makes no missing parents.
    auto parent = inodes_.find(parent_of(*dst));
    if (parent == inodes_.end()) return not_found(parent_of(*dst));
    if (!parent->second.folder)
      return {grpc::StatusCode::INVALID_ARGUMENT, parent->first + " is not a directory"};
    std::vector<std::pair<std::string, Inode>> moved;
    // Moved entries are collected first and inserted after the loop, so no new key is added while
    // the map is being walked; "/a/x" renamed from "/a" to "/b/c" becomes "/b/c/x", with its id
    // and blocks unchanged.
    for (auto it = inodes_.begin(); it != inodes_.end();) {
      if (within(it->first, *src)) {
        moved.emplace_back(*dst + it->first.substr(src->size()), std::move(it->second));
        it = inodes_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [p, inode] : moved) inodes_.emplace(std::move(p), std::move(inode));
    return grpc::Status::OK;
  });
}

void MasterNamespace::set_workers(std::vector<block_pb::WorkerInfo> workers) {
  std::lock_guard lock(mu_);
  workers_ = std::move(workers);
}

std::vector<block_pb::WorkerInfo> MasterNamespace::workers() const {
  std::lock_guard lock(mu_);
  return workers_;
}

// A negative count fails every later call, a positive one that many calls, and 0 none.
void MasterNamespace::fail_worker_list(grpc::Status status, int times) {
  std::lock_guard lock(mu_);
  worker_list_failure_ = std::move(status);
  worker_list_failures_ = times;
}

std::optional<grpc::Status> MasterNamespace::take_worker_list_failure() {
  std::lock_guard lock(mu_);
  if (worker_list_failures_ == 0) return std::nullopt;
  if (worker_list_failures_ > 0) --worker_list_failures_;
  return worker_list_failure_;
}

// Recursive and allow_exists, so an existing folder is accepted; any other failure is thrown.
void MasterNamespace::add_directory(const std::string& path) {
  file_pb::CreateDirectoryPRequest req;
  req.set_path(path);
  req.mutable_options()->set_recursive(true);
  req.mutable_options()->set_allow_exists(true);
  if (auto status = create_directory(req); !status.ok()) throw std::invalid_argument(status.error_message());
}

// No operation id is set, so these calls are never deduplicated. complete_file's status is not
// checked, and the returned FileInfo is read back through find.
file_pb::FileInfo MasterNamespace::add_file(const std::string& path, std::int64_t length,
                                            std::int64_t block_size) {
  file_pb::CreateFilePRequest create;
  create.set_path(path);
  create.mutable_options()->set_recursive(true);
  create.mutable_options()->set_block_size_bytes(block_size);
  file_pb::CreateFilePResponse created;
  if (auto status = create_file(create, &created); !status.ok()) {
    throw std::invalid_argument(status.error_message());
  }
  file_pb::CompleteFilePRequest complete;
  complete.set_path(path);
  complete.mutable_options()->set_length(length);
  complete_file(complete);
  return *find(path);
}

std::optional<file_pb::FileInfo> MasterNamespace::find(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto clean = clean_master_path(path);
  if (!clean) return std::nullopt;
  auto found = inodes_.find(*clean);
  if (found == inodes_.end()) return std::nullopt;
  return info(*clean, found->second);
}

// The target keeps its path and id but takes the source's length, block size and block entries,
// and the source entry disappears. The target's old block ids and its file id are reported as
// freed.
void MasterNamespace::replace_contents(const std::string& path, const std::string& from) {
  std::vector<std::int64_t> freed_blocks;
  std::int64_t freed_file = 0;
  {
    std::lock_guard lock(mu_);
    auto completed_file = [&](const std::string& raw) -> std::pair<std::string, Inode*> {
      auto clean = clean_master_path(raw);
      if (!clean || *clean == "/") throw std::invalid_argument(bad_path(raw).error_message());
      auto found = inodes_.find(*clean);
      if (found == inodes_.end()) throw std::invalid_argument(not_found(*clean).error_message());
      if (found->second.folder) throw std::invalid_argument(*clean + " Is a directory");
      if (!found->second.completed) throw std::invalid_argument("File " + *clean + " is not completed");
      return {*clean, &found->second};
    };
    auto [target, dst] = completed_file(path);
    auto [source, src] = completed_file(from);
    // A file cannot replace itself, because its blocks would be moved onto themselves and then
    // erased.
    if (target == source) throw std::invalid_argument("Cannot replace " + target + " by itself");
    // The UFS first: a failure there leaves the namespace as it was.
    if (!ufs_root_.empty()) {
      std::error_code ec;
      // When the source has a UFS file it is moved over the target's; otherwise the target's UFS
      // file is removed, so the UFS matches the new contents.
      if (std::filesystem::exists(ufs_file(source), ec)) {
        std::filesystem::create_directories(ufs_file(target).parent_path(), ec);
        if (!ec) std::filesystem::rename(ufs_file(source), ufs_file(target), ec);
      } else if (!ec) {
        std::filesystem::remove(ufs_file(target), ec);
      }
      // Thrown before any inode changes, so the namespace stays as it was.
      if (ec) throw std::runtime_error("cannot replace the UFS file of " + target + ": " + ec.message());
    }
    for (const auto& [id, block] : dst->blocks) freed_blocks.push_back(id);
    freed_file = dst->id;
    dst->length = src->length;
    dst->block_size = src->block_size;
    dst->blocks = std::move(src->blocks);
    // Moves forward by at least 1 ms, so a replacement within the same millisecond still changes
    // the modification time.
    dst->modified_ms = std::max(now_ms(), dst->modified_ms + 1);
    inodes_.erase(source);
  }
  // Called outside the lock; the target's old file id is always reported, even when it had no
  // blocks.
  notify_removed(freed_blocks, {freed_file});
}

// How many calls were answered from a recorded outcome instead of being applied again.
int MasterNamespace::deduplicated() const {
  std::lock_guard lock(mu_);
  return deduplicated_;
}

}  // namespace zembrix_sdk::testing
