/*
 * Chooses Workers for blocks by consistent hashing. Each Worker gets a number of points on a
 * sorted ring of MurmurHash3 values, and for each block the ring is probed with the block id and a
 * probe index until enough distinct Workers are found; Workers marked in a FailedWorkerSet as
 * cooling down are skipped. WorkerRouter keeps the current list, its ring and the detected local
 * Worker behind atomically swapped shared pointers, and rebuilds them only when the list's
 * fingerprint changes. WorkerSnapshot holds one list and ring together with its own failed set, so
 * one operation's choices see consistent data and its marks reach no other snapshot. Reads try the
 * block's recorded locations first and fall back to the ring.
 */
#include "block/router.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <random>
#include <tuple>

#include "client/worker.h"
#include "config.h"
#include "logging/logging.h"

namespace zembrix_sdk::block {
namespace {

constexpr std::string_view kTarget = "zembrix_sdk::block::router";

// ---- MurmurHash3 x64_128 ----

struct Hash128 {
  std::uint64_t h1;
  std::uint64_t h2;
};

// Only called with r of 31, 33 or 27, so neither shift reaches 64 bits.
constexpr std::uint64_t rotl64(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

constexpr std::uint64_t fmix64(std::uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

// Builds the value from byte 7 down to byte 0, so p[0] ends up least significant whatever the
// host's byte order; hashes therefore agree across machines.
std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

Hash128 murmur3_x64_128(const void* data, std::size_t len, std::uint64_t seed) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  constexpr std::uint64_t c1 = 0x87c37b91114253d5ULL;
  constexpr std::uint64_t c2 = 0x4cf5ad432745937fULL;
  std::uint64_t h1 = seed;
  std::uint64_t h2 = seed;
  const std::size_t nblocks = len / 16;
  for (std::size_t i = 0; i < nblocks; ++i) {
    std::uint64_t k1 = load_le64(bytes + i * 16);
    std::uint64_t k2 = load_le64(bytes + i * 16 + 8);
    k1 *= c1;
    k1 = rotl64(k1, 31);
    k1 *= c2;
    h1 ^= k1;
    h1 = rotl64(h1, 27);
    h1 += h2;
    h1 = h1 * 5 + 0x52dce729;
    k2 *= c2;
    k2 = rotl64(k2, 33);
    k2 *= c1;
    h2 ^= k2;
    h2 = rotl64(h2, 31);
    h2 += h1;
    h2 = h2 * 5 + 0x38495ab5;
  }
  // The last len mod 16 bytes: bytes 9 to 15 of the tail are folded into k2 and bytes 1 to 8 into
  // k1. For len 20 there is one 16-byte block and rest is 4, so only k1 is mixed in.
  const unsigned char* tail = bytes + nblocks * 16;
  const std::size_t rest = len & 15;
  std::uint64_t k1 = 0;
  std::uint64_t k2 = 0;
  for (std::size_t i = rest; i > 8; --i) k2 ^= std::uint64_t(tail[i - 1]) << ((i - 9) * 8);
  if (rest > 8) {
    k2 *= c2;
    k2 = rotl64(k2, 33);
    k2 *= c1;
    h2 ^= k2;
  }
  for (std::size_t i = std::min<std::size_t>(rest, 8); i > 0; --i)
    k1 ^= std::uint64_t(tail[i - 1]) << ((i - 1) * 8);
  if (rest > 0) {
    k1 *= c1;
    k1 = rotl64(k1, 31);
    k1 *= c2;
    h1 ^= k1;
  }
  h1 ^= len;
  h2 ^= len;
  h1 += h2;
  h2 += h1;
  h1 = fmix64(h1);
  h2 = fmix64(h2);
  h1 += h2;
  h2 += h1;
  return {h1, h2};
}

// Appends the low `bytes` bytes of v, least significant first; for v 0x0102 and bytes 4 it appends
// 02 01 00 00.
void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::int32_t virtual_nodes(const WorkerInfo& w) {
  // A negative count is no number of points: such a Worker is treated as one that did not say.
  if (!w.has_virtual_node_num() || w.virtual_node_num() < 0) return kDefaultVirtualNodes;
  return w.virtual_node_num();
}

// The first ring entry at or after `h`, wrapping to the first entry. The ring is not empty.
const RingEntry& ring_lookup(const HashRing& ring, std::int64_t h) {
  // lower_bound needs the ring sorted by point, which build_ring guarantees. With points 10 and
  // 50, h 30 lands on 50 and h 60 wraps to the entry at 10.
  auto it = std::lower_bound(ring.begin(), ring.end(), h,
                             [](const RingEntry& e, std::int64_t v) { return e.point < v; });
  return it == ring.end() ? ring.front() : *it;
}

// One pass of the ring walk; `failed` null: no cooldown test.
void walk_ring(const WorkerList& workers, const HashRing& ring, std::int64_t block_id, std::size_t count,
               const FailedWorkerSet* failed, WorkerList& chosen) {
  // An empty ring chooses nothing. select_on_ring then reports that no Worker is suitable.
  if (ring.empty()) return;
  const std::size_t n = workers.size();
  std::vector<bool> chosen_pos(n, false);
  std::vector<bool> hit_pos(n, false);
  std::vector<std::size_t> stray_hits;  // positions outside the list (a ring of a newer list)
  // Counts distinct positions hit so far, strays included. Once it reaches the list size, more
  // probes cannot reach an unseen Worker and the walk stops early.
  std::size_t hits = 0;
  std::vector<std::string_view> hosts;
  for (int j = 0; j < kMaxRingProbes; ++j) {
    // Probe j hashes (block_id, j), so the same block always visits Workers in the same order on
    // the same ring.
    const std::size_t p = ring_lookup(ring, ring_hash(block_id, static_cast<std::uint32_t>(j))).position;
    if (p < n) {
      if (!hit_pos[p]) hit_pos[p] = true, ++hits;
    } else if (std::find(stray_hits.begin(), stray_hits.end(), p) == stray_hits.end()) {
      stray_hits.push_back(p);
      ++hits;
    }
    if (p < n && !chosen_pos[p] && workers[p].has_address()) {
      const WorkerInfo& w = workers[p];
      const auto& addr = w.address();
      const std::string_view host = addr.has_host() ? std::string_view(addr.host()) : std::string_view();
      bool skip = failed != nullptr && failed->is_cooling_down(worker_key(addr));
      // Two Workers on one non-empty host are never both chosen. Workers with an empty host are
      // not compared by host.
      if (!skip && !host.empty()) skip = std::find(hosts.begin(), hosts.end(), host) != hosts.end();
      if (!skip) {
        chosen.push_back(w);
        chosen_pos[p] = true;
        if (!host.empty()) hosts.push_back(host);
      }
    }
    // Also ends when every position has been hit, even if fewer than count Workers were chosen. In
    // that case the caller gets a shorter list rather than an error.
    if (chosen.size() >= count || hits >= n) break;
  }
}

Result<WorkerList> select_on_ring(const WorkerList& workers, const HashRing& ring, std::int64_t block_id,
                                  std::size_t count, FailedWorkerSet* failed) {
  if (count == 0) return std::unexpected(SdkError::invalid_argument("count must be greater than 0"));
  if (workers.empty()) return std::unexpected(SdkError::no_worker_available("no workers registered"));
  // Drops expired marks first, so they neither fill the set nor count as cooling down.
  if (failed) failed->purge_expired();
  WorkerList chosen;
  walk_ring(workers, ring, block_id, count, failed, chosen);
  // Every candidate cooling down: a Worker that failed recently still beats none at all.
  if (chosen.empty() && failed) walk_ring(workers, ring, block_id, count, nullptr, chosen);
  if (chosen.empty()) {
    return std::unexpected(
        SdkError::no_worker_available(fmt::format("no suitable worker for block_id={}", block_id)));
  }
  return chosen;
}

// The read choice. `load` gives the (list, ring) to use, called once for the location pass and
// again for the ring fallback, so that the router's form sees its current values each time.
template <typename Load>
Result<WorkerInfo> select_for_read(Load load, std::int64_t block_id, const BlockLocations& locations,
                                   std::int32_t replication_number, std::int32_t read_retry_count,
                                   FailedWorkerSet* failed) {
  // The number of location matches the loop accepts: replication 3 with retry count 2 gives 3, and
  // values of 0 or less give 1. Only the first match is returned; the rest only bound how far the
  // loop reads.
  const std::size_t count = static_cast<std::size_t>(std::max({replication_number, read_retry_count, 1}));
  auto [workers, ring] = load();
  if (workers->empty()) return std::unexpected(SdkError::no_worker_available("no workers registered"));
  if (failed) failed->purge_expired();

  std::vector<std::int64_t> seen;
  std::optional<WorkerInfo> first;
  std::size_t chosen = 0;
  for (const BlockLocation& loc : locations) {
    if (chosen >= count) break;
    if (!loc.has_worker_id()) continue;
    const std::int64_t id = loc.worker_id();
    // Recorded before matching: a repeated id is considered once even when it was rejected.
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    seen.push_back(id);
    auto it = std::find_if(workers->begin(), workers->end(),
                           [id](const WorkerInfo& w) { return w.has_id() && w.id() == id; });
    // A location naming a Worker that is not in the list, or that has no address, is skipped; the
    // next location is tried instead.
    if (it == workers->end() || !it->has_address()) continue;
    if (failed && failed->is_cooling_down(worker_key(it->address()))) continue;
    if (!first) first = *it;
    ++chosen;
  }
  if (first) {
    ZMX_DEBUG(kTarget, "select_workers_for_read: using BlockInfo.locations", {"block_id", block_id},
              {"count", chosen});
    return std::move(*first);
  }
  ZMX_DEBUG(kTarget, "select_workers_for_read: locations empty/unmatched, falling back to hash",
            {"block_id", block_id}, {"locations", locations.size()});
  // Loads again so that a router's read sees a list or ring swapped in while the locations were
  // scanned.
  std::tie(workers, ring) = load();
  auto picked = select_on_ring(*workers, *ring, block_id, count, failed);
  if (!picked) return std::unexpected(std::move(picked.error()));
  return std::move(picked->front());
}

// "localhost", "127.0.0.1", "::1", then this machine's host name and its first label when the
// name can be read and is UTF-8.
std::vector<std::string> local_names() {
  std::vector<std::string> names{"localhost", "127.0.0.1", "::1"};
  char buf[HOST_NAME_MAX + 1] = {};
  // The buffer is zero-filled and one byte shorter is passed, so the name always ends in a zero
  // byte even if gethostname truncates it.
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return names;
  std::string host(buf);
  if (!is_valid_utf8(host)) return names;
  names.push_back(host);
  // A name without a dot yields the whole name again, so it appears twice; the lookup only tests
  // membership, so the duplicate does no harm.
  names.push_back(host.substr(0, host.find('.')));
  return names;
}

}  // namespace

// ---- Hash ring ----

std::int64_t ring_hash(std::int64_t key, std::uint32_t index) {
  // The key is written as 8 little-endian bytes, then the index as 4, and hashed with seed 0. The
  // first 64-bit half, read as signed, is the point; RingEntry points and lookups are compared in
  // this signed order.
  unsigned char buf[12];
  const auto k = static_cast<std::uint64_t>(key);
  for (int i = 0; i < 8; ++i) buf[i] = static_cast<unsigned char>(k >> (8 * i));
  for (int i = 0; i < 4; ++i) buf[8 + i] = static_cast<unsigned char>(index >> (8 * i));
  return static_cast<std::int64_t>(murmur3_x64_128(buf, sizeof(buf), 0).h1);
}

HashRing build_ring(const WorkerList& workers) {
  std::size_t total = 0;
  // Used only to reserve space; equal points are merged below, so the final ring may be smaller.
  for (const auto& w : workers) total += static_cast<std::size_t>(virtual_nodes(w));
  HashRing ring;
  ring.reserve(total);
  for (std::size_t p = 0; p < workers.size(); ++p) {
    const WorkerInfo& w = workers[p];
    // A Worker without an id is keyed by its list position, so its points move if the list order
    // changes.
    const std::int64_t key = w.has_id() ? w.id() : static_cast<std::int64_t>(p);
    const std::int32_t n = virtual_nodes(w);
    for (std::int32_t r = 0; r < n; ++r) ring.push_back({ring_hash(key, static_cast<std::uint32_t>(r)), p});
  }
  // Among equal points the entry of the latest Worker, sorted last, owns the point.
  std::sort(ring.begin(), ring.end(), [](const RingEntry& a, const RingEntry& b) {
    return a.point != b.point ? a.point < b.point : a.position < b.position;
  });
  std::size_t out = 0;
  for (std::size_t i = 0; i < ring.size(); ++i) {
    // Keeps only the last of a run of equal points. For equal points from positions 0 and 2,
    // sorted as (p,0),(p,2), the entry for position 2 survives.
    if (i + 1 < ring.size() && ring[i + 1].point == ring[i].point) continue;
    ring[out++] = ring[i];
  }
  ring.resize(out);
  return ring;
}

std::uint64_t worker_list_fingerprint(const WorkerList& workers) {
  // An empty list always fingerprints to 0. update_workers does not compare fingerprints when the
  // current list is empty.
  if (workers.empty()) return 0;
  using Tuple = std::tuple<std::int64_t, std::string_view, std::int32_t, std::int32_t>;
  std::vector<Tuple> tuples;
  tuples.reserve(workers.size());
  for (const auto& w : workers) {
    std::string_view host;
    if (w.has_address() && w.address().has_host()) host = w.address().host();
    const std::int32_t port = w.has_address() && w.address().has_rpc_port() ? w.address().rpc_port() : 0;
    const std::int32_t vnodes = w.has_virtual_node_num() ? w.virtual_node_num() : kDefaultVirtualNodes;
    tuples.emplace_back(w.has_id() ? w.id() : 0, host, port, vnodes);
  }
  // Sorting the tuples makes the fingerprint independent of the order in which the Master lists
  // Workers.
  std::sort(tuples.begin(), tuples.end());
  std::string bytes;
  for (const auto& [id, host, port, vnodes] : tuples) {
    put_le(bytes, static_cast<std::uint64_t>(id), 8);
    put_le(bytes, static_cast<std::uint32_t>(port), 4);
    put_le(bytes, static_cast<std::uint32_t>(vnodes), 4);
    // Putting the host length before the host keeps different id, host and port splits from
    // producing the same bytes.
    put_le(bytes, host.size(), 8);
    bytes.append(host);
  }
  return murmur3_x64_128(bytes.data(), bytes.size(), 0).h1;
}

// ---- Failed-worker set ----

std::string worker_key(const WorkerNetAddress& address) {
  // A missing host becomes "unknown" and a missing port 0, so such Workers all share one key, and
  // a cooldown on one covers all of them.
  std::string key = address.has_host() ? address.host() : std::string("unknown");
  key += ':';
  key += std::to_string(address.has_rpc_port() ? address.rpc_port() : 0);
  return key;
}

struct FailedWorkerSet::Marks {
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, rt::TimePoint> entries;
  };
  Marks() : seed(std::random_device{}()) {}
  Shard& shard(std::string_view key) {
    // The mask picks a shard only because the shard count, 2, is a power of two. A different count
    // needs a different reduction.
    return shards[murmur3_x64_128(key.data(), key.size(), seed).h1 & (shards.size() - 1)];
  }
  const std::uint64_t seed;  // spreads keys over the shards differently in every set
  std::array<Shard, 2> shards;
};

FailedWorkerSet::FailedWorkerSet(rt::Duration cooldown, std::shared_ptr<rt::Clock> clock)
    : cooldown_(cooldown), clock_(std::move(clock)) {}

FailedWorkerSet::FailedWorkerSet(FailedWorkerSet&& other) noexcept
    : cooldown_(other.cooldown_),
      clock_(other.clock_),
      marks_(other.marks_.exchange(nullptr)),
      count_(other.count_.exchange(0)) {}

FailedWorkerSet& FailedWorkerSet::operator=(FailedWorkerSet&& other) noexcept {
  if (this != &other) {
    // Frees this set's own marks and takes the other's; the other is left with none and a count of
    // 0, so its destructor frees nothing twice.
    delete marks_.exchange(other.marks_.exchange(nullptr));
    count_.store(other.count_.exchange(0));
    cooldown_ = other.cooldown_;
    clock_ = other.clock_;
  }
  return *this;
}

FailedWorkerSet::~FailedWorkerSet() { delete marks_.load(); }

FailedWorkerSet::Marks& FailedWorkerSet::marks_or_create() {
  Marks* marks = marks_.load(std::memory_order_acquire);
  if (marks) return *marks;
  auto fresh = std::make_unique<Marks>();
  // If two tasks race, the loser's fresh Marks is freed by its unique_ptr and it uses the
  // winner's.
  if (marks_.compare_exchange_strong(marks, fresh.get(), std::memory_order_acq_rel)) return *fresh.release();
  return *marks;  // another task created it first
}

bool FailedWorkerSet::expired(rt::TimePoint marked, rt::TimePoint now) const {
  // A clock that reads earlier than the mark counts as zero elapsed, so the mark stays active. A
  // cooldown of zero expires every mark at once.
  const rt::Duration elapsed = now > marked ? now - marked : rt::Duration::zero();
  return elapsed >= cooldown_;
}

void FailedWorkerSet::mark_failed(const WorkerNetAddress& address) {
  std::string key = worker_key(address);
  Marks::Shard& shard = marks_or_create().shard(key);
  const rt::TimePoint now = clock_->now();
  std::unique_lock lock(shard.mu);
  // Marking again only moves the time forward. count_ grows only for a new key, so it tracks the
  // number of entries.
  auto [it, inserted] = shard.entries.insert_or_assign(std::move(key), now);
  if (inserted) count_.fetch_add(1, std::memory_order_acq_rel);
}

bool FailedWorkerSet::is_cooling_down(std::string_view key) const {
  Marks* marks = marks_.load(std::memory_order_acquire);
  if (!marks) return false;
  const Marks::Shard& shard = marks->shard(key);
  std::shared_lock lock(shard.mu);
  auto it = shard.entries.find(std::string(key));
  if (it == shard.entries.end()) return false;
  return !expired(it->second, clock_->now());
}

void FailedWorkerSet::purge_expired() {
  // count_ lets the common case, no marks at all, return without taking any lock.
  if (count_.load(std::memory_order_acquire) == 0) return;
  Marks* marks = marks_.load(std::memory_order_acquire);
  if (!marks) return;
  const rt::TimePoint now = clock_->now();
  std::size_t removed = 0;
  for (auto& shard : marks->shards) {
    std::unique_lock lock(shard.mu);
    removed += std::erase_if(shard.entries, [&](const auto& e) { return expired(e.second, now); });
  }
  if (removed) count_.fetch_sub(removed, std::memory_order_acq_rel);
}

void FailedWorkerSet::clear() {
  if (Marks* marks = marks_.load(std::memory_order_acquire)) {
    for (auto& shard : marks->shards) {
      std::unique_lock lock(shard.mu);
      shard.entries.clear();
    }
  }
  count_.store(0, std::memory_order_release);
}

WorkerList FailedWorkerSet::skip_failed(const WorkerList& workers) const {
  WorkerList out;
  for (const auto& w : workers) {
    // Workers without an address are dropped as well as those cooling down.
    if (w.has_address() && !is_cooling_down(worker_key(w.address()))) out.push_back(w);
  }
  return out;
}

// ---- Snapshot ----

WorkerSnapshot::WorkerSnapshot(std::optional<std::int64_t> local_worker_id, rt::Duration cooldown,
                               std::shared_ptr<const WorkerList> workers,
                               std::shared_ptr<const HashRing> ring, std::shared_ptr<rt::Clock> clock)
    : local_worker_id_(local_worker_id),
      cooldown_(cooldown),
      workers_(std::move(workers)),
      ring_(std::move(ring)),
      failed_(cooldown, std::move(clock)) {}

Result<WorkerList> WorkerSnapshot::select_workers(std::int64_t block_id, std::size_t count) {
  return select_on_ring(*workers_, *ring_, block_id, count, &failed_);
}

Result<WorkerInfo> WorkerSnapshot::select_workers_for_read(std::int64_t block_id,
                                                           const BlockLocations& locations,
                                                           std::int32_t replication_number,
                                                           std::int32_t read_retry_count) {
  // A snapshot's list and ring never change, so loading twice gives the same pair.
  auto load = [this] { return std::pair(workers_, ring_); };
  return select_for_read(load, block_id, locations, replication_number, read_retry_count, &failed_);
}

Result<WorkerInfo> WorkerSnapshot::select_random_worker() {
  if (workers_->empty()) return std::unexpected(SdkError::no_worker_available("no workers registered"));
  failed_.purge_expired();
  WorkerList candidates = failed_.skip_failed(*workers_);
  // When every Worker is cooling down, it picks from the whole list instead. from is never empty
  // because the list was checked above.
  const WorkerList& from = candidates.empty() ? *workers_ : candidates;
  // One generator per thread, seeded once, so concurrent picks need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, from.size() - 1);
  return from[pick(rng)];
}

// ---- Router ----

std::shared_ptr<WorkerRouter> WorkerRouter::create(std::shared_ptr<rt::Clock> clock) {
  // Built only through shared_ptr, because update_workers and refresh hold shared_from_this across
  // their suspensions.
  return std::shared_ptr<WorkerRouter>(new WorkerRouter(std::move(clock)));
}

WorkerRouter::WorkerRouter(std::shared_ptr<rt::Clock> clock)
    : clock_(std::move(clock)),
      last_refresh_(clock_->now()),
      workers_(std::make_shared<const WorkerList>()),
      local_worker_(std::make_shared<const LocalWorker>()),
      ring_(std::make_shared<const HashRing>()) {}

void WorkerRouter::touch_last_refresh() {
  const rt::TimePoint now = clock_->now();
  std::lock_guard lock(last_refresh_mu_);
  last_refresh_ = now;
}

rt::TimePoint WorkerRouter::last_refresh() const {
  std::lock_guard lock(last_refresh_mu_);
  return last_refresh_;
}

bool WorkerRouter::needs_refresh() const {
  const rt::TimePoint last = last_refresh();
  const rt::TimePoint now = clock_->now();
  // A clock read earlier than the last refresh counts as zero elapsed, so no refresh is requested.
  const rt::Duration elapsed = now > last ? now - last : rt::Duration::zero();
  return elapsed >= kWorkerRefreshInterval;
}

std::size_t WorkerRouter::worker_count() const { return workers()->size(); }

rt::Task<void> WorkerRouter::update_workers(WorkerList workers) {
  auto self = shared_from_this();
  auto current = this->workers();
  // An unchanged list only resets the refresh timer, and the ring is not rebuilt. An empty current
  // list is always replaced.
  if (!current->empty() && worker_list_fingerprint(workers) == worker_list_fingerprint(*current)) {
    touch_last_refresh();
    co_return;
  }
  auto list = std::make_shared<const WorkerList>(std::move(workers));
  // 5000 points per Worker by default: tens of milliseconds of hashing and sorting for a large
  // cluster, kept off the runtime's worker threads.
  auto build = [list] { return std::make_shared<const HashRing>(build_ring(*list)); };
  std::shared_ptr<const HashRing> ring = co_await rt::spawn_blocking(std::move(build));
  // The list is published before its ring, so there is a moment when a reader can load the new
  // list with the old ring; walk_ring tolerates ring positions beyond the list.
  workers_.store(list, std::memory_order_release);
  ring_.store(std::move(ring), std::memory_order_release);
  touch_last_refresh();

  LocalWorker local{LocalWorker::State::none};
  if (!list->empty()) {
    auto detect = [list] { return detect_local_worker(*list); };
    local = co_await rt::spawn_blocking(std::move(detect));
  }
  // Published only while the list it belongs to is still the current one; the lock orders this
  // check against the same check of a concurrent update.
  std::lock_guard lock(local_worker_mu_);
  if (workers_.load(std::memory_order_acquire) == list) {
    local_worker_.store(std::make_shared<const LocalWorker>(local), std::memory_order_release);
  }
}

rt::Task<void> WorkerRouter::refresh(
    std::shared_ptr<client::worker_manager::WorkerManagerClient> worker_manager) {
  auto self = shared_from_this();
  auto list = co_await worker_manager->get_worker_info_list();
  if (!list) {
    ZMX_WARN(kTarget, fmt::format("worker list refresh failed, keeping stale list: {}", list.error()));
    // Touched even on failure, so the next attempt waits a full interval and does not retry at
    // once.
    touch_last_refresh();
    co_return;
  }
  ZMX_DEBUG(kTarget, "worker list refreshed", {"count", list->size()});
  co_await update_workers(std::move(*list));
}

WorkerSnapshot WorkerRouter::snapshot() const {
  // Each snapshot starts with an empty failed set, so cooldowns marked through one snapshot never
  // affect another.
  const LocalWorker local = local_worker();
  auto workers = this->workers();
  auto ring = this->ring();
  std::optional<std::int64_t> local_id;
  if (local.state == LocalWorker::State::found) local_id = local.id;
  return WorkerSnapshot(local_id, kWorkerCooldown, std::move(workers), std::move(ring), clock_);
}

Result<WorkerInfo> WorkerRouter::select_workers_for_read(std::int64_t block_id,
                                                         const BlockLocations& locations,
                                                         std::int32_t replication_number,
                                                         std::int32_t read_retry_count) const {
  // nullptr: a router's read applies no cooldown, since the router keeps no failed set.
  auto load = [this] { return std::pair(workers(), ring()); };
  return select_for_read(load, block_id, locations, replication_number, read_retry_count, nullptr);
}

LocalWorker detect_local_worker(const WorkerList& workers) {
  const std::vector<std::string> names = local_names();
  for (const auto& w : workers) {
    // Records without a non-empty host can't be matched to this machine and are passed over.
    if (!w.has_address() || !w.address().has_host() || w.address().host().empty()) continue;
    const std::string& host = w.address().host();
    const bool local =
        std::find(names.begin(), names.end(), host) != names.end() || client::worker::is_local_host(host);
    if (!local) continue;
    const std::int64_t id = w.has_id() ? w.id() : 0;
    ZMX_DEBUG(kTarget, "detected local worker", {"host", host}, {"worker_id", id});
    // The first local Worker settles the result. If its id is 0 or less, the answer is none, and
    // later local Workers are not considered.
    if (id > 0) return {LocalWorker::State::found, id};
    return {LocalWorker::State::none};
  }
  return {LocalWorker::State::none};
}

}  // namespace zembrix_sdk::block
