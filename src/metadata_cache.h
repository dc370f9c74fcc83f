#pragma once

// Client-side cache of what the Master last said about a path.
//
// A bounded LRU map from a normalised path to one entry: the path's `FileInfo` as the Master
// sent it, or a mark that the path does not exist, and independently the last non-recursive
// listing of the path. Entries expire `ttl` after they were last stored; expiry is tested only
// when an entry is looked up (there is no background sweep). Namespace changes remove entries
// explicitly. Every operation takes one blocking lock for its map work only and never waits for
// anything else, so it may be called from any runtime thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "com/vantel/lum/zembrix/grpc/file.pb.h"

namespace zembrix_sdk {

using FileInfo = ::com::vantel::lum::zembrix::grpc::file::FileInfo;
using SharedFileInfo = std::shared_ptr<const FileInfo>;
using SharedListing = std::shared_ptr<const std::vector<FileInfo>>;

// The outcome of a status lookup.
struct CacheLookup {
  struct Miss {};
  struct Absent {};
  // `Status` is returned also for a record whose `completed` is not true; the caller decides
  // whether such a record is usable (it is counted as a miss).
  std::variant<Miss, SharedFileInfo, Absent> value;

  bool is_miss() const { return std::holds_alternative<Miss>(value); }
  bool is_absent() const { return std::holds_alternative<Absent>(value); }
  // The cached record, or null for a miss or an absent mark.
  SharedFileInfo status() const {
    auto* s = std::get_if<SharedFileInfo>(&value);
    return s ? *s : nullptr;
  }
};

// The cache key of `path`: trailing "/" removed, a leading "/" added when missing, an empty or
// all-"/" text becoming "/". Nothing else changes: blanks around the path are part of it ("/a "
// and "/a" are different paths), and repeated slashes or dot components stay as they are.
std::string normalize_path(std::string_view path);

// The parent of `path` after normalisation, or nothing for the root.
std::optional<std::string> parent_path(std::string_view path);

class MetadataCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // One status or listing request of a path on its way to the Master. Its answer is stored
  // through it only when the path was not invalidated after the request began: an answer the
  // Master gave before a namespace change may arrive after that change dropped the entry, and
  // storing it would bring the old state back for a whole expiration time. Begin it before the
  // request is sent; the cache must outlive it. Movable, not copyable; dropping it unstored
  // (a failed or abandoned request) stores nothing.
  class Fetch {
   public:
    Fetch(Fetch&& other) noexcept;
    Fetch& operator=(Fetch&&) = delete;
    Fetch(const Fetch&) = delete;
    Fetch& operator=(const Fetch&) = delete;
    ~Fetch();

    // As `MetadataCache::insert` / `insert_listing`, unless the path was invalidated since the
    // fetch began; then nothing is stored. Each returns whether it stored.
    bool insert(SharedFileInfo status);
    bool insert_listing(SharedListing listing);

   private:
    friend class MetadataCache;
    Fetch(MetadataCache* cache, std::string key, std::uint64_t generation)
        : cache_(cache), key_(std::move(key)), generation_(generation) {}
    // Stores `value` through `store` (a `store_*` member) unless the path was invalidated since
    // the fetch began; `what` names the value in the log.
    template <typename Value>
    bool store_if_current(const char* what, Value value,
                          void (MetadataCache::*store)(const std::string&, Value,
                                                       std::chrono::steady_clock::time_point));
    MetadataCache* cache_;
    std::string key_;
    std::uint64_t generation_;
  };

  // `capacity` below 1 is raised to 1. `ttl` must be above zero (a zero expiration means the
  // context keeps no cache at all). `clock` defaults to the steady clock; tests inject their own.
  MetadataCache(std::size_t capacity, std::chrono::nanoseconds ttl, Clock clock = {});
  MetadataCache(const MetadataCache&) = delete;
  MetadataCache& operator=(const MetadataCache&) = delete;

  // Status of `path`: a `Miss` for no entry, an expired entry (removed here) or an entry that
  // holds only a listing; the shared record; or `Absent` for a known-absent path.
  CacheLookup get(std::string_view path);

  // Starts watching `path` for one request's answer (see `Fetch`).
  Fetch begin_fetch(std::string_view path);

  // Stores a status (`nullptr` marks the path as absent). Renews the age of the entry's listing.
  // An answer to a request should be stored through its `Fetch` instead.
  void insert(std::string_view path, SharedFileInfo status);

  // The last non-recursive listing of `path`, when fresh.
  SharedListing get_listing(std::string_view path);

