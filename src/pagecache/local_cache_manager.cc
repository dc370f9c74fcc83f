#include "pagecache/local_cache_manager.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "logging/logging.h"

namespace zembrix_sdk::pagecache {

namespace fs = std::filesystem;

namespace {

// Counters are looked up when they change, so each exists from its first increment.
void count(std::string_view name, std::int64_t n = 1) { MetricsRegistry::counter(name).add(n); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max() : product;
}

std::string_view policy_name(zembrix_sdk::EvictionPolicy policy) {
  switch (policy) {
    case zembrix_sdk::EvictionPolicy::Lfu:
      return "Lfu";
    case zembrix_sdk::EvictionPolicy::S3Fifo:
      return "S3Fifo";
    case zembrix_sdk::EvictionPolicy::Lru:
      break;
  }
  return "Lru";
}

EvictionPolicy index_policy(zembrix_sdk::EvictionPolicy policy) {
  switch (policy) {
    case zembrix_sdk::EvictionPolicy::Lfu:
      return LfuPolicy{.window_capacity_ratio = 0.1,
                       .protected_capacity_ratio = 0.8,
                       .sketch_error = 0.001,
                       .sketch_confidence = 0.9};
    case zembrix_sdk::EvictionPolicy::S3Fifo:
      return S3FifoPolicy{.small_queue_capacity_ratio = 0.1,
                          .ghost_queue_capacity_ratio = 1.0,
                          .small_to_main_freq_threshold = 1};
    case zembrix_sdk::EvictionPolicy::Lru:
      break;
  }
  return LruPolicy{.high_priority_pool_ratio = 0.0};
}

// 95 % of the configured size, truncated (and saturated) to an unsigned 64-bit count.
std::uint64_t capacity_of(std::uint64_t cache_size) {
  const double scaled = static_cast<double>(cache_size) * 0.95;
  if (scaled >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(scaled);
}

std::size_t shard_count(std::uint64_t dir_capacity, std::uint64_t page_size) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(dir_capacity / page_size / 4, 1, 256));
}

std::uint64_t elapsed_nanos(std::chrono::steady_clock::time_point since) {
  const auto span = std::chrono::steady_clock::now() - since;
  return span.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::nanoseconds(span).count());
}

}  // namespace

void update_cache_hit_rate() {
  const std::int64_t cache = MetricsRegistry::counter("Client.CacheBytesReadCache").get();
  const std::int64_t external = MetricsRegistry::counter("Client.CacheBytesReadExternal").get();
  std::int64_t sum;
  std::int64_t rate = 0;
  if (!__builtin_add_overflow(cache, external, &sum) && sum >= 1) {
    std::int64_t scaled;
    if (__builtin_mul_overflow(cache, 100, &scaled))
      scaled =
          cache < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    rate = scaled / sum;
  }
  MetricsRegistry::gauge("Client.CacheHitRate").set(rate);
}

CacheSettings CacheSettings::from_config(const ZembrixConfig& config) {
  return CacheSettings{
      .dirs = config.cache_dirs,
      .page_size = config.cache_page_size,
      .cache_size = config.cache_size,
      .async_write_threads = config.cache_async_write_threads,
      .ttl_seconds = config.cache_ttl_seconds,
      .eviction_policy = config.cache_eviction_policy,
      .uring_enabled = config.cache_uring_enabled,
  };
}

// ---------------------------------------------------------------------------------------------
// Construction

