#pragma once

// Worker choice: the context's `WorkerRouter` (the published Worker list, its consistent-hash
// ring and the local Worker), the `WorkerSnapshot` that one reader, input stream, writer or
// status call takes at its start, and the `FailedWorkerSet` in which that one piece of work
// remembers the Workers that failed it.
//
// Three ways of choosing: from a block's known locations with the ring as fallback (reads), by
// walking the ring from a hash of the block id (replicas of a written block, CheckBlocks
// grouping), and uniformly at random (the UFS stream of a write). No choice prefers the local
// Worker.

#include <google/protobuf/repeated_ptr_field.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/worker_manager.h"
#include "com/vantel/lum/zembrix/grpc/block.pb.h"
#include "error.h"
#include "rt/runtime.h"
#include "rt/time.h"

namespace zembrix_sdk::block {

namespace block_pb = ::com::vantel::lum::zembrix::grpc::block;
using WorkerInfo = block_pb::WorkerInfo;
using WorkerNetAddress = block_pb::WorkerNetAddress;
using BlockLocation = block_pb::BlockLocation;
using BlockLocations = google::protobuf::RepeatedPtrField<BlockLocation>;

// How long a failed Worker is passed over by the choices of the snapshot that saw it fail.
inline constexpr rt::Duration kWorkerCooldown = std::chrono::seconds(60);
// The minimum age of the Worker list before the background refresh fetches it again.
inline constexpr rt::Duration kWorkerRefreshInterval = std::chrono::seconds(30);
// Ring points of a Worker that does not say how many it wants.
inline constexpr std::int32_t kDefaultVirtualNodes = 5000;
// Probes of one ring walk.
inline constexpr int kMaxRingProbes = 100;

// ---- Hash ring ----

// MurmurHash3 x64_128 (seed 0) of `key` (8 bytes little-endian) followed by `index` (4 bytes
// little-endian), first 64-bit half, as a signed number. Ring points hash (Worker id, virtual
// node); probes hash (block id, attempt).
std::int64_t ring_hash(std::int64_t key, std::uint32_t index);

// One point of the ring and the position, in the list the ring was built from, of its Worker.
struct RingEntry {
  std::int64_t point;
  std::size_t position;
  friend bool operator==(const RingEntry&, const RingEntry&) = default;
};
// Sorted ascending by point (signed), no point twice.
using HashRing = std::vector<RingEntry>;
using WorkerList = std::vector<WorkerInfo>;

// The ring of `workers`: `virtual_node_num` points per Worker (5000 when absent or negative,
// none when 0) keyed by its id, or by its position when it has none. A point produced by two
// Workers belongs to the later one in the list.
HashRing build_ring(const WorkerList& workers);

// A value that changes when the set of (id, host, rpc port, virtual-node count) tuples of the
// list changes, whatever the order; other fields do not enter it. 0 for an empty list. Only
// meaningful within one process.
std::uint64_t worker_list_fingerprint(const WorkerList& workers);

// ---- Failed-worker set ----

// The key under which a Worker's failure is remembered: the host ("unknown" when absent, kept
// empty when empty), ":", the rpc port (0 when absent).
std::string worker_key(const WorkerNetAddress& address);

// Workers that failed during one piece of work, each passed over for `cooldown` after its
// latest failure. Safe for concurrent use by the tasks of that work; checks never wait for other
// checks. A set that never sees a failure allocates nothing, and its checks and purges cost one
// atomic load. Moving a set is for its owner only, while no other task uses it.
class FailedWorkerSet {
 public:
  explicit FailedWorkerSet(rt::Duration cooldown = kWorkerCooldown,
                           std::shared_ptr<rt::Clock> clock = rt::system_clock());
  FailedWorkerSet(FailedWorkerSet&& other) noexcept;
  FailedWorkerSet& operator=(FailedWorkerSet&& other) noexcept;
  FailedWorkerSet(const FailedWorkerSet&) = delete;
  FailedWorkerSet& operator=(const FailedWorkerSet&) = delete;
  ~FailedWorkerSet();

  // Marks the Worker failed now; a Worker already marked starts its cooldown again.
  void mark_failed(const WorkerNetAddress& address);
  // Whether the Worker of `key` (see `worker_key`) failed less than `cooldown` ago.
  bool is_cooling_down(std::string_view key) const;
  // Forgets the marks that are `cooldown` old or older.
  void purge_expired();
  // Forgets every mark.
  void clear();
  // Copies of the Workers that have an address and are not cooling down, in list order.
  WorkerList skip_failed(const WorkerList& workers) const;

  // The number of marks held (expired ones included until purged).
  std::size_t size() const { return count_.load(std::memory_order_acquire); }
  rt::Duration cooldown() const { return cooldown_; }

 private:
  struct Marks;
  Marks& marks_or_create();
  bool expired(rt::TimePoint marked, rt::TimePoint now) const;

  rt::Duration cooldown_;
  std::shared_ptr<rt::Clock> clock_;
  std::atomic<Marks*> marks_{nullptr};  // created by the first mark, owned by the set
  std::atomic<std::size_t> count_{0};
};

// ---- Snapshot ----

// The router's list and ring of one moment, with a failed-worker set of its own, owned by the one
// reader, input stream, writer or status call that took it. A refresh of the router changes
// nothing here, and failures marked here are seen by no other snapshot. Selections may run while
// other tasks of the owner mark failures; the snapshot itself is not shared between owners.
class WorkerSnapshot {
 public:
  WorkerSnapshot(std::optional<std::int64_t> local_worker_id, rt::Duration cooldown,
                 std::shared_ptr<const WorkerList> workers, std::shared_ptr<const HashRing> ring,
                 std::shared_ptr<rt::Clock> clock = rt::system_clock());

