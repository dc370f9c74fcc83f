/*
 * Implements the path metadata cache as an LRU list of entries, most recently used first, indexed
 * by a hash map whose keys are views into each entry's own key string; one mutex guards both.
 * Public calls normalise the path, take `mu_`, and then use private helpers that assume the lock
 * is held: `find_fresh` drops an expired entry when it is looked up, and `upsert` creates or
 * promotes an entry, evicting from the back. Answers to requests in flight go through `Fetch`.
 * `begin_fetch` records the key's generation in `watches_`, each invalidation advances the
 * generation of matching watched keys, and a `Fetch` stores only while its generation is
 * unchanged. The free functions choose which paths to invalidate after create, rename and delete.
 */
#include "metadata_cache.h"

#include <algorithm>
#include <utility>

#include "logging/logging.h"
#include "metrics_registry.h"

namespace zembrix_sdk {
namespace {

constexpr std::string_view kTarget = "zembrix_sdk::metadata_cache";

// Every cache metric is a counter bumped by one per event.
void count(std::string_view name) { MetricsRegistry::counter(name).add(1); }

}  // namespace

// Example: "a/b//" loses both trailing slashes, giving "a/b", and gains a leading one, giving
// "/a/b". "///" empties to "" and returns "/".
std::string normalize_path(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  if (path.front() == '/') return std::string(path);
  std::string key;
  key.reserve(path.size() + 1);
  key.push_back('/');
  key.append(path);
  return key;
}

// Works on the normalised key, so "a/b/" has parent "/a". For "/a" the only slash is at 0, so its
// parent is the root. "/" has no parent.
std::optional<std::string> parent_path(std::string_view path) {
  std::string key = normalize_path(path);
  if (key == "/") return std::nullopt;
  auto slash = key.rfind('/');
  if (slash == 0) return std::string("/");
  key.resize(slash);
  return key;
}

// A capacity of 0 becomes 1, so `upsert` always has room after evicting one entry. An empty
// `clock` is treated like none and falls back to the steady clock.
MetadataCache::MetadataCache(std::size_t capacity, std::chrono::nanoseconds ttl, Clock clock)
    : capacity_(std::max<std::size_t>(capacity, 1)),
      ttl_(ttl),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {
  // Sized for the full capacity up front, within reason: a huge configured bound must not
  // allocate a huge table before anything is cached.
  index_.reserve(std::min<std::size_t>(capacity_, std::size_t{1} << 17));
}

// Publishes the entry count, which includes expired entries since they are removed only when
// looked up.
void MetadataCache::publish_size() const {
  MetricsRegistry::gauge("Client.MetadataCacheSize").set(static_cast<std::int64_t>(lru_.size()));
}

MetadataCache::List::iterator MetadataCache::find_fresh(const std::string& key) {
  auto found = index_.find(key);
  if (found == index_.end()) return lru_.end();
  auto it = found->second;
  auto now = clock_();
  // A clock that reads earlier than the stamp gives age zero, so the entry counts as fresh rather
  // than expired.
  auto age = now > it->inserted_at ? now - it->inserted_at : std::chrono::steady_clock::duration::zero();
  if (age < ttl_) return it;
  // The index entry goes first because its key is a view into the list node that is freed next.
  index_.erase(found);
  lru_.erase(it);
  count("Client.MetadataCacheExpirations");
  return lru_.end();
}

// A found entry is promoted even when it holds only a listing, which then counts as a miss. A
// record whose `completed` is not true is still returned, but it is counted as a miss.
CacheLookup MetadataCache::get(std::string_view path) {
  std::string key = normalize_path(path);
  std::lock_guard lock(mu_);
  auto it = find_fresh(key);
  if (it == lru_.end()) {
    count("Client.MetadataCacheMisses");
    // The size is published here because `find_fresh` may just have removed an expired entry.
    publish_size();
    return {CacheLookup::Miss{}};
  }
  lru_.splice(lru_.begin(), lru_, it);
  if (!it->status) {
    count("Client.MetadataCacheMisses");
    return {CacheLookup::Miss{}};
  }
  // A stored nullptr marks the path as absent; this counts as a hit and also as a negative hit.
  if (*it->status == nullptr) {
    count("Client.MetadataCacheHits");
    count("Client.MetadataCacheNegativeHits");
    return {CacheLookup::Absent{}};
  }
  SharedFileInfo status = *it->status;
  count(status->has_completed() && status->completed() ? "Client.MetadataCacheHits"
                                                       : "Client.MetadataCacheMisses");
  return {std::move(status)};
}

// An existing key is only promoted, and eviction happens only for a new key. A new entry starts
// with no status, no listing and a default stamp, which the `store_*` callers overwrite.
MetadataCache::Entry& MetadataCache::upsert(const std::string& key) {
  if (auto found = index_.find(key); found != index_.end()) {
    lru_.splice(lru_.begin(), lru_, found->second);
    return *found->second;
  }
  if (lru_.size() >= capacity_) {
    // The evicted key leaves `index_` before `pop_back` frees the string its view points into.
    index_.erase(lru_.back().key);
    lru_.pop_back();
  }
  lru_.push_front(Entry{key, std::nullopt, {}, nullptr});
  // The index key views the string inside the list node, which `std::list` keeps at one address
  // until the node is erased.
  index_.emplace(lru_.front().key, lru_.begin());
  return lru_.front();
}

void MetadataCache::store_status(const std::string& key, SharedFileInfo status,
                                 std::chrono::steady_clock::time_point now) {
  Entry& entry = upsert(key);
  entry.status = std::move(status);
  // Status and listing share one `inserted_at`, so storing either renews the age of the other.
  entry.inserted_at = now;
  publish_size();
}

void MetadataCache::insert(std::string_view path, SharedFileInfo status) {
  std::string key = normalize_path(path);
  // The clock is read before the lock is taken, so the stamp can be slightly earlier than the
  // store.
  auto now = clock_();
  std::lock_guard lock(mu_);
  store_status(key, std::move(status), now);
}

// Mirrors `get`: an expired entry is removed, and an entry that holds only a status counts as a
// miss.
SharedListing MetadataCache::get_listing(std::string_view path) {
  std::string key = normalize_path(path);
  std::lock_guard lock(mu_);
  auto it = find_fresh(key);
  if (it == lru_.end()) {
    count("Client.MetadataCacheMisses");
    publish_size();
    return nullptr;
  }
  lru_.splice(lru_.begin(), lru_, it);
  if (!it->listing) {
    count("Client.MetadataCacheMisses");
    return nullptr;
  }
  count("Client.MetadataCacheHits");
  return it->listing;
}

void MetadataCache::store_listing(const std::string& key, SharedListing listing,
                                  std::chrono::steady_clock::time_point now) {
  Entry& entry = upsert(key);
  entry.listing = std::move(listing);
  entry.inserted_at = now;
  publish_size();
}

void MetadataCache::insert_listing(std::string_view path, SharedListing listing) {
  std::string key = normalize_path(path);
  auto now = clock_();
  std::lock_guard lock(mu_);
  store_listing(key, std::move(listing), now);
}

// `operator[]` creates a Watch at generation 0 for a key not yet watched, and concurrent fetches
// of one key share that Watch. The Fetch keeps the generation seen now.
MetadataCache::Fetch MetadataCache::begin_fetch(std::string_view path) {
  std::string key = normalize_path(path);
  std::lock_guard lock(mu_);
  Watch& watch = watches_[key];
  ++watch.fetches;
  return Fetch(this, std::move(key), watch.generation);
}

void MetadataCache::end_fetch(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = watches_.find(key);
  // The watch is dropped with its last fetch, so a later fetch starts again at generation 0. This
  // cannot revive an old answer, because no Fetch of that key is left.
  if (it != watches_.end() && --it->second.fetches == 0) watches_.erase(it);
}

bool MetadataCache::current(const std::string& key, std::uint64_t generation) const {
  auto it = watches_.find(key);
  return it != watches_.end() && it->second.generation == generation;
}

// An unwatched key is skipped: it has no answer on its way to stop.
void MetadataCache::supersede(const std::string& key) {
  if (auto it = watches_.find(key); it != watches_.end()) ++it->second.generation;
}

// Scans every watch. For key "/d" with prefix "/d/", the watches of "/d" and "/d/x" advance but
// "/dx" does not; with prefix "/" every watch advances.
void MetadataCache::supersede_tree(const std::string& key, const std::string& prefix) {
  for (auto& [watched, watch] : watches_) {
    if (watched == key || watched.starts_with(prefix)) ++watch.generation;
  }
}

// Nulling the source's cache pointer keeps its destructor from ending the same fetch a second
// time.
MetadataCache::Fetch::Fetch(Fetch&& other) noexcept
    : cache_(std::exchange(other.cache_, nullptr)),
      key_(std::move(other.key_)),
      generation_(other.generation_) {}

MetadataCache::Fetch::~Fetch() {
  if (cache_ != nullptr) cache_->end_fetch(key_);
}

// The generation check and the store happen under one hold of `mu_`, so an invalidation cannot
// fall between them.
template <typename Value>
bool MetadataCache::Fetch::store_if_current(
    const char* what, Value value,
    void (MetadataCache::*store)(const std::string&, Value, std::chrono::steady_clock::time_point)) {
  auto now = cache_->clock_();
  std::lock_guard lock(cache_->mu_);
  if (!cache_->current(key_, generation_)) {
    ZMX_DEBUG(kTarget, "MetadataCache: answer not stored, its path changed while it was on its way",
              {"path", key_}, {"answer", what});
    return false;
  }
  (cache_->*store)(key_, std::move(value), now);
  return true;
}

bool MetadataCache::Fetch::insert(SharedFileInfo status) {
  return store_if_current("status", std::move(status), &MetadataCache::store_status);
}

bool MetadataCache::Fetch::insert_listing(SharedListing listing) {
  return store_if_current("listing", std::move(listing), &MetadataCache::store_listing);
}

// The key is moved out before the node is freed, because the log line still needs it.
void MetadataCache::remove_invalidated(List::iterator it) {
  index_.erase(it->key);
  std::string key = std::move(it->key);
  lru_.erase(it);
  count("Client.MetadataCacheInvalidations");
  ZMX_DEBUG(kTarget, "MetadataCache: invalidated entry", {"path", key});
}

// Supersedes even when no entry exists, so an answer to a request of a not-yet-cached path is also
// kept from being stored.
void MetadataCache::invalidate(std::string_view path) {
  std::string key = normalize_path(path);
  std::lock_guard lock(mu_);
  supersede(key);
  auto found = index_.find(key);
  if (found == index_.end()) return;
  remove_invalidated(found->second);
  publish_size();
}

void MetadataCache::invalidate_tree(std::string_view path) {
  std::string key = normalize_path(path);
  // Below the root every key is a descendant; elsewhere the key followed by a slash.
  std::string prefix = key == "/" ? key : key + "/";
  std::lock_guard lock(mu_);
  supersede_tree(key, prefix);
  bool removed = false;
  // The path itself first, so that its removal is always the first one reported.
  if (auto found = index_.find(key); found != index_.end()) {
    remove_invalidated(found->second);
    removed = true;
  }
  // Then everything below it, in key order, so a directory goes before what it holds.
  std::vector<List::iterator> below;
  // Iterators are collected first and erased after sorting; erasing one list node leaves the other
  // iterators valid.
  for (auto it = lru_.begin(); it != lru_.end(); ++it) {
    if (it->key.starts_with(prefix)) below.push_back(it);
  }
  std::sort(below.begin(), below.end(), [](const auto& a, const auto& b) { return a->key < b->key; });
  for (auto it : below) remove_invalidated(it);
  // The size is published only when something was removed.
  if (removed || !below.empty()) publish_size();
}

std::size_t MetadataCache::size() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

void invalidate_with_parent(MetadataCache* cache, std::string_view path) {
  if (cache == nullptr) return;
  // The root has no parent, so for "/" only the path itself is invalidated.
  if (auto parent = parent_path(path)) cache->invalidate(*parent);
  cache->invalidate(path);
}

void invalidate_after_create(MetadataCache* cache, std::string_view path, bool recursive) {
  if (cache == nullptr) return;
  std::optional<std::string> ancestor = parent_path(path);
  // The loop runs once when there is a parent and keeps climbing only when `recursive` is set.
  // Recursive "/a/b/c" invalidates "/a/b", "/a" and "/", then the path; non-recursive invalidates
  // only "/a/b", then the path.
  for (bool first = true; ancestor && (first || recursive); first = false) {
    cache->invalidate(*ancestor);
    ancestor = parent_path(*ancestor);
  }
  cache->invalidate(path);
}

void invalidate_after_rename(MetadataCache* cache, std::string_view src, std::string_view dst) {
  if (cache == nullptr) return;
  if (auto parent = parent_path(src)) cache->invalidate(*parent);
  cache->invalidate_tree(src);
  if (auto parent = parent_path(dst)) cache->invalidate(*parent);
  cache->invalidate_tree(dst);
}

void invalidate_after_delete(MetadataCache* cache, std::string_view path, bool recursive) {
  if (cache == nullptr) return;
  if (auto parent = parent_path(path)) cache->invalidate(*parent);
  // Without `recursive`, only the path's own entry goes, and entries below it stay.
  if (recursive) {
    cache->invalidate_tree(path);
  } else {
    cache->invalidate(path);
  }
}

}  // namespace zembrix_sdk
