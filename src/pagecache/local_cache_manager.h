#pragma once

// `LocalCacheManager`: the client's page cache over one or more cache directories on local disk.
//
// Each directory has a page store (page_store.h) and an in-memory index (index.h) of the pages
// it holds, bounded by the directory's capacity. All pages of a file, and its identity, live in
// the directory `cache_dir_index` picks for the file id.
//
// Locking. 1024 page lock stripes (asynchronous read-write locks) chosen by the page hash:
// writers of a page (put, delete, expiry, the reaper, the purge of an overwritten file) hold its
// stripe exclusively across the index change and the file operations, readers hold it shared.
// 1024 file lock stripes chosen by the file id's hash: a put holds its file's shared from its
// identity check to its end, a change of the file's identity holds it exclusively across the
// purge of the old pages and the record of the new identity; a file lock is always taken before
// a page stripe.
// A file's directory (and its identity file) goes when its last cached page goes, by delete,
// invalidation, expiry, the reaper or a failed put: under the file lock held exclusively, after
// the page stripe was let go, and only while the file has no page listed. So no put of the file
// is making or filling the directory then, and a put that comes later makes it again. Only an
// empty directory is removed, so pages that another process sharing the directory keeps there
// keep it too. The bucket directories stay.
// The per-file page sets and the recorded identities each sit behind a plain mutex that is never
// held across a suspension; a stripe is always taken before either of them, never while one is
// held. So a page's presence in its index and on disk changes only under its stripe, except for
// evictions, which the index makes on its own: its listener queues them to the reaper.
//
// The reaper task deletes the page files of evicted pages in queue order. It is spawned at
// construction, holds only a weak reference to the manager and the queue's receiving side, and
// ends when the queue is closed (the manager and its indexes are gone) or at the first notice it
// takes after the manager is gone; aborting it (the runtime's shutdown) leaves the remaining
// page files on disk for the next start's restore. It re-checks each page under the page's
// stripe before it touches the page's file set, so a page admitted again while its notice
// waited stays cached and listed.
//
// Lifetime. The context holds the manager; readers share it; background puts hold it until
// they end. Nothing is deleted when it goes: page and identity files stay for the restore of the
// next start, which admits every whole page file of a file directory with a readable identity.
//
// Never serving a wrong byte: page files are only read through the index and only when stamped
// with the identity the reader opened the file under (page_store.h), written whole under a
// temporary name, and when a file's identity changes every page file of its directory on disk
// goes (indexed or not), so no page that an earlier process or a lost eviction notice left
// behind survives an overwrite. A put carries the identity its bytes were read under and is
// refused unless that is the file's recorded identity; the file lock keeps a change of identity
// from overtaking a put under way, so the identity file always names the version of the pages
// beside it, in this process and after a restart.
//
// Restore skips (and logs) a directory whose listing fails: a failed listing says nothing about
// what the directory holds, so nothing in it is removed.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config.h"
#include "metrics_registry.h"
#include "pagecache/cache_manager.h"
#include "pagecache/index.h"
#include "rt/channel.h"
#include "rt/join_set.h"
#include "rt/sync.h"
#include "rt/time.h"

namespace zembrix_sdk::pagecache {

// What the index holds for one cached page.
struct PageInfo {
  std::uint64_t size = 0;  // the page's length, also its weight in the index
  std::uint64_t dir_index = 0;
  PageId page_id;
  rt::TimePoint created_at;  // when it entered the index; the time-to-live counts from here
};

// The reaper queue's message.
struct EvictedPage {
  FileKey file_id;
  std::uint64_t page_index = 0;
  std::uint64_t size = 0;
  std::size_t dir_index = 0;
};

// The page-cache settings of a configuration.
struct CacheSettings {
  std::vector<std::string> dirs;               // empty: "/tmp/zembrix_cache"
  std::uint64_t page_size = kDefaultPageSize;  // 0: 1 MiB
  std::uint64_t cache_size = 20ull << 30;      // per directory; 95 % of it is the directory's capacity
  std::uint64_t async_write_threads = 16;      // 0: 1
  std::uint64_t ttl_seconds = 0;               // 0: pages never expire
  zembrix_sdk::EvictionPolicy eviction_policy = zembrix_sdk::EvictionPolicy::Lru;
  bool uring_enabled = false;  // not available: only a warning