  // Stores a listing. Renews the age of the entry's status.
  void insert_listing(std::string_view path, SharedListing listing);

  // Removes the entry of `path`, if any, and keeps the answers of requests of `path` already on
  // their way from being stored.
  void invalidate(std::string_view path);

  // Removes the entry of `path` and of every cached path below it ("/d" removes "/d/x" and
  // "/d/x/y", not "/dx"), with the same effect on requests on their way. Used after a directory moved or was
  // deleted with its contents, where entries below it would otherwise describe paths that no longer exist.
  // Costs a scan of the whole cache.
  void invalidate_tree(std::string_view path);

  // Number of entries, expired ones included.
  std::size_t size() const;

 private:
  struct Entry {
    std::string key;
    // Empty (listing only), absent (nullptr) or a record.
    std::optional<SharedFileInfo> status;
    std::chrono::steady_clock::time_point inserted_at;
    SharedListing listing;
  };
  using List = std::list<Entry>;

  // With `mu_` held: the entry of `key` when it is fresh; an expired entry is removed.
  List::iterator find_fresh(const std::string& key);
  // With `mu_` held: the entry of `key`, created (evicting the least recently used one when the
  // cache is full) when missing, and moved to the most recently used position.
  Entry& upsert(const std::string& key);
  // With `mu_` held: removes one entry and counts and logs the invalidation.
  void remove_invalidated(List::iterator it);
  void publish_size() const;
  // With `mu_` held: the answers of requests of `key` now on their way may no longer be stored.
  void supersede(const std::string& key);
  void supersede_tree(const std::string& key, const std::string& prefix);
  // With `mu_` held: whether a fetch that began at `generation` may still store.
  bool current(const std::string& key, std::uint64_t generation) const;
  void end_fetch(const std::string& key);
  // With `mu_` held: stores as `insert` / `insert_listing` do, stamped `now`.
  void store_status(const std::string& key, SharedFileInfo status, std::chrono::steady_clock::time_point now);
  void store_listing(const std::string& key, SharedListing listing,
                     std::chrono::steady_clock::time_point now);

  // Requests on their way, per key: how many, and how often the key was invalidated since the
  // first of them began. Only watched keys are here, so this stays as small as the number of
  // requests in flight.
  struct Watch {
    std::uint64_t generation = 0;
    std::size_t fetches = 0;
  };

  const std::size_t capacity_;
  const std::chrono::nanoseconds ttl_;
  const Clock clock_;

  mutable std::mutex mu_;
  List lru_;                                                    // most recently used first
  std::unordered_map<std::string_view, List::iterator> index_;  // views into `Entry::key`
  std::unordered_map<std::string, Watch> watches_;
};

// Invalidates the parent of `path` (when it has one) and then `path`; nothing without a cache.
void invalidate_with_parent(MetadataCache* cache, std::string_view path);

// After a creation of `path`: as `invalidate_with_parent`, and when the creation was `recursive`
// (it may have made missing parents) every further ancestor up to the root too, nearest first,
// before `path`: each of them may have been absent or listed without the child made below it.
// Nothing without a cache.
void invalidate_after_create(MetadataCache* cache, std::string_view path, bool recursive);

// Runs its invalidation when it goes out of scope, on every way out of a namespace change: a
// received answer, an error (the Master may have applied the change and the answer been lost),
// and also the call dropped while it was on its way (its task aborted, the coroutine frame
// unwinding), after which the Master may have applied the change all the same. `skip` is for an
// answer known to have changed nothing. `F` must not throw; what it refers to must outlive the
// guard.
template <typename F>
class InvalidationGuard {
 public:
  explicit InvalidationGuard(F invalidate) : invalidate_(std::move(invalidate)) {}
  InvalidationGuard(const InvalidationGuard&) = delete;
  InvalidationGuard& operator=(const InvalidationGuard&) = delete;
  ~InvalidationGuard() {
    if (!skipped_) invalidate_();
  }
  void skip() { skipped_ = true; }

 private:
  F invalidate_;
  bool skipped_ = false;
};

// After a rename, whatever its outcome (a failed call may still have changed the namespace):
// the parent of `src`, `src` and everything below it, the parent of `dst`, `dst` and everything
// below it, in this order. Nothing without a cache.
void invalidate_after_rename(MetadataCache* cache, std::string_view src, std::string_view dst);

// After a delete, whatever its outcome: the parent of `path`, then `path`, and with `recursive`
// also everything below it. Nothing without a cache.
void invalidate_after_delete(MetadataCache* cache, std::string_view path, bool recursive);

}  // namespace zembrix_sdk