LocalCacheManager::LocalCacheManager(Private, CacheSettings settings, std::shared_ptr<rt::Clock> clock,
                                     DirLister list_dir, std::vector<fs::path> roots,
                                     rt::Sender<EvictedPage> reaper_queue,
                                     std::shared_ptr<std::atomic<std::int64_t>> queue_depth)
    : page_size_(settings.page_size == 0 ? kDefaultPageSize : settings.page_size),
      dir_capacity_(capacity_of(settings.cache_size)),
      async_write_threads_(std::max<std::uint64_t>(settings.async_write_threads, 1)),
      policy_(settings.eviction_policy),
      clock_(std::move(clock)),
      runtime_(rt::Runtime::current()),
      list_dir_(std::move(list_dir)),
      reaper_queue_(std::move(reaper_queue)),
      queue_depth_(std::move(queue_depth)),
      async_put_permits_(static_cast<std::size_t>(async_write_threads_)) {
  if (settings.ttl_seconds != 0)
    ttl_ = rt::saturating_duration_cast<rt::Duration>(std::chrono::seconds(
        static_cast<std::int64_t>(std::min<std::uint64_t>(settings.ttl_seconds, INT64_MAX))));
  const std::size_t shards = shard_count(dir_capacity_, page_size_);
  for (std::size_t i = 0; i < roots.size(); ++i) {
    stores_.push_back(std::make_shared<LocalPageStore>(std::move(roots[i])));
    // The eviction listener runs inside the index operation that evicts, on any thread: it only
    // queues the page for the reaper and never waits. A full or closed queue drops the notice;
    // the page file then stays on disk until a later restore (or an overwrite's purge) finds it.
    auto on_evict = [tx = reaper_queue_, depth = queue_depth_, i](EvictionKind kind, const PageId& key,
                                                                  const PageInfo& info) mutable {
      if (kind != EvictionKind::Eviction) return;
      depth->fetch_add(1, std::memory_order_relaxed);
      auto sent = tx.try_send(EvictedPage{key.file_id, key.page_index, info.size, i});
      if (!sent) {
        depth->fetch_sub(1, std::memory_order_relaxed);
        count("Client.CacheReapDropped");
      }
    };
    indexes_.push_back(std::make_unique<Index>(Index::Options{
        .name = "zembrix-page-meta",
        .capacity = dir_capacity_,
        .shards = shards,
        .policy = index_policy(policy_),
        .weigher = [](const PageId&, const PageInfo& info) { return info.size; },
        .listener = std::move(on_evict),
    }));
  }
}

LocalCacheManager::~LocalCacheManager() = default;

rt::Task<Result<std::shared_ptr<LocalCacheManager>>> LocalCacheManager::create(
    CacheSettings settings, std::shared_ptr<rt::Clock> clock, DirLister list_dir) {
  if (settings.dirs.empty()) settings.dirs = {"/tmp/zembrix_cache"};
  const std::uint64_t page_size = settings.page_size == 0 ? kDefaultPageSize : settings.page_size;
  settings.page_size = page_size;
  const std::uint64_t dir_capacity = capacity_of(settings.cache_size);
  if (settings.uring_enabled)
    ZMX_WARN(
        kTarget,
        "io_uring backend requested but unavailable; using the ordinary asynchronous file backend instead");
  auto [tx, rx] = rt::channel<EvictedPage>(kReaperQueueCapacity);
  if (page_size > dir_capacity)
    ZMX_WARN(
        kTarget,
        "page_size exceeds dir_capacity: the cache will hold at most one page and its reported usage will "
        "exceed the configured capacity",
        {"page_size", page_size}, {"dir_capacity", dir_capacity});
  std::vector<fs::path> roots;
  for (const auto& dir : settings.dirs) {
    auto root = co_await create_cache_dir(dir, page_size);
    if (!root) co_return std::unexpected(std::move(root.error()));
    roots.push_back(std::move(*root));
  }
  auto depth = std::make_shared<std::atomic<std::int64_t>>(0);
  if (!list_dir) list_dir = list_entries;
  auto manager = std::make_shared<LocalCacheManager>(Private{}, settings, std::move(clock),
                                                     std::move(list_dir), std::move(roots), tx, depth);
  // The reaper is detached: it ends with the queue (see the file comment) or the runtime.
  (void)rt::spawn(reaper_task(manager, std::move(rx), std::move(depth)));
  co_await manager->restore();
  manager->init_gauges();
  ZMX_DEBUG(kTarget, "LocalCacheManager initialized.", {"page_size", page_size},
            {"num_dirs", manager->num_dirs()}, {"dir_capacity", dir_capacity},
            {"async_write_threads", manager->async_write_threads_},
            {"evictor", policy_name(settings.eviction_policy)},
            {"ttl", manager->ttl_ ? fmt::format("{}s", settings.ttl_seconds) : std::string("none")});
  co_return manager;
}

// ---------------------------------------------------------------------------------------------
// Gauges and bookkeeping

void LocalCacheManager::init_gauges() const {
  MetricsRegistry::gauge("Client.CacheSpaceAvailable")
      .set(static_cast<std::int64_t>(
          std::min<std::uint64_t>(saturating_mul(dir_capacity_, stores_.size()), INT64_MAX)));
  for (auto name :
       {"Client.CacheSpaceUsed", "Client.CachePages", "Client.CacheSpaceUsedCount", "Client.CacheHitRate"})
    MetricsRegistry::gauge(name).set(0);
  MetricsRegistry::gauge("Client.CacheState").set(static_cast<std::int64_t>(state_));
}