  static CacheSettings from_config(const ZembrixConfig& config);
};

enum class EntryKind { directory, regular, other };

// A directory entry as the start-up restore sees it: links are not followed, `size` is set for
// regular files.
struct DirEntry {
  std::string name;
  EntryKind kind = EntryKind::other;
  std::uint64_t size = 0;
};

// A directory's entries, or the error that stopped its listing: an empty directory is an empty
// list, a listing that failed part-way is an error.
using DirListing = std::expected<std::vector<DirEntry>, std::error_code>;
// How the restore lists a directory; called on the blocking pool, from one task at a time.
using DirLister = std::function<DirListing(const std::filesystem::path&)>;

// The file system's listing (blocking).
DirListing list_entries(const std::filesystem::path& dir);

class LocalCacheManager final : public CacheManager, public std::enable_shared_from_this<LocalCacheManager> {
 public:
  static constexpr std::size_t kStripes = 1024;
  static constexpr std::size_t kReaperQueueCapacity = 1024;
  using Index = ShardedIndex<PageId, PageInfo, PageIdHash>;

  // Builds the manager: creates each directory's store root (the first failure fails the whole
  // construction with its error), its index and the reaper task, restores what earlier processes
  // left on disk and sets the first gauge values. Time-to-live ages are measured on `clock`; the
  // restore lists directories with `list_dir` (`list_entries` when empty).
  // Must run on a runtime thread; the reaper and background puts run on that runtime.
  static rt::Task<Result<std::shared_ptr<LocalCacheManager>>> create(
      CacheSettings settings, std::shared_ptr<rt::Clock> clock = rt::system_clock(), DirLister list_dir = {});

  rt::Task<bool> put(PageId page, FileIdentity identity, io::Bytes data) override;
  void put_async(PageId page, FileIdentity identity, io::Bytes data) override;
  rt::Task<std::size_t> get_into(PageId page, FileIdentity identity, std::uint64_t page_offset,
                                 std::span<char> buffer) override;
  rt::Task<io::Bytes> get(PageId page, FileIdentity identity, std::uint64_t page_offset,
                          std::uint64_t length) override;
  rt::Task<std::vector<io::Bytes>> get_pages(std::vector<PageRead> requests) override;
  rt::Task<bool> delete_page(PageId page) override;
  rt::Task<void> invalidate_file(std::string file_id) override;
  rt::Task<void> check_identity(std::string file_id, std::int64_t length,
                                std::int64_t last_modification_time_ms) override;
  CacheState state() const override { return state_; }
  std::uint64_t page_size() const override { return page_size_; }

  std::uint64_t dir_capacity() const { return dir_capacity_; }
  std::size_t num_dirs() const { return stores_.size(); }
  const std::shared_ptr<PageStore>& store(std::size_t dir) const { return stores_[dir]; }
  const Index& index(std::size_t dir) const { return *indexes_[dir]; }
  // The directory of a page's file.
  std::size_t dir_of(std::string_view file_id) const { return cache_dir_index(file_id, stores_.size()); }
  // The page indexes cached for a file, as the manager lists them.
  std::vector<std::uint64_t> file_pages(std::string_view file_id) const;
  std::optional<FileIdentity> recorded_identity(std::string_view file_id) const;
  // Background puts still running.
  std::size_t async_puts_in_flight() const {
    return static_cast<std::size_t>(async_write_threads_) - async_put_permits_.available_permits();
  }
  // The page's lock stripe (tests hold it to order the reaper against other work).
  rt::RwLock& stripe_of(const PageId& page) { return stripes_[page_hash(page) & (kStripes - 1)]; }
  // The file's lock stripe: puts hold it shared, a change of the file's identity exclusively.
  rt::RwLock& file_lock_of(std::string_view file_id) {
    return file_locks_[xxh3_64(file_id) & (kStripes - 1)];
  }
  // Eviction notices queued or being handled by the reaper.
  std::int64_t pending_evictions() const { return queue_depth_->load(std::memory_order_acquire); }

  // Sets the first gauge values: the usage gauges read 0 (even after a restore) until the next
  // refresh.
  void init_gauges() const;
  // Recomputes the space gauges from the indexes' shards.
  void refresh_gauges() const;

