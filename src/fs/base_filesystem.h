#pragma once

// The file-system front for the namespace operations that need no data stream: status, listing,
// existence, delete, directory creation and rename, over one `FileSystemContext`.
//
// Every operation first takes one master client from the context's pool, also when the metadata
// cache then answers without a request, so every call moves the pool's choice on. Paths go to
// the Master as the caller gave them; only the cache normalises them. The cache keeps the
// Master's records as received: block locations (enriched by the Workers' own answers when
// `zembrix.user.file.check.block.replicas` is 1 or more) and the in-cache percentage are worked
// out on a copy on every call, cached or not. Errors of the master client come back unchanged;
// nothing here retries.
//
// The operations are lazy coroutines: nothing runs until the returned task is awaited, and each
// holds shared references to what it uses, so the caller may drop the file system meanwhile. Dropping or
// cancelling one abandons its request; the cache is written only after an answer arrived.

#include <memory>
#include <string>
#include <vector>

#include "client/master.h"
#include "context.h"
#include "error.h"
#include "rt/runtime.h"
#include "uri_status.h"

namespace zembrix_sdk::fs {

using client::master::DeleteOptions;

class BaseFileSystem : public std::enable_shared_from_this<BaseFileSystem> {
 public:
  static std::shared_ptr<BaseFileSystem> create(std::shared_ptr<context::FileSystemContext> context);

  // A completed file or a folder from the cache, otherwise the Master's answer (which is then
  // cached); a path known to be absent fails with `SdkError::NotFound` carrying `path`.
  rt::Task<Result<URIStatus>> get_status(std::string path) const;
  // The entries in the Master's order. Recursive listings always ask the Master; a
  // non-recursive listing is answered from the cache while fresh (unless the load type is
  // `Always` or the sync interval 0).
  rt::Task<Result<std::vector<URIStatus>>> list_status(std::string path, bool recursive) const;
  // True for a folder and a completed file; false for a missing path and for a file still being
  // written. Other failures are returned.
  rt::Task<Result<bool>> exists(std::string path) const;
  rt::Task<Result<void>> delete_path(std::string path, DeleteOptions options) const;
  rt::Task<Result<void>> create_directory(std::string path, bool recursive) const;
  rt::Task<Result<void>> rename(std::string src, std::string dst) const;

  const std::shared_ptr<context::FileSystemContext>& context() const { return context_; }
  const ZembrixConfig& config() const { return config_; }

  explicit BaseFileSystem(std::shared_ptr<context::FileSystemContext> context);

 private:
  const ZembrixConfig config_;
  const std::shared_ptr<context::FileSystemContext> context_;
};

// The in-cache percentage of a file when no Worker is asked: 100 for an empty file, for a file
// waiting to be persisted, and for a completed, cacheable file that is neither persisted nor
// marked otherwise; else the share of its length held by blocks with at least one location.
std::int32_t persisted_percentage(const FileInfo& file);

}  // namespace zembrix_sdk::fs