void LocalCacheManager::refresh_gauges() const {
  std::uint64_t used = 0;
  std::uint64_t pages = 0;
  for (const auto& index : indexes_) {
    for (std::size_t s = 0; s < index->shard_count(); ++s) {
      used = saturating_add(used, index->shard_usage(s));
      pages = saturating_add(pages, index->shard_entry_count(s));
    }
  }
  const std::uint64_t total = saturating_mul(dir_capacity_, stores_.size());
  auto as_gauge = [](std::uint64_t v) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX));
  };
  MetricsRegistry::gauge("Client.CachePages").set(as_gauge(pages));
  MetricsRegistry::gauge("Client.CacheSpaceUsedCount").set(as_gauge(pages));
  MetricsRegistry::gauge("Client.CacheSpaceUsed").set(as_gauge(used));
  MetricsRegistry::gauge("Client.CacheSpaceAvailable").set(as_gauge(used > total ? 0 : total - used));
}

std::vector<std::uint64_t> LocalCacheManager::file_pages(std::string_view file_id) const {
  std::lock_guard lock(file_pages_mu_);
  auto it = file_pages_.find(file_id);
  if (it == file_pages_.end()) return {};
  std::vector<std::uint64_t> pages(it->second.begin(), it->second.end());
  std::sort(pages.begin(), pages.end());
  return pages;
}

std::optional<FileIdentity> LocalCacheManager::recorded_identity(std::string_view file_id) const {
  std::lock_guard lock(identities_mu_);
  auto it = identities_.find(file_id);
  if (it == identities_.end()) return std::nullopt;
  return it->second;
}

bool LocalCacheManager::list(const PageId& page) {
  std::lock_guard lock(file_pages_mu_);
  auto it = file_pages_.find(page.file());
  const bool first = it == file_pages_.end();
  if (first) it = file_pages_.emplace(std::string(page.file()), std::unordered_set<std::uint64_t>{}).first;
  it->second.insert(page.page_index);
  return first;
}

bool LocalCacheManager::admits(std::string_view file_id, FileIdentity identity) {
  std::lock_guard lock(identities_mu_);
  auto it = identities_.find(file_id);
  if (it == identities_.end()) {
    identities_.emplace(std::string(file_id), identity);
    return true;
  }
  return it->second == identity;
}

bool LocalCacheManager::unlist(const PageId& page) {
  std::lock_guard lock(file_pages_mu_);
  auto it = file_pages_.find(page.file());
  if (it == file_pages_.end() || it->second.erase(page.page_index) == 0) return false;
  if (!it->second.empty()) return false;
  file_pages_.erase(it);
  return true;
}

bool LocalCacheManager::expired(const PageInfo& info) const {
  if (!ttl_) return false;
  const auto now = clock_->now();
  const auto age = now > info.created_at ? now - info.created_at : rt::Duration::zero();
  return age > *ttl_;
}

// ---------------------------------------------------------------------------------------------
// Puts

rt::Task<bool> LocalCacheManager::put(PageId page, FileIdentity identity, io::Bytes data) {
  if (state_ != CacheState::ReadWrite) {
    count("Client.CachePutNotReadyErrors");
    count("Client.CachePutErrors");
    co_return false;
  }
  const std::uint64_t size = data.size();
  if (size == 0 || size > page_size_) co_return false;
  const std::string file_id(page.file());
  const PutOutcome outcome = co_await put_locked(std::move(page), identity, std::move(data));
  // A failed write may have made the file's directory for nothing.
  if (outcome == PutOutcome::failed) co_await drop_file_dir(file_id);
  co_return outcome == PutOutcome::stored;
}