  // Public for std::make_shared; use `create`. `roots` are the stores' roots in directory order.
  struct Private {};
  LocalCacheManager(Private, CacheSettings settings, std::shared_ptr<rt::Clock> clock, DirLister list_dir,
                    std::vector<std::filesystem::path> roots, rt::Sender<EvictedPage> reaper_queue,
                    std::shared_ptr<std::atomic<std::int64_t>> queue_depth);
  ~LocalCacheManager() override;

 private:
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  template <typename V>
  using FileMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

  enum class PutOutcome { stored, refused, failed };
  // What taking a page out did: whether it was indexed, and whether it was its file's last one.
  struct Removal {
    bool indexed = false;
    bool file_left = false;
  };

  bool expired(const PageInfo& info) const;
  // `put` from the file lock on: `failed` when it may have written into the file's directory and
  // cached nothing.
  rt::Task<PutOutcome> put_locked(PageId page, FileIdentity identity, io::Bytes data);
  // Reads the page into `buffer` when it is indexed, fresh and stored under `identity`; expires it
  // when it is too old.
  rt::Task<std::size_t> read_into(PageId page, FileIdentity identity, std::uint64_t page_offset,
                                  std::span<char> buffer);
  rt::Task<void> expire(PageId page, std::size_t dir);
  // Takes `page` out of its file's set; true when the set became empty (the file left the cache).
  bool unlist(const PageId& page);
  // Adds `page` to its file's set; true when it is the file's first listed page.
  bool list(const PageId& page);
  // Whether a put read under `identity` may cache a page of `file_id`: the identity recorded for
  // the file, or none yet (then `identity` is recorded).
  bool admits(std::string_view file_id, FileIdentity identity);
  // With the page's stripe held: takes it out of the index and its set and deletes its file (also
  // when it was not indexed, with `orphans_too`). The file's directory is the caller's to drop,
  // after the stripe, when this was the file's last page.
  rt::Task<Removal> remove_locked(PageId page, std::size_t dir, bool orphans_too);
  bool listed(std::string_view file_id) const;
  // Removes the file's identity file and, when nothing else is left in it, its directory, unless
  // the file has a cached page. `drop_file_dir` takes the file lock exclusively (never with a
  // page stripe held); `drop_file_dir_held` is for a caller that holds it.
  rt::Task<void> drop_file_dir(std::string file_id);
  rt::Task<void> drop_file_dir_held(std::string file_id);
  // `invalidate_file` with the file lock held exclusively, but for the removal of the directory.
  rt::Task<void> invalidate_held(std::string file_id);
  // Removes every page file of the file's directory, indexed or not, each under its stripe, and
  // then the directory. The file lock is held exclusively.
  rt::Task<void> purge_file(std::string file_id);
  rt::Task<void> restore();
  rt::Task<void> restore_file_dir(std::size_t dir, std::filesystem::path path, std::string file_id,
                                  FileIdentity identity, std::uint64_t& pages, std::uint64_t& bytes);

  static rt::Task<void> reaper_task(std::weak_ptr<LocalCacheManager> manager, rt::Receiver<EvictedPage> queue,
                                    std::shared_ptr<std::atomic<std::int64_t>> depth);
  static rt::Task<void> async_put(std::shared_ptr<LocalCacheManager> self, rt::Semaphore::Permit permit,
                                  PageId page, FileIdentity identity, io::Bytes data);

  std::optional<rt::Duration> ttl_;
  std::uint64_t page_size_;
  std::uint64_t dir_capacity_;
  std::uint64_t async_write_threads_;
  zembrix_sdk::EvictionPolicy policy_;
  std::shared_ptr<rt::Clock> clock_;
  rt::Runtime* runtime_;
  DirLister list_dir_;

  std::vector<std::shared_ptr<PageStore>> stores_;
  std::vector<std::unique_ptr<Index>> indexes_;
  std::array<rt::RwLock, kStripes> stripes_;
  std::array<rt::RwLock, kStripes> file_locks_;
  rt::Sender<EvictedPage> reaper_queue_;
  std::shared_ptr<std::atomic<std::int64_t>> queue_depth_;
  rt::Semaphore async_put_permits_;
  mutable std::mutex file_pages_mu_;
  FileMap<std::unordered_set<std::uint64_t>> file_pages_;
  mutable std::mutex identities_mu_;
  FileMap<FileIdentity> identities_;
  CacheState state_ = CacheState::ReadWrite;
};

}  // namespace zembrix_sdk::pagecache
