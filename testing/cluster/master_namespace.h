#pragma once

// The in-memory namespace of the test cluster's Master: files with their blocks and block
// locations, directories, and the file-system master service's operations on them.
//
// Paths are absolute ("/a/b"); one trailing "/" is ignored. Every mutation that carries an
// operation id remembers its outcome under that id, so a retried request whose first attempt
// already changed the namespace gets the first answer again instead of a second change (or a
// spurious ALREADY_EXISTS / NOT_FOUND). Thread-safe: one lock around everything.

#include <grpcpp/support/status.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "com/vantel/lum/zembrix/grpc/block.pb.h"
#include "com/vantel/lum/zembrix/grpc/file.pb.h"

namespace zembrix_sdk::testing {

namespace file_pb = ::com::vantel::lum::zembrix::grpc::file;
namespace block_pb = ::com::vantel::lum::zembrix::grpc::block;

class MasterNamespace {
 public:
  MasterNamespace();

  grpc::Status get_status(const file_pb::GetStatusPRequest& req, file_pb::GetStatusPResponse* resp);
  // Directory: its children in name order; file: the file itself.
  grpc::Status list_status(const file_pb::ListStatusPRequest& req, std::vector<file_pb::FileInfo>* out);
  grpc::Status create_file(const file_pb::CreateFilePRequest& req, file_pb::CreateFilePResponse* resp);
  grpc::Status complete_file(const file_pb::CompleteFilePRequest& req);
  grpc::Status commit_location(const file_pb::CommitLocationPRequest& req);
  grpc::Status remove_blocks(const file_pb::RemoveBlocksPRequest& req);
  grpc::Status remove(const file_pb::RemovePRequest& req);
  grpc::Status create_directory(const file_pb::CreateDirectoryPRequest& req);
  grpc::Status rename(const file_pb::RenamePRequest& req);

  // Workers whose ids commit records name; their addresses go into block locations.
  void set_workers(std::vector<block_pb::WorkerInfo> workers);
  std::vector<block_pb::WorkerInfo> workers() const;
  // The next `times` worker-list calls (< 0: every later one, 0: none from now on) are answered
  // with `status` instead of the list, whichever Master serves them.
  void fail_worker_list(grpc::Status status, int times);
  // The status owed to this worker-list call, if a failure is due.
  std::optional<grpc::Status> take_worker_list_failure();

  // The directory that holds the UFS files: a file's UFS path "/ufs/a/b" lies at
  // `root`/ufs/a/b. With it, a Remove without `zembrix_only` deletes the removed files' UFS files
  // (with it, only the entry goes), and a GetStatus with load type `Always` of an absent path
  // makes a completed entry of a UFS file found there.
  void set_ufs_root(std::filesystem::path root);
  // Called, outside the namespace's lock, with the block ids of a RemoveBlocks and the file ids of
  // the files a Remove took away (every block of such a file, committed or not, carries the file
  // id's high part; the blocks it took over from another file by `replace_contents` come as block
  // ids), so the Workers can free those blocks as a Master tells them to.
  using BlocksRemovedHook = std::function<void(const std::vector<std::int64_t>& block_ids,
                                               const std::vector<std::int64_t>& file_ids)>;
  void on_blocks_removed(BlocksRemovedHook removed);

  // Test helpers working on the namespace directly (no operation id). They throw
  // std::invalid_argument with the Master's text when the path cannot be made (not absolute, a
  // parent is a file, a file exists there).
  void add_directory(const std::string& path);
  // A completed file of `length` bytes with blocks of `block_size`.
  file_pb::FileInfo add_file(const std::string& path, std::int64_t length,
                             std::int64_t block_size = 64 << 20);
  std::optional<file_pb::FileInfo> find(const std::string& path) const;
  // The completed file `path` takes the content of the completed file `from` while keeping its
  // own file id, as a file overwritten in place looks to a client: `from`'s length, block size,
  // blocks (ids and locations) and UFS file (none if `from` has none), and a modification time
  // later than `path`'s. `from` goes, without its blocks: they are `path`'s now. `path`'s former
  // blocks are freed on the Workers.
  void replace_contents(const std::string& path, const std::string& from);
  // How many mutations were answered from the operation-id record instead of being applied.
  int deduplicated() const;

 private:
  struct Block {
    std::int64_t id = 0;
    std::int64_t offset = 0;
    std::int64_t length = 0;
    std::vector<std::int64_t> worker_ids;
  };
  struct Inode {
    bool folder = false;
    std::int64_t id = 0;
    std::int64_t length = 0;
    std::int64_t block_size = 0;
    bool completed = false;
    std::int64_t created_ms = 0;
    std::int64_t modified_ms = 0;
    std::map<std::int64_t, Block> blocks;  // by block id
  };
  using OpKey = std::pair<std::int64_t, std::int64_t>;

  // With `mu_` held.
  static std::optional<OpKey> op_key(const file_pb::MasterCommonPOptions* common);
  std::optional<grpc::Status> replay(const std::optional<OpKey>& key, std::string* response) const;
  void record(const std::optional<OpKey>& key, const grpc::Status& status, std::string response);
  template <typename Options, typename Apply>
  grpc::Status once_per_operation(const Options& opts, Apply&& apply);
  grpc::Status make_parents(const std::string& path, bool recursive);
  // With `look_up_ufs` false, `persisted` and `persistence_state` are left for `set_persisted`.
  file_pb::FileInfo info(const std::string& path, const Inode& inode, bool look_up_ufs = true) const;
  // The UFS file the inode would have, if it is a file and the namespace has a UFS root.
  std::optional<std::filesystem::path> ufs_file_of(const std::string& path, const Inode& inode) const;
  // Sets whether the file is persisted: whether its UFS file `ufs` exists. Needs no lock.
  static void set_persisted(file_pb::FileInfo& fi, const std::optional<std::filesystem::path>& ufs);
  grpc::Status get_status_locked(const file_pb::GetStatusPRequest& req, file_pb::GetStatusPResponse* resp,
                                 std::optional<std::filesystem::path>* ufs);
  std::int64_t next_id();
  void add_commit(Inode& inode, const file_pb::BlockCommitRecord& record);
  static void add_uncommitted_blocks(Inode& file);
  std::filesystem::path ufs_file(const std::string& path) const;
  void notify_removed(const std::vector<std::int64_t>& block_ids, const std::vector<std::int64_t>& file_ids);
  grpc::Status remove_locked(const file_pb::RemovePRequest& req, std::vector<std::int64_t>* freed_blocks,
                             std::vector<std::int64_t>* freed_files);

  mutable std::mutex mu_;
  std::map<std::string, Inode> inodes_;  // ordered, so listings come in name order
  std::map<OpKey, std::pair<grpc::Status, std::string>> ops_;
  std::vector<block_pb::WorkerInfo> workers_;
  grpc::Status worker_list_failure_;
  int worker_list_failures_ = 0;  // < 0: every call
  std::int64_t next_container_ = 1;
  std::filesystem::path ufs_root_;
  BlocksRemovedHook blocks_removed_;
  int deduplicated_ = 0;
};

// "/a/b/" -> "/a/b"; the root stays "/". Nothing for a relative or empty path.
std::optional<std::string> clean_master_path(const std::string& path);

}  // namespace zembrix_sdk::testing