rt::Task<LocalCacheManager::PutOutcome> LocalCacheManager::put_locked(PageId page, FileIdentity identity,
                                                                      io::Bytes data) {
  const std::uint64_t size = data.size();
  // Held to the end: the file's identity cannot change (and its old pages be purged) while this
  // put writes, so the page and the identity file below are of the identity checked here.
  auto file_guard = co_await file_lock_of(page.file()).read();
  if (!admits(page.file(), identity)) {
    // The file was overwritten since the caller read the page: another version is cached now.
    ZMX_DEBUG(kTarget, "put: refused a page read under an earlier identity of its file",
              {"file_id", page.file()});
    count("Client.CachePutBenignRacingErrors");
    co_return PutOutcome::refused;
  }
  auto guard = co_await stripe_of(page).write();
  const std::size_t dir = dir_of(page.file());
  Index& index = *indexes_[dir];
  if (index.contains(page)) {
    // Another task cached the page first.
    count("Client.CachePutBenignRacingErrors");
    co_return PutOutcome::refused;
  }
  auto written = co_await stores_[dir]->put_page(page, identity, std::move(data));
  if (!written) {
    ZMX_WARN(kTarget, "put: failed to write page to store", {"error", written.error()});
    count("Client.CachePutStoreWriteErrors");
    count("Client.CachePutErrors");
    co_return PutOutcome::failed;
  }
  if (!index.insert(page, PageInfo{size, dir, page, clock_->now()})) {
    // No room for it: its file goes at once, so no page file is left on disk without an entry.
    count("Client.CachePutInsufficientSpaceErrors");
    count("Client.CachePutErrors");
    (void)co_await stores_[dir]->delete_page(page);
    co_return PutOutcome::failed;
  }
  count("Client.CacheBytesWrittenCache", static_cast<std::int64_t>(size));
  refresh_gauges();

  // The identity file is written with the file's first cached page, from the identity this
  // page was read under.
  if (list(page)) {
    auto persisted = co_await stores_[dir]->put_identity(std::string(page.file()), identity.length,
                                                         identity.last_modification_time_ms);
    if (!persisted)
      ZMX_DEBUG(kTarget, "failed to persist cache identity", {"file_id", page.file()},
                {"error", persisted.error()});
  }
  co_return PutOutcome::stored;
}

void LocalCacheManager::put_async(PageId page, FileIdentity identity, io::Bytes data) {
  auto permit = async_put_permits_.try_acquire();
  if (!permit) {
    count("Client.CachePutAsyncRejectionErrors");
    return;
  }
  // Detached: the task owns the permit, a strong handle to the manager, the page and its bytes,
  // and ends when its put has; the runtime's shutdown aborts it.
  (void)runtime_->spawn(
      async_put(shared_from_this(), std::move(*permit), std::move(page), identity, std::move(data)));
}

rt::Task<void> LocalCacheManager::async_put(std::shared_ptr<LocalCacheManager> self,
                                            rt::Semaphore::Permit permit, PageId page, FileIdentity identity,
                                            io::Bytes data) {
  (void)co_await self->put(std::move(page), identity, std::move(data));
}

// ---------------------------------------------------------------------------------------------
// Reads

rt::Task<std::size_t> LocalCacheManager::read_into(PageId page, FileIdentity identity,
                                                   std::uint64_t page_offset, std::span<char> buffer) {
  if (state_ == CacheState::NotInUse) {
    count("Client.CacheGetNotReadyErrors");
    co_return 0;
  }
  if (buffer.empty()) co_return 0;
  const std::size_t dir = dir_of(page.file());
  {
    auto guard = co_await stripe_of(page).read();
    auto info = indexes_[dir]->get(page);
    if (!info) co_return 0;
    if (!expired(*info)) {
      const auto started = std::chrono::steady_clock::now();
      // The store serves only a page file stamped with the reader's identity: a page cached here
      // after an overwrite, or replaced on disk by another process, is a miss for this reader.
      auto n = co_await stores_[dir]->get_page(page, identity, page_offset, buffer);
      if (!n) {
        ZMX_WARN(kTarget, "get: failed to read page from store", {"error", n.error()});
        count("Client.CacheGetStoreReadErrors");
        count("Client.CacheGetErrors");
        co_return 0;
      }
      if (*n == 0) co_return 0;
      count("Client.CacheBytesReadCache", static_cast<std::int64_t>(*n));
      count("Client.CachePageReadCacheTimeNanos",
            static_cast<std::int64_t>(std::min<std::uint64_t>(elapsed_nanos(started), INT64_MAX)));
      update_cache_hit_rate();
      co_return *n;
    }
  }
  co_await expire(std::move(page), dir);
  co_return 0;
}