  // Up to `count` Workers on distinct hosts, walking the ring from the block id's hash (at most
  // 100 probes), passing over Workers cooling down unless that leaves none. Fewer than `count`
  // is not an error. Errors: `InvalidArgument` "count must be greater than 0";
  // `NoWorkerAvailable` "no workers registered" (empty list) or "no suitable worker for
  // block_id={}" (nothing chosen).
  Result<WorkerList> select_workers(std::int64_t block_id, std::size_t count);

  // The Worker to read a block from: the first known Worker of `locations` that is not cooling
  // down or, when none is, the first of the ring walk. `replication_number` and
  // `read_retry_count` bound how far the choice looks, never which Worker comes first.
  Result<WorkerInfo> select_workers_for_read(std::int64_t block_id, const BlockLocations& locations,
                                             std::int32_t replication_number, std::int32_t read_retry_count);

  // A Worker drawn uniformly from those with an address that are not cooling down (from the
  // whole list when there are none). Error: `NoWorkerAvailable` "no workers registered".
  Result<WorkerInfo> select_random_worker();

  const std::optional<std::int64_t>& local_worker_id() const { return local_worker_id_; }
  rt::Duration cooldown() const { return cooldown_; }
  const WorkerList& workers() const { return *workers_; }
  const HashRing& ring() const { return *ring_; }
  FailedWorkerSet& failed() { return failed_; }
  const FailedWorkerSet& failed() const { return failed_; }

 private:
  std::optional<std::int64_t> local_worker_id_;
  rt::Duration cooldown_;
  std::shared_ptr<const WorkerList> workers_;
  std::shared_ptr<const HashRing> ring_;
  FailedWorkerSet failed_;
};

// ---- Router ----

// What local-Worker detection found.
struct LocalWorker {
  enum class State { not_detected, none, found };
  State state = State::not_detected;
  std::int64_t id = 0;  // when found: above 0
  friend bool operator==(const LocalWorker&, const LocalWorker&) = default;
};

// The context's view of the Workers. Readers load the published list, ring and local Worker
// without a lock; `update_workers` replaces them by atomic pointer swaps (list, then ring, then
// the local Worker once detected), so a reader may briefly see the new list with the previous
// ring: walks skip ring positions outside their list. The only lock guards the last-refresh
// instant and is held just to read or write it.
class WorkerRouter : public std::enable_shared_from_this<WorkerRouter> {
 public:
  // An empty router: no Workers, local Worker not yet detected, last refresh now.
  static std::shared_ptr<WorkerRouter> create(std::shared_ptr<rt::Clock> clock = rt::system_clock());

  // Publishes `workers` (in the Master's order) and its ring, unless the list has the same
  // fingerprint as the current non-empty one; either way the last refresh becomes now. The ring
  // is built on the runtime's blocking pool. Once the list is published, the local Worker is
  // detected there too (host names may be resolved) and published, unless a later update has
  // published another list meanwhile. Never fails. The task holds the router. Cancelled while the
  // ring is built, it publishes nothing; cancelled during detection, it leaves the new list and
  // ring published with the previous local Worker.
  rt::Task<void> update_workers(WorkerList workers);

  // Fetches the list through `worker_manager` and applies it, an empty one included. A failed
  // fetch is logged, keeps the published values and still counts as a refresh.
  rt::Task<void> refresh(std::shared_ptr<client::worker_manager::WorkerManagerClient> worker_manager);

  // Whether the last refresh is at least the refresh interval old.
  bool needs_refresh() const;
  rt::TimePoint last_refresh() const;
  std::size_t worker_count() const;

  // The current list and ring with a fresh failed-worker set.
  WorkerSnapshot snapshot() const;

  // As `WorkerSnapshot::select_workers_for_read` on the current list and ring, without any
  // cooldown: the router keeps no failure marks.
  Result<WorkerInfo> select_workers_for_read(std::int64_t block_id, const BlockLocations& locations,
                                             std::int32_t replication_number,
                                             std::int32_t read_retry_count) const;

  std::shared_ptr<const WorkerList> workers() const { return workers_.load(std::memory_order_acquire); }
  std::shared_ptr<const HashRing> ring() const { return ring_.load(std::memory_order_acquire); }
  LocalWorker local_worker() const { return *local_worker_.load(std::memory_order_acquire); }
  rt::Duration cooldown() const { return kWorkerCooldown; }
  rt::Duration refresh_interval() const { return kWorkerRefreshInterval; }
  const std::shared_ptr<rt::Clock>& clock() const { return clock_; }

 private:
  explicit WorkerRouter(std::shared_ptr<rt::Clock> clock);
  void touch_last_refresh();

  std::shared_ptr<rt::Clock> clock_;
  mutable std::mutex last_refresh_mu_;
  rt::TimePoint last_refresh_;
  std::atomic<std::shared_ptr<const WorkerList>> workers_;
  std::mutex local_worker_mu_;  // orders the publication of detections, see `update_workers`
  std::atomic<std::shared_ptr<const LocalWorker>> local_worker_;
  std::atomic<std::shared_ptr<const HashRing>> ring_;
};

// The local Worker of `workers`: the first whose host is "localhost", "127.0.0.1", "::1", this
// machine's host name or its first label, or else an address of this machine (`is_local_host`,
// which may block on name resolution). `none` when there is none or its id is not above 0.
LocalWorker detect_local_worker(const WorkerList& workers);

}  // namespace zembrix_sdk::block
