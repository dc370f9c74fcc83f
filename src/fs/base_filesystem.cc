/*
 * Implements the namespace operations of BaseFileSystem. Status, listing and existence are
 * coroutines in this unit that take a shared pointer to the file system by value, while delete,
 * mkdir and rename go straight to the master client's cache-aware helpers. A status comes from the
 * context's get_status and is then, on the returned copy, either enriched with block locations
 * from the Workers or given block ids and a locally computed percentage. Listings go to a freshly
 * picked master client; non-recursive ones may be answered from the metadata cache and stored in
 * it.
 */
#include "fs/base_filesystem.h"

// g++ 12 misreads the recycling allocator of asio's coroutine frames in this unit as a
// new/delete mismatch; the frames are allocated and freed by the same class operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>
#include <utility>

#include "block/locations.h"
#include "block/router.h"

namespace zembrix_sdk::fs {
namespace {

using Self = std::shared_ptr<const BaseFileSystem>;

// Case-insensitive, byte by byte; strings of different length never match. Bytes go through
// unsigned char so tolower never sees a negative value.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// self is held by value so the context stays alive across suspension even if the caller drops the
// file system.
rt::Task<Result<URIStatus>> get_status_of(Self self, std::string path) {
  const auto& context = self->context();
  ZMX_CO_TRY(FileInfo file, co_await context->get_status(std::move(path)));
  // `file` is this call's own copy: the cache keeps the Master's record as received.
  const std::int32_t candidates = context->config->file_check_block_replicas;
  // A value of 0 or less turns enrichment off. Block ids then come from the block infos and only
  // files get a recomputed percentage, so a folder's percentage stays as received.
  if (candidates >= 1) {
    auto snapshot = context->router->snapshot();
    file =
        co_await block::enrich_block_locations(std::move(file), snapshot, context->worker_pool, candidates);
  } else {
    fill_block_ids_from_file_block_infos(file);
    if (!file.folder()) file.set_in_zembrix_percentage(persisted_percentage(file));
  }
  co_return URIStatus::from_proto(std::move(file));
}

rt::Task<Result<std::vector<URIStatus>>> list_status_of(Self self, std::string path, bool recursive) {
  const auto& context = self->context();
  // The client is picked before any cache check, so even a cache hit advances the pool's round
  // robin.
  auto client = context->master_pool->pick();
  const auto sync = self->config().file_metadata_sync_interval_ms;
  const auto load = self->config().file_metadata_load_type;
  const auto load_value = static_cast<std::int32_t>(load);
  if (recursive) {
    ZMX_CO_TRY(auto entries,
               co_await client->list_status_with_options(std::move(path), true, load_value, sync));
    co_return uri_statuses_from_protos(std::move(entries));
  }
  const auto& cache = context->metadata_cache;
  // The cache is used only when it exists, the load type is not Always and the sync interval is
  // non-zero. With sync 0, for example, every non-recursive listing goes to the Master and nothing
  // is stored.
  const bool use_cache = cache && load != LoadMetadataType::Always && sync != 0;
  if (use_cache) {
    if (auto listing = cache->get_listing(path)) co_return uri_statuses_from_protos(*listing);
  }
  std::optional<MetadataCache::Fetch> fetch;
  // The fetch begins before the request is sent. As the overtaken-answer test shows, a listing
  // whose path changed in between is then not cached.
  if (use_cache) fetch.emplace(cache->begin_fetch(path));
  ZMX_CO_TRY(auto entries, co_await client->list_status_with_options(path, false, load_value, sync));
  // Only a successful answer reaches this insert; an error returns through ZMX_CO_TRY first and
  // leaves the cache as it was.
  if (fetch) fetch->insert_listing(std::make_shared<const std::vector<FileInfo>>(entries));
  co_return uri_statuses_from_protos(std::move(entries));
}

rt::Task<Result<bool>> exists_of(Self self, std::string path) {
  auto status = co_await get_status_of(self, std::move(path));
  // A file that exists but is not completed counts as absent. NotFound becomes false, and any
  // other error is passed on unchanged.
  if (status) co_return status->completed || status->folder;
  if (status.error().kind() == SdkError::Kind::NotFound) co_return false;
  co_return std::unexpected(std::move(status).error());
}

}  // namespace

std::int32_t persisted_percentage(const FileInfo& file) {
  // The rules are checked in order. A missing or zero length gives 100, then a to_be_persisted
  // state in any letter case does, then a completed, cacheable, unpersisted file with no state or
  // not_persisted. Otherwise the located share applies, e.g. two 50-byte blocks with only one
  // located give 50.
  if (!file.has_length() || file.length() == 0) return 100;
  if (equals_ignoring_case(file.persistence_state(), "to_be_persisted")) return 100;
  if (file.completed() && file.cacheable() && !file.persisted() &&
      (file.persistence_state().empty() || equals_ignoring_case(file.persistence_state(), "not_persisted"))) {
    return 100;
  }
  return block::located_percentage(file);
}

// config_ is declared before context_, so it is copied from *context before the pointer is moved
// into context_.
BaseFileSystem::BaseFileSystem(std::shared_ptr<context::FileSystemContext> context)
    : config_(*context->config), context_(std::move(context)) {}

std::shared_ptr<BaseFileSystem> BaseFileSystem::create(std::shared_ptr<context::FileSystemContext> context) {
  return std::make_shared<BaseFileSystem>(std::move(context));
}

rt::Task<Result<URIStatus>> BaseFileSystem::get_status(std::string path) const {
  // shared_from_this needs the object to be owned by a shared_ptr, as create arranges.
  return get_status_of(shared_from_this(), std::move(path));
}

rt::Task<Result<std::vector<URIStatus>>> BaseFileSystem::list_status(std::string path, bool recursive) const {
  return list_status_of(shared_from_this(), std::move(path), recursive);
}

rt::Task<Result<bool>> BaseFileSystem::exists(std::string path) const {
  return exists_of(shared_from_this(), std::move(path));
}

rt::Task<Result<void>> BaseFileSystem::delete_path(std::string path, DeleteOptions options) const {
  return client::master::delete_with_cache(context_->master_pool, context_->metadata_cache, std::move(path),
                                           options);
}

rt::Task<Result<void>> BaseFileSystem::create_directory(std::string path, bool recursive) const {
  return client::master::create_directory_with_cache(context_->master_pool, context_->metadata_cache,
                                                     std::move(path), recursive);
}

rt::Task<Result<void>> BaseFileSystem::rename(std::string src, std::string dst) const {
  return client::master::rename_with_cache(context_->master_pool, context_->metadata_cache, std::move(src),
                                           std::move(dst));
}

}  // namespace zembrix_sdk::fs