rt::Task<void> LocalCacheManager::expire(PageId page, std::size_t dir) {
  bool file_left = false;
  {
    auto guard = co_await stripe_of(page).write();
    // Another task may have removed or replaced the page since the shared stripe was released.
    auto info = indexes_[dir]->peek(page);
    if (!info || !expired(*info)) co_return;
    indexes_[dir]->remove(page);
    file_left = unlist(page);
    auto deleted = co_await stores_[dir]->delete_page(page);
    if (!deleted) {
      ZMX_WARN(kTarget, "expire: failed to delete page from store", {"error", deleted.error()});
      count("Client.CacheDeleteFromStoreErrors");
    }
    count("Client.CachePagesDiscarded");
    count("Client.CacheBytesDiscarded", static_cast<std::int64_t>(info->size));
    refresh_gauges();
  }
  if (file_left) co_await drop_file_dir(std::string(page.file()));
}

rt::Task<io::Bytes> LocalCacheManager::get(PageId page, FileIdentity identity, std::uint64_t page_offset,
                                           std::uint64_t length) {
  if (state_ == CacheState::NotInUse) {
    count("Client.CacheGetNotReadyErrors");
    co_return io::Bytes();
  }
  // No page is longer than the page size, so no more is ever allocated for one.
  length = std::min(length, page_size_);
  if (length == 0) co_return io::Bytes();
  auto buffer = std::make_shared_for_overwrite<char[]>(length);
  const std::size_t n =
      co_await read_into(std::move(page), identity, page_offset, std::span<char>(buffer.get(), length));
  if (n == 0) co_return io::Bytes();
  const char* data = buffer.get();
  co_return io::Bytes(std::shared_ptr<const void>(std::move(buffer), data), data, n);
}

rt::Task<std::size_t> LocalCacheManager::get_into(PageId page, FileIdentity identity,
                                                  std::uint64_t page_offset, std::span<char> buffer) {
  // Read straight into the caller's buffer: one copy less than `get` and a copy.
  const std::size_t n = co_await read_into(std::move(page), identity, page_offset, buffer);
  co_return n;
}

rt::Task<std::vector<io::Bytes>> LocalCacheManager::get_pages(std::vector<PageRead> requests) {
  std::vector<io::Bytes> results(requests.size());
  if (requests.empty()) co_return results;
  if (requests.size() == 1) {
    results[0] =
        co_await get(requests[0].page_id, requests[0].identity, requests[0].page_offset, requests[0].length);
    co_return results;
  }
  // One task per request so the reads overlap; each fills its own slot of a shared vector, so a
  // task still unwinding after this call was cancelled writes nowhere it should not. The tasks
  // belong to this call: it joins them all, and its cancellation aborts the ones still running.
  auto slots = std::make_shared<std::vector<io::Bytes>>(requests.size());
  rt::JoinSet<void> reads;
  auto one = [](std::shared_ptr<LocalCacheManager> self, PageRead request,
                std::shared_ptr<std::vector<io::Bytes>> slots, std::size_t i) -> rt::Task<void> {
    auto bytes =
        co_await self->get(std::move(request.page_id), request.identity, request.page_offset, request.length);
    (*slots)[i] = std::move(bytes);
  };
  for (std::size_t i = 0; i < requests.size(); ++i)
    reads.spawn(one(shared_from_this(), requests[i], slots, i));
  while (co_await reads.join_next()) {
  }
  results = std::move(*slots);
  co_return results;
}

// ---------------------------------------------------------------------------------------------
// Deletes, invalidation, identities

rt::Task<LocalCacheManager::Removal> LocalCacheManager::remove_locked(PageId page, std::size_t dir,
                                                                      bool orphans_too) {
  auto removed = indexes_[dir]->remove(page);
  if (!removed && !orphans_too) co_return Removal{};
  const bool file_left = removed && unlist(page);
  if (removed) refresh_gauges();
  auto deleted = co_await stores_[dir]->delete_page(page);
  if (!deleted) {
    ZMX_WARN(kTarget, "delete: failed to remove page from store", {"error", deleted.error()});
    count("Client.CacheDeleteStoreDeleteErrors");
    count("Client.CacheDeleteErrors");
  }
  co_return Removal{removed.has_value(), file_left};
}

bool LocalCacheManager::listed(std::string_view file_id) const {
  std::lock_guard lock(file_pages_mu_);
  return file_pages_.contains(file_id);
}

rt::Task<void> LocalCacheManager::drop_file_dir_held(std::string file_id) {
  // Puts of the file are held off by the caller's file lock, and each lists its page before it
  // lets go: a file listed now has a page (or gets one) in the directory, which then stays.
  if (listed(file_id)) co_return;
  auto dropped = co_await stores_[dir_of(file_id)]->delete_file_dir(file_id);
  if (!dropped)
    ZMX_DEBUG(kTarget, "failed to remove the directory of an uncached file", {"file_id", file_id},
              {"error", dropped.error()});
}

rt::Task<void> LocalCacheManager::drop_file_dir(std::string file_id) {
  // Exclusive: no put of the file is making or writing into its directory meanwhile, and one that
  // comes later makes it again.
  auto file_guard = co_await file_lock_of(file_id).write();
  co_await drop_file_dir_held(std::move(file_id));
}

rt::Task<bool> LocalCacheManager::delete_page(PageId page) {
  Removal removal;
  {
    auto guard = co_await stripe_of(page).write();
    removal = co_await remove_locked(page, dir_of(page.file()), false);
  }
  if (!removal.indexed) count("Client.CacheDeleteNonExistingPageErrors");
  // After the stripe: a file lock is never taken while a page stripe is held.
  if (removal.file_left) co_await drop_file_dir(std::string(page.file()));
  co_return removal.indexed;
}

rt::Task<void> LocalCacheManager::invalidate_file(std::string file_id) {
  auto file_guard = co_await file_lock_of(file_id).write();
  co_await invalidate_held(file_id);
  co_await drop_file_dir_held(std::move(file_id));
}

rt::Task<void> LocalCacheManager::invalidate_held(std::string file_id) {
  std::vector<std::uint64_t> pages;
  {
    std::lock_guard lock(file_pages_mu_);
    auto it = file_pages_.find(file_id);
    if (it == file_pages_.end()) co_return;
    pages.assign(it->second.begin(), it->second.end());
  }
  const auto key = make_file_key(file_id);
  const std::size_t dir = dir_of(file_id);
  for (auto index : pages) {
    PageId page(key, index);
    auto guard = co_await stripe_of(page).write();
    const Removal removal = co_await remove_locked(std::move(page), dir, false);
    if (!removal.indexed) count("Client.CacheDeleteNonExistingPageErrors");
  }
  ZMX_DEBUG(kTarget, "invalidated cached pages for file", {"file_id", file_id});
}

rt::Task<void> LocalCacheManager::purge_file(std::string file_id) {
  const std::size_t dir = dir_of(file_id);
  // Without the identity file, a restart before the purge completes drops the whole directory.
  (void)co_await stores_[dir]->delete_identity(file_id);
  auto on_disk = co_await stores_[dir]->list_pages(file_id);
  if (!on_disk) {
    ZMX_WARN(kTarget, "failed to list the page files of an overwritten file", {"file_id", file_id},
             {"error", on_disk.error()});
    co_return;
  }
  const auto key = make_file_key(file_id);
  for (auto index : *on_disk) {
    PageId page(key, index);
    auto guard = co_await stripe_of(page).write();
    (void)co_await remove_locked(std::move(page), dir, true);
  }
  co_await drop_file_dir_held(std::move(file_id));
}

rt::Task<void> LocalCacheManager::check_identity(std::string file_id, std::int64_t length,
                                                 std::int64_t last_modification_time_ms) {
  const FileIdentity seen{length, last_modification_time_ms};
  auto unchanged = [&] {
    std::lock_guard lock(identities_mu_);
    auto it = identities_.find(file_id);
    if (it == identities_.end()) {
      // A file seen for the first time is never invalidated.
      identities_.emplace(file_id, seen);
      return true;
    }
    return it->second == seen;
  };
  if (unchanged()) co_return;
  // Exclusive: the puts of the file under way (read under the old identity) end first, and the
  // later ones wait here and then find the new identity recorded. Another opener that made the
  // same change meanwhile leaves nothing to do.
  auto file_guard = co_await file_lock_of(file_id).write();
  if (unchanged()) co_return;
  ZMX_WARN(kTarget, "file overwritten; invalidating cached pages", {"file_id", file_id});
  co_await invalidate_held(file_id);
  // Pages that are on disk without being listed (refused, reaped late, left by an earlier
  // process) would otherwise come back at the next start with the old bytes.
  co_await purge_file(file_id);
  std::lock_guard lock(identities_mu_);
  identities_.insert_or_assign(file_id, seen);
}

// ---------------------------------------------------------------------------------------------
// Reaper

rt::Task<void> LocalCacheManager::reaper_task(std::weak_ptr<LocalCacheManager> manager,
                                              rt::Receiver<EvictedPage> queue,
                                              std::shared_ptr<std::atomic<std::int64_t>> depth) {
  while (auto notice = co_await queue.recv()) {
    // A notice counts as pending until it has been handled.
    struct Handled {
      std::atomic<std::int64_t>& depth;
      ~Handled() { depth.fetch_sub(1, std::memory_order_acq_rel); }
    } handled{*depth};
    auto self = manager.lock();
    if (!self) co_return;
    count("Client.CacheBytesEvicted", static_cast<std::int64_t>(notice->size));
    count("Client.CachePagesEvicted");
    PageId page(notice->file_id, notice->page_index);
    const std::size_t dir = notice->dir_index;
    bool removed = false;
    bool file_left = false;
    {
      // The stripe first, then the file's set, as put and delete take them: a page admitted
      // again while its notice waited keeps its entry, its file and its place in the set.
      auto guard = co_await self->stripe_of(page).write();
      if (self->indexes_[dir]->contains(page)) {
        count("Client.CacheReapSkippedReadmitted");
      } else {
        removed = true;
        file_left = self->unlist(page);
        auto deleted = co_await self->stores_[dir]->delete_page(page);
        if (!deleted) {
          ZMX_WARN(kTarget, "reap: failed to delete evicted page from store", {"error", deleted.error()});
          count("Client.CacheDeleteFromStoreErrors");
        }
      }
    }
    if (removed) {
      self->refresh_gauges();
      // After the stripe: a file lock is never taken while a page stripe is held.
      if (file_left) co_await self->drop_file_dir(std::string(page.file()));
    }
    // Releases the manager (it may go here when this was the last handle).
    self.reset();
    MetricsRegistry::gauge("Client.CacheReapQueueDepth").set(std::max<std::int64_t>(depth->load() - 1, 0));
  }
}

// ---------------------------------------------------------------------------------------------
// Restore

DirListing list_entries(const fs::path& dir) {
  std::vector<DirEntry> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec) {
      // An entry removed since it was listed is simply not there; any other failure fails the
      // listing, so that nothing is judged on a partial view.
      if (ec == std::errc::no_such_file_or_directory) {
        ec.clear();
        continue;
      }
      break;
    }
    DirEntry entry{it->path().filename().string(), EntryKind::other};
    if (fs::is_directory(status)) {
      entry.kind = EntryKind::directory;
    } else if (fs::is_regular_file(status)) {
      entry.kind = EntryKind::regular;
      entry.size = it->file_size(ec);
      if (ec) {
        if (ec == std::errc::no_such_file_or_directory) {
          ec.clear();
          continue;
        }
        break;
      }
    }
    entries.push_back(std::move(entry));
  }
  if (ec) return std::unexpected(ec);
  return entries;
}

namespace {

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

void remove_tree_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// A page file found in a file directory: its index and length.
struct FoundPage {
  std::uint64_t index;
  std::uint64_t size;
};

// Cleans one file directory and returns the page files that may be admitted: leftover temporary
// files, empty pages, pages longer than a page and pages not stamped with the file's identity
// (`stamp`: another version's, or unstamped, which no read would serve) go; names that are not
// pages are left; a page named in another way than its canonical decimal is renamed to it (or
// removed when the canonical one exists too), so reads find what is admitted.
std::expected<std::vector<FoundPage>, std::error_code> scan_file_dir(const DirLister& list,
                                                                     const fs::path& dir,
                                                                     std::uint64_t page_size,
                                                                     std::string_view stamp) {
  auto entries = list(dir);
  if (!entries) return std::unexpected(entries.error());
  std::vector<FoundPage> pages;
  for (const auto& entry : *entries) {
    if (!is_valid_utf8(entry.name)) continue;
    if (entry.name.find(kTempMarker) != std::string::npos) {
      remove_quietly(dir / entry.name);
      continue;
    }
    if (entry.name == kIdentityName) continue;
    auto index = parse_page_index(entry.name);
    if (!index || entry.kind != EntryKind::regular) continue;
    if (entry.size == 0 || entry.size > page_size || !page_file_stamped(dir / entry.name, stamp)) {
      remove_quietly(dir / entry.name);
      continue;
    }
    const std::string canonical = std::to_string(*index);
    if (entry.name != canonical) {
      std::error_code ec;
      if (fs::exists(fs::symlink_status(dir / canonical, ec))) {
        remove_quietly(dir / entry.name);
        continue;
      }
      fs::rename(dir / entry.name, dir / canonical, ec);
      if (ec) continue;
    }
    pages.push_back({*index, entry.size});
  }
  return pages;
}

}  // namespace

rt::Task<void> LocalCacheManager::restore() {
  std::uint64_t pages = 0;
  std::uint64_t bytes = 0;
  // A listing that fails (too many open files, no memory, no permission for now) says nothing
  // about what the directory holds: it is skipped and left as it is for the next start.
  auto listed = [this](const fs::path& path) -> rt::Task<std::optional<std::vector<DirEntry>>> {
    auto job = [list = list_dir_, path] { return list(path); };
    auto entries = co_await rt::spawn_blocking(std::move(job));
    if (!entries) {
      ZMX_WARN(kTarget, "restore: skipped a directory that could not be listed", {"path", path.string()},
               {"error", entries.error().message()});
      co_return std::nullopt;
    }
    co_return std::move(*entries);
  };
  for (std::size_t dir = 0; dir < stores_.size(); ++dir) {
    const fs::path root = stores_[dir]->root();
    const auto buckets = co_await listed(root);
    if (!buckets) continue;
    for (const auto& bucket : *buckets) {
      if (bucket.kind != EntryKind::directory) continue;
      const fs::path bucket_path = root / bucket.name;
      const auto files = co_await listed(bucket_path);
      if (!files) continue;
      for (const auto& file : *files) {
        // Only real directories of this bucket and this cache directory: anything else is not
        // ours to admit (a link, a stray file, a file that belongs to another bucket or directory).
        if (file.kind != EntryKind::directory || !is_valid_utf8(file.name) || !is_valid_file_id(file.name) ||
            std::to_string(bucket_of(file.name)) != bucket.name || dir_of(file.name) != dir)
          continue;
        auto identity = co_await stores_[dir]->get_identity(file.name);
        const fs::path file_path = bucket_path / file.name;
        if (!identity) {
          auto drop = [file_path] { remove_tree_quietly(file_path); };
          co_await rt::spawn_blocking(std::move(drop));
          continue;
        }
        co_await restore_file_dir(dir, file_path, file.name, *identity, pages, bytes);
      }
    }
  }
  if (pages > 0) ZMX_DEBUG(kTarget, "restored cache pages from disk", {"pages", pages}, {"bytes", bytes});
}

rt::Task<void> LocalCacheManager::restore_file_dir(std::size_t dir, fs::path path, std::string file_id,
                                                   FileIdentity identity, std::uint64_t& pages,
                                                   std::uint64_t& bytes) {
  const std::uint64_t page_size = page_size_;
  auto scan = [list = list_dir_, path, page_size, stamp = format_identity(identity)] {
    return scan_file_dir(list, path, page_size, stamp);
  };
  const auto found = co_await rt::spawn_blocking(std::move(scan));
  if (!found) {
    // Not "no pages": its pages may be fine, so the directory stays for the next start.
    ZMX_WARN(kTarget, "restore: skipped a directory that could not be listed", {"path", path.string()},
             {"error", found.error().message()});
    co_return;
  }
  const auto key = make_file_key(file_id);
  std::uint64_t admitted = 0;
  std::vector<fs::path> refused;
  for (const auto& p : *found) {
    PageId page(key, p.index);
    // Under the stripe, so the reaper of a page this insert evicts finds it listed.
    auto guard = co_await stripe_of(page).write();
    if (indexes_[dir]->contains(page) ||
        !indexes_[dir]->insert(page, PageInfo{p.size, dir, page, clock_->now()})) {
      refused.push_back(path / std::to_string(p.index));
      continue;
    }
    list(page);
    ++admitted;
    ++pages;
    bytes += p.size;
  }
  auto clean = [path, refused = std::move(refused), admitted] {
    for (const auto& file : refused) remove_quietly(file);
    if (admitted == 0) remove_tree_quietly(path);
  };
  co_await rt::spawn_blocking(std::move(clean));
  if (admitted > 0) {
    std::lock_guard lock(identities_mu_);
    identities_.insert_or_assign(file_id, identity);
  }
}

}  // namespace zembrix_sdk::pagecache
