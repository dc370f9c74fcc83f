// The hash ring (reference hash values, ring layout, walks), the failed-worker set with its
// cooldown on a manual clock, the three kinds of choice on a snapshot and on the router, and the
// router's publication, refresh and local-Worker detection.

#include "block/router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <future>
#include <set>
#include <thread>

#include "cluster/fake_master.h"
#include "logging/logging.h"
#include "rt/runtime.h"

namespace zembrix_sdk::block {
namespace {

using namespace std::chrono_literals;

// Passing this leaves `virtual_node_num` unset, so `build_ring` and the fingerprint fall back to
// `kDefaultVirtualNodes` (5000 points per Worker).
constexpr std::optional<std::int32_t> kNoVnodes = std::nullopt;

// An absent id or host stays unset rather than empty, so the tests can tell absent from empty. The
// port is always set. `vnodes` defaults to 1 so small rings have exactly one point per Worker.
WorkerInfo worker(std::optional<std::int64_t> id, std::optional<std::string> host, std::int32_t port,
                  std::optional<std::int32_t> vnodes = 1) {
  WorkerInfo w;
  if (id) w.set_id(*id);
  if (host) w.mutable_address()->set_host(*host);
  w.mutable_address()->set_rpc_port(port);
  if (vnodes) w.set_virtual_node_num(*vnodes);
  return w;
}

// Three Workers with ids 1, 2, 3 on distinct hosts, one ring point each.
WorkerList three_workers(std::optional<std::int32_t> vnodes = 1) {
  // With one point each, the Worker at position i owns only `ring_hash(i + 1, 0)`, which keeps the
  // expected walks traceable by hand.
  return {worker(1, "h1", 1001, vnodes), worker(2, "h2", 1002, vnodes), worker(3, "h3", 1003, vnodes)};
}

// Keeps the order of the input so expectations check the order of choice as well as the set of
// ids.
std::vector<std::int64_t> ids(const WorkerList& workers) {
  std::vector<std::int64_t> out;
  for (const auto& w : workers) out.push_back(w.id());
  return out;
}

// List and ring are built from the same list, so every ring position is valid. There is no local
// Worker and the default 60 s cooldown. A manual clock can be passed to drive the cooldown.
WorkerSnapshot snapshot_of(WorkerList workers, std::shared_ptr<rt::Clock> clock = rt::system_clock()) {
  auto list = std::make_shared<const WorkerList>(std::move(workers));
  auto ring = std::make_shared<const HashRing>(build_ring(*list));
  return WorkerSnapshot(std::nullopt, kWorkerCooldown, list, ring, std::move(clock));
}

// `std::nullopt` adds a location without `worker_id`, which read choice must pass over.
BlockLocations locations_of(std::initializer_list<std::optional<std::int64_t>> worker_ids) {
  BlockLocations out;
  for (const auto& id : worker_ids) {
    auto* loc = out.Add();
    if (id) loc->set_worker_id(*id);
  }
  return out;
}

// ---- Ring ----

TEST(RingHash, MatchesTheReferenceValues) {
  // Each row pairs a (key, index) input with the expected signed first half of the hash. Other
  // tests rely on these values to place probes on the ring.
  struct Case {
    std::int64_t key;
    std::uint32_t index;
    std::int64_t hash;
  };
  const Case cases[] = {
      {1, 0, 8673688779682957586}, {1, 1, -6161268328725195861},  {2, 0, 7511401100199806275},
      {3, 0, -882572466244817088}, {100, 0, 3946091307513883921}, {100, 1, -8854681018154386345},
      {7, 1, 9145708994455938867},
  };
  // The key/index pair is streamed so a failing row identifies itself.
  for (const auto& c : cases) EXPECT_EQ(ring_hash(c.key, c.index), c.hash) << c.key << "/" << c.index;
}

TEST(HashRing, ThreeWorkersWithOnePointEach) {
  // From the reference rows, ids 3, 2 and 1 hash (at index 0) to the negative, middle and largest
  // values. Sorted ascending (signed), the positions come out 2, 1, 0.
  const HashRing expected{{-882572466244817088, 2}, {7511401100199806275, 1}, {8673688779682957586, 0}};
  EXPECT_EQ(build_ring(three_workers()), expected);

  // 3 Workers × 5000 default points = 15000 entries. The strict `<` below also proves that no
  // point appears twice.
  HashRing full = build_ring(three_workers(kNoVnodes));
  ASSERT_EQ(full.size(), 15000u);
  std::size_t per_worker[3] = {};
  for (std::size_t i = 0; i < full.size(); ++i) {
    ++per_worker[full[i].position];
    if (i > 0) {
      EXPECT_LT(full[i - 1].point, full[i].point);
    }
  }
  EXPECT_EQ(per_worker[0], 5000u);
  EXPECT_EQ(per_worker[1], 5000u);
  EXPECT_EQ(per_worker[2], 5000u);
}

TEST(HashRing, PointOwnershipFollowsIdsAndListOrder) {
  // Two Workers with the same id: the later one owns every common point.
  HashRing same_id = build_ring({worker(5, "a", 1, 10), worker(5, "b", 2, 10)});
  ASSERT_EQ(same_id.size(), 10u);
  for (const auto& e : same_id) EXPECT_EQ(e.position, 1u);

  // A Worker without id at position 3 takes the points of id 3; one with 0 virtual nodes has none.
  HashRing no_id = build_ring(
      {worker(10, "a", 1, 0), worker(11, "b", 2, 0), worker(12, "c", 3, 0), worker(std::nullopt, "d", 4, 2)});
  // The first three Workers have 0 points. The id-less Worker at position 3 is keyed by 3, giving
  // `ring_hash(3, 0)` (the reference value) and `ring_hash(3, 1)`.
  const HashRing expected{{-882572466244817088, 3}, {ring_hash(3, 1), 3}};
  // The relative order of the two points is not written down, so the expectation is sorted the way
  // the ring is.
  HashRing sorted_expected = expected;
  std::sort(sorted_expected.begin(), sorted_expected.end(),
            [](const RingEntry& a, const RingEntry& b) { return a.point < b.point; });
  EXPECT_EQ(no_id, sorted_expected);

  // A negative count is taken as no count at all.
  EXPECT_EQ(build_ring({worker(1, "a", 1, -4)}).size(), 5000u);
  // An empty list yields an empty ring, not an error.
  EXPECT_TRUE(build_ring({}).empty());
}

// Reversal only reorders the tuples. Capacity and state lie outside (id, host, rpc port,
// virtual-node count), so neither changes the value.
TEST(Fingerprint, IgnoresOrderAndFieldsOutsideTheRing) {
  WorkerList list = three_workers();
  WorkerList reversed(list.rbegin(), list.rend());
  EXPECT_EQ(worker_list_fingerprint(list), worker_list_fingerprint(reversed));
  WorkerList capacity = list;
  capacity[1].set_capacity_bytes(1 << 20);
  capacity[1].set_state(3);
  EXPECT_EQ(worker_list_fingerprint(list), worker_list_fingerprint(capacity));
  EXPECT_EQ(worker_list_fingerprint({}), 0u);

  // Each of the four fields counts, and an absent count is the default count.
  const std::uint64_t base = worker_list_fingerprint(list);
  // Copies the base list, edits only its first Worker and fingerprints the copy, isolating one
  // field per check.
  auto changed = [&](auto edit) {
    WorkerList l = list;
    edit(l[0]);
    return worker_list_fingerprint(l);
  };
  EXPECT_NE(base, changed([](WorkerInfo& w) { w.set_id(9); }));
  EXPECT_NE(base, changed([](WorkerInfo& w) { w.mutable_address()->set_host("h9"); }));
  EXPECT_NE(base, changed([](WorkerInfo& w) { w.mutable_address()->set_rpc_port(9); }));
  EXPECT_NE(base, changed([](WorkerInfo& w) { w.set_virtual_node_num(2); }));
  // An unset count and an explicit 5000 build the same ring, so they must fingerprint alike.
  EXPECT_EQ(worker_list_fingerprint({worker(1, "a", 1, kNoVnodes)}),
            worker_list_fingerprint({worker(1, "a", 1, kDefaultVirtualNodes)}));
  // Host bytes cannot run into the next tuple.
  EXPECT_NE(worker_list_fingerprint({worker(1, "ab", 1), worker(1, "c", 1)}),
            worker_list_fingerprint({worker(1, "a", 1), worker(1, "bc", 1)}));
}

// ---- Ring walk ----

TEST(SelectWorkers, Examples) {
  // `expected` lists ids in the order chosen, so each case pins the walk order as well as
  // membership.
  struct Case {
    const char* name;
    WorkerList workers;
    std::int64_t block_id;
    std::size_t count;
    std::vector<std::int64_t> expected;
  };
  // Block 100 traced: `ring_hash(100, 0)` lies between the points of ids 3 and 2, so the walk
  // takes the next point up, id 2. `ring_hash(100, 1)` lies below every point, so it takes entry
  // 0, id 3.
  const Case cases[] = {
      {"block 100 takes entry 1 then entry 0", three_workers(), 100, 2, {2, 3}},
      {"count 1 stops after the first choice", three_workers(), 100, 1, {2}},
      // ring_hash(7, 0) lies between the first two points; attempt 1 lies above every point.
      {"a probe above every point wraps to the first entry", three_workers(), 7, 2, {2, 3}},
      {"a host is chosen once, fewer than count is no error",
       {worker(1, "same", 1001), worker(2, "same", 1002), worker(3, "h3", 1003)},
       100,
       3,
       {2, 3}},
      {"Workers without host may all be chosen",
       {worker(1, std::nullopt, 1001), worker(2, "", 1002), worker(3, std::nullopt, 1003)},
       100,
       3,
       {2, 3, 1}},
      {"a Worker without ring points is never chosen",
       {worker(1, "h1", 1001, 0), worker(2, "h2", 1002), worker(3, "h3", 1003)},
       100,
       3,
       {2, 3}},
  };
  // Each case gets a fresh snapshot, so no failure marks carry over between cases.
  for (const auto& c : cases) {
    auto snap = snapshot_of(c.workers);
    auto got = snap.select_workers(c.block_id, c.count);
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(ids(*got), c.expected) << c.name;
  }
}

// Capacity is set on one Worker to show that choices return the full records, not just the ring
// fields.
TEST(SelectWorkers, ReturnsWholeRecordsAndStopsWhenEveryPositionWasHit) {
  WorkerList list = three_workers(kNoVnodes);
  list[0].set_capacity_bytes(77);
  auto snap = snapshot_of(list);
  // Ten requested, three distinct hosts: the walk ends once every position was hit.
  auto got = snap.select_workers(12345, 10);
  ASSERT_TRUE(got) << got.error();
  std::vector<std::int64_t> chosen = ids(*got);
  std::sort(chosen.begin(), chosen.end());
  EXPECT_EQ(chosen, (std::vector<std::int64_t>{1, 2, 3}));
  for (const auto& w : *got) {
    if (w.id() == 1) {
      EXPECT_EQ(w.capacity_bytes(), 77);
    }
  }
}

// The three error kinds are checked in order: a bad count, an empty list, and Workers that exist
// but own no ring point. The last message includes the signed block id.
TEST(SelectWorkers, Errors) {
  auto snap = snapshot_of(three_workers());
  auto zero = snap.select_workers(1, 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), SdkError::invalid_argument("count must be greater than 0"));

  auto empty = snapshot_of({});
  auto none = empty.select_workers(1, 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), SdkError::no_worker_available("no workers registered"));

  // Workers, but no ring point at all.
  auto pointless = snapshot_of({worker(1, "a", 1, 0), worker(2, "b", 2, 0)});
  // A negative block id is a valid key and appears as "-5" in the message.
  auto unsuitable = pointless.select_workers(-5, 1);
  ASSERT_FALSE(unsuitable);
  EXPECT_EQ(unsuitable.error(), SdkError::no_worker_available("no suitable worker for block_id=-5"));

  // A Worker without address is passed over.
  WorkerList addressless = three_workers();
  addressless[1].clear_address();
  auto snap2 = snapshot_of(addressless);
  auto got = snap2.select_workers(100, 2);
  ASSERT_TRUE(got) << got.error();
  // Block 100 first probes id 2, which has no address and is skipped. Later probes give id 3 and
  // then id 1 (position 0), so two Workers are still returned.
  EXPECT_EQ(ids(*got), (std::vector<std::int64_t>{3, 1}));
}

// The snapshot constructor takes list and ring separately, so a mismatch like the one a concurrent
// router update can expose can be built directly.
TEST(SelectWorkers, RingPositionsOutsideTheListAreSkipped) {
  // A ring built from a longer list than the one it is paired with (a refresh in between).
  WorkerList longer = three_workers();
  auto ring = std::make_shared<const HashRing>(build_ring(longer));
  auto shorter = std::make_shared<const WorkerList>(WorkerList{longer[0], longer[1]});
  WorkerSnapshot snap(std::nullopt, kWorkerCooldown, shorter, ring);
  // Attempt 0 hits position 1 (id 2); attempt 1 hits the stray position 2, which is skipped but
  // counts as hit, so two hits on a list of two end the walk.
  auto got = snap.select_workers(100, 2);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(ids(*got), (std::vector<std::int64_t>{2}));
}

// ---- Failed-worker set ----

TEST(WorkerKey, Forms) {
  // Absent host and port are left unset rather than set to empty or 0, to test each fallback of
  // `worker_key`.
  struct Case {
    std::optional<std::string> host;
    std::optional<std::int32_t> port;
    std::string key;
  };
  // An absent host becomes "unknown" but an empty host stays empty. An absent port prints 0, and a
  // negative port is printed as it is.
  const Case cases[] = {
      {"w1", 29999, "w1:29999"},
      {std::nullopt, 7, "unknown:7"},
      {std::nullopt, std::nullopt, "unknown:0"},
      {"", 5, ":5"},
      {"w", -3, "w:-3"},
  };
  for (const auto& c : cases) {
    WorkerNetAddress a;
    if (c.host) a.set_host(*c.host);
    if (c.port) a.set_rpc_port(*c.port);
    EXPECT_EQ(worker_key(a), c.key);
  }
}

// The manual clock only moves through `advance`, so cooldown boundaries can be hit exactly.
class FailedWorkerSetTest : public ::testing::Test {
 protected:
  static WorkerNetAddress address(std::optional<std::string> host, std::int32_t port) {
    WorkerNetAddress a;
    if (host) a.set_host(*host);
    a.set_rpc_port(port);
    return a;
  }
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  // Declared after `clock_`, so the clock exists when the set is built from it.
  FailedWorkerSet set_{kWorkerCooldown, clock_};
};

// These calls all run before any mark exists, so they must cope with the marks never having been
// created.
TEST_F(FailedWorkerSetTest, UnmarkedSetAnswersFalseAndPurgesNothing) {
  EXPECT_FALSE(set_.is_cooling_down("w1:1"));
  set_.purge_expired();
  set_.clear();
  EXPECT_EQ(set_.size(), 0u);
  EXPECT_EQ(set_.skip_failed(three_workers()).size(), 3u);
}

// Trace: marked at t=0 and again at t=40. At t=99 the mark is 59 s old and still cooling. At t=100
// it is exactly 60 s old and no longer cooling, because cooling needs strictly less than the
// cooldown.
TEST_F(FailedWorkerSetTest, CooldownRunsFromTheLatestMark) {
  set_.mark_failed(address("w1", 1));
  clock_->advance(40s);
  set_.mark_failed(address("w1", 1));
  EXPECT_EQ(set_.size(), 1u);
  clock_->advance(59s);
  EXPECT_TRUE(set_.is_cooling_down("w1:1"));
  set_.purge_expired();
  EXPECT_EQ(set_.size(), 1u);
  clock_->advance(1s);  // exactly 60 s after the second mark
  EXPECT_FALSE(set_.is_cooling_down("w1:1"));
  EXPECT_EQ(set_.size(), 1u) << "an expired mark stays until purged";
  set_.purge_expired();
  EXPECT_EQ(set_.size(), 0u);
}

// Old marks are made at t=0 and new ones at t=30. At t=60 the old ones are exactly 60 s old and
// purged, while the new ones (30 s) stay, leaving 8 of 16.
TEST_F(FailedWorkerSetTest, PurgeRemovesOnlyExpiredMarks) {
  for (int port = 0; port < 8; ++port) set_.mark_failed(address("old", port));
  clock_->advance(30s);
  for (int port = 0; port < 8; ++port) set_.mark_failed(address("new", port));
  clock_->advance(30s);
  set_.purge_expired();
  EXPECT_EQ(set_.size(), 8u);
  for (int port = 0; port < 8; ++port) {
    EXPECT_FALSE(set_.is_cooling_down("old:" + std::to_string(port)));
    EXPECT_TRUE(set_.is_cooling_down("new:" + std::to_string(port)));
  }
}

// Both host-less Workers produce the key "unknown:9", so one mark hides both. Only the Worker with
// host "h" survives until it too is marked.
TEST_F(FailedWorkerSetTest, HostlessWorkersOnOnePortShareAMark) {
  set_.mark_failed(address(std::nullopt, 9));
  EXPECT_TRUE(set_.is_cooling_down("unknown:9"));
  WorkerList list{worker(1, std::nullopt, 9), worker(2, std::nullopt, 9), worker(3, "h", 9)};
  EXPECT_EQ(ids(set_.skip_failed(list)), (std::vector<std::int64_t>{3}));
  set_.mark_failed(address("h", 9));
  // `skip_failed` has no all-cooling fallback and returns an empty list. The fallback to the whole
  // list belongs to the snapshot's choices.
  EXPECT_TRUE(set_.skip_failed(list).empty());
  set_.clear();
  EXPECT_EQ(set_.size(), 0u);
  EXPECT_FALSE(set_.is_cooling_down("unknown:9"));
  EXPECT_EQ(set_.skip_failed(list).size(), 3u);
  set_.mark_failed(address("h", 9));
  EXPECT_EQ(set_.size(), 1u) << "the map stays usable after clear";
}

// Four threads race to create the marks on their first call and then mark the same 50 keys. The
// size must count keys, 50, not 4 × 50 calls.
TEST_F(FailedWorkerSetTest, ConcurrentMarksCreateOneMapAndCountEachKeyOnce) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this] {
      for (int port = 0; port < 50; ++port) {
        set_.mark_failed(address("w", port));
        (void)set_.is_cooling_down("w:" + std::to_string(port));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(set_.size(), 50u);
}

// ---- Choices with cooldown ----

class SnapshotCooldownTest : public ::testing::Test {
 protected:
  // Each test builds its snapshots on this clock, so the cooldown expires only through `advance`.
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
};

TEST_F(SnapshotCooldownTest, RingWalkPassesOverFailedWorkersThenTakesThemBack) {
  auto snap = snapshot_of(three_workers(), clock_);
  // The unmarked walk for block 100 picks id 2 first (see `SelectWorkers.Examples`), so marking it
  // must move the choice to id 3.
  snap.failed().mark_failed(snap.workers()[1].address());  // id 2, the first choice for block 100
  auto got = snap.select_workers(100, 1);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(ids(*got), (std::vector<std::int64_t>{3}));

  // Every candidate cooling down: the second pass ignores the cooldown.
  snap.failed().mark_failed(snap.workers()[0].address());
  // With all three Workers cooling down, the first pass finds nothing. The second pass ignores the
  // cooldown and reproduces the unmarked order {2, 3}.
  snap.failed().mark_failed(snap.workers()[2].address());
  got = snap.select_workers(100, 2);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(ids(*got), (std::vector<std::int64_t>{2, 3}));

  // After the cooldown the selection purges the marks and takes the first choice again.
  clock_->advance(kWorkerCooldown);
  // The clock is now exactly one cooldown past every mark. The selection purges them first, so the
  // size drops to 0 and id 2 returns.
  got = snap.select_workers(100, 1);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(ids(*got), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(snap.failed().size(), 0u);
}

TEST_F(SnapshotCooldownTest, ReadChoiceUsesLocationsThenTheRing) {
  // The debug records show whether each read was answered from the locations or from the ring.
  logging::ScopedCapture capture("zembrix_sdk::block::router=debug");
  WorkerList list = three_workers();
  // Id 4 owns no ring points but is in the list. A location naming it can still choose it, because
  // locations are matched against the list, not the ring.
  list.push_back(worker(4, "h4", 1004, 0));  // no ring points
  auto snap = snapshot_of(list, clock_);

  struct Case {
    const char* name;
    BlockLocations locations;
    std::int64_t expected;
  };
  // The last two cases fall back to the ring walk for block 100, whose first choice is id 2.
  Case cases[] = {
      {"first known location", locations_of({4, 1}), 4},
      {"location without id and unknown id skipped", locations_of({std::nullopt, 99, 3}), 3},
      {"no locations: the ring", locations_of({}), 2},
      {"only unknown Workers: the ring", locations_of({98, 99}), 2},
  };
  for (auto& c : cases) {
    auto got = snap.select_workers_for_read(100, c.locations, 1, 3);
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(got->id(), c.expected) << c.name;
  }
  // Only the first two cases take the locations path, and the other two take the ring path, so
  // each message appears twice.
  auto used = capture.find("select_workers_for_read: using BlockInfo.locations");
  ASSERT_EQ(used.size(), 2u);
  EXPECT_EQ(used[0].field("block_id"), "100");
  EXPECT_EQ(used[0].field("count"), "2") << "count bounds the pass: both known locations";
  auto fallback = capture.find("select_workers_for_read: locations empty/unmatched, falling back to hash");
  ASSERT_EQ(fallback.size(), 2u);
  // The fourth case had two locations, 98 and 99, neither of them known.
  EXPECT_EQ(fallback[1].field("locations"), "2");

  // A cooling Worker's location is passed over; a repeated id counts once even when rejected.
  snap.failed().mark_failed(list[3].address());
  // Id 4 is cooling down, so both of its entries are passed over and id 1, the next known Worker,
  // is chosen.
  auto got = snap.select_workers_for_read(100, locations_of({4, 4, 1}), 1, 1);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->id(), 1);
  // With every location cooling down, the ring is used. Id 4 owns no point there, so the walk's
  // first choice, id 2, is returned.
  got = snap.select_workers_for_read(100, locations_of({4, 4}), 1, 1);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->id(), 2) << "falls back to the ring";

  // An empty list fails before locations are looked at, even when one is given.
  auto empty = snapshot_of({}, clock_);
  auto none = empty.select_workers_for_read(1, locations_of({1}), 1, 3);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), SdkError::no_worker_available("no workers registered"));
}

TEST_F(SnapshotCooldownTest, RandomChoiceAvoidsCoolingWorkersUnlessAllAre) {
  WorkerList list = three_workers();
  // A Worker without an address is never a candidate while any other Worker qualifies.
  list[0].clear_address();
  auto snap = snapshot_of(list, clock_);
  snap.failed().mark_failed(list[1].address());
  for (int i = 0; i < 50; ++i) {
    auto got = snap.select_random_worker();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->id(), 3) << "id 1 has no address, id 2 is cooling down";
  }
  // Now id 1 has no address and ids 2 and 3 are cooling, so no candidate is left and draws come
  // from the whole list.
  snap.failed().mark_failed(list[2].address());
  std::set<std::int64_t> seen;
  // With uniform draws over three Workers, the chance that 200 draws miss any one of them is at
  // most 3 × (2/3)^200.
  for (int i = 0; i < 200; ++i) seen.insert(snap.select_random_worker()->id());
  EXPECT_EQ(seen, (std::set<std::int64_t>{1, 2, 3})) << "no candidate left: the whole list";

  auto empty = snapshot_of({}, clock_);
  EXPECT_EQ(empty.select_random_worker().error(), SdkError::no_worker_available("no workers registered"));
}

// ---- Router ----

class RouterTest : public ::testing::Test {
 protected:
  // Drives one task to completion on the fixture's runtime and returns its value.
  template <typename T>
  T run(rt::Task<T> task) {
    return runtime_.block_on(std::move(task));
  }
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  // `create` records the last refresh at the manual clock's current instant, which the
  // refresh-interval tests measure from.
  std::shared_ptr<WorkerRouter> router_ = WorkerRouter::create(clock_);
  // Two blocking threads let the ring build and local-Worker detection run in these tests.
  rt::Runtime runtime_{{.worker_threads = 2, .max_blocking_threads = 2}};
};

TEST_F(RouterTest, StartsEmptyAndPublishesALocalWorker) {
  EXPECT_EQ(router_->worker_count(), 0u);
  EXPECT_EQ(router_->local_worker().state, LocalWorker::State::not_detected);
  // No detection has run yet, so snapshots carry no local Worker id.
  EXPECT_FALSE(router_->snapshot().local_worker_id());
  EXPECT_EQ(router_->snapshot().cooldown(), 60s);

  logging::ScopedCapture capture("zembrix_sdk::block::router=debug");
  // 192.0.2.1 is a documentation address: never this machine.
  run(router_->update_workers({worker(1, "192.0.2.1", 1), worker(7, "localhost", 2), worker(8, "::1", 3)}));
  EXPECT_EQ(router_->worker_count(), 3u);
  // "localhost" (id 7) is the first local host in list order, so the later "::1" Worker (id 8) is
  // not chosen.
  EXPECT_EQ(run(router_->local_worker_detection()), (LocalWorker{LocalWorker::State::found, 7}));
  EXPECT_EQ(router_->local_worker(), (LocalWorker{LocalWorker::State::found, 7}));
  EXPECT_EQ(router_->snapshot().local_worker_id(), 7);
  auto detected = capture.find("detected local worker");
  ASSERT_EQ(detected.size(), 1u);
  EXPECT_EQ(detected[0].field("host"), "localhost");
  EXPECT_EQ(detected[0].field("worker_id"), "7");
}

// Detection takes the first Worker with a local host and only then checks its id. A first match
// with id 0 or no id yields `none`, even when a valid local Worker follows it.
TEST_F(RouterTest, LocalWorkerWithoutAPositiveIdIsNone) {
  struct Case {
    const char* name;
    WorkerList workers;
  };
  // In the last case the hosts are a documentation address, an unset host and an empty host, and
  // none of them is local.
  const Case cases[] = {
      {"id 0", {worker(0, "127.0.0.1", 1), worker(5, "localhost", 2)}},
      {"no id", {worker(std::nullopt, "localhost", 1), worker(5, "::1", 2)}},
      {"no local host", {worker(3, "192.0.2.1", 1), worker(4, std::nullopt, 2), worker(5, "", 3)}},
  };
  for (const auto& c : cases) {
    auto router = WorkerRouter::create(clock_);
    run(router->update_workers(c.workers));
    EXPECT_EQ(run(router->local_worker_detection()).state, LocalWorker::State::none) << c.name;
    EXPECT_FALSE(router->snapshot().local_worker_id()) << c.name;
  }
}

TEST_F(RouterTest, ADetectionForAReplacedListPublishesNothing) {
  // One blocking thread, held by gates, runs the detection jobs in the order the updates queue them.
  rt::Runtime runtime({.worker_threads = 1, .max_blocking_threads = 1});
  auto router = WorkerRouter::create(clock_);
  std::promise<void> release_first, release_second, second_started;
  auto gate = [](std::future<void> release, std::promise<void>* started) {
    return [release = std::make_shared<std::future<void>>(std::move(release)), started] {
      if (started) started->set_value();
      release->wait();
    };
  };
  // This gate occupies the only blocking thread, so detection A waits in the queue behind it.
  boost::asio::post(runtime.blocking_executor(), gate(release_first.get_future(), nullptr));
  runtime.block_on(router->update_workers({worker(7, "localhost", 1)}));  // detection A queued
  boost::asio::post(runtime.blocking_executor(), gate(release_second.get_future(), &second_started));
  runtime.block_on(router->update_workers({worker(9, "localhost", 2)}));  // detection B queued
  EXPECT_EQ(router->worker_count(), 1u);
  EXPECT_EQ((*router->workers())[0].id(), 9) << "the list is published before any detection";

  // Detection A may only publish for the list it was started with. That list has already been
  // replaced by B's.
  release_first.set_value();  // detection A runs for a list no longer published
  // On one thread, gate 2 starts only after detection A has finished, so the check below sees A's
  // outcome.
  ASSERT_EQ(second_started.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(router->local_worker().state, LocalWorker::State::not_detected);
  release_second.set_value();
  // Once released, detection B runs for the list that is still published and publishes id 9.
  EXPECT_EQ(runtime.block_on(router->local_worker_detection()), (LocalWorker{LocalWorker::State::found, 9}));
}

TEST_F(RouterTest, AnUnchangedListOnlyMovesTheRefreshTime) {
  WorkerList list = three_workers();
  run(router_->update_workers(list));
  auto published = router_->workers();
  auto ring = router_->ring();
  // 31 s is past the 30 s refresh interval, so a refresh is now due.
  clock_->advance(31s);
  EXPECT_TRUE(router_->needs_refresh());

  // The same four tuples in another order, plus a capacity value that is not part of the
  // fingerprint, give the same fingerprint.
  WorkerList reordered{list[2], list[0], list[1]};
  reordered[0].set_capacity_bytes(999);
  run(router_->update_workers(reordered));
  EXPECT_FALSE(router_->needs_refresh());
  EXPECT_EQ(router_->last_refresh(), clock_->now());
  // Identical pointers show that nothing was republished, only the refresh time moved. The
  // published records therefore keep their original fields, such as the missing capacity.
  EXPECT_EQ(router_->workers(), published) << "no rebuild: the earlier records stay";
  EXPECT_EQ(router_->ring(), ring);
  EXPECT_FALSE((*router_->workers())[2].has_capacity_bytes());

  // A changed point count alters the fingerprint and forces a rebuild: 2 + 1 + 1 = 4 ring points.
  reordered[0].set_virtual_node_num(2);
  run(router_->update_workers(reordered));
  EXPECT_NE(router_->workers(), published);
  EXPECT_EQ(router_->ring()->size(), 4u);
}

TEST_F(RouterTest, SnapshotsKeepTheirListAndTheirOwnFailures) {
  run(router_->update_workers(three_workers()));
  auto before = router_->snapshot();
  auto other = router_->snapshot();
  // Each snapshot owns its own failed-worker set, so this mark is invisible to `other`.
  before.failed().mark_failed(before.workers()[1].address());
  EXPECT_FALSE(other.failed().is_cooling_down(worker_key(before.workers()[1].address())));
  auto pick = other.select_workers(100, 1);
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->front().id(), 2) << "a failure seen by one snapshot does not steer another";

  // An empty list replaces the Workers: the earlier snapshot still chooses from its own list.
  run(router_->update_workers({}));
  EXPECT_EQ(router_->worker_count(), 0u);
  EXPECT_TRUE(router_->ring()->empty());
  // Detection on an empty list finds no Worker and publishes `none`.
  EXPECT_EQ(router_->local_worker().state, LocalWorker::State::none);
  auto after = router_->snapshot();
  EXPECT_EQ(after.select_workers(100, 1).error(), SdkError::no_worker_available("no workers registered"));
  EXPECT_EQ(after.select_random_worker().error(), SdkError::no_worker_available("no workers registered"));
  EXPECT_EQ(router_->select_workers_for_read(100, {}, 1, 3).error(),
            SdkError::no_worker_available("no workers registered"));
  // `before` still holds the old list and ring and its own mark on id 2, so its walk for block 100
  // moves on to id 3.
  auto still = before.select_workers(100, 1);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->front().id(), 3);
}

TEST_F(RouterTest, RouterReadChoiceHasNoCooldown) {
  run(router_->update_workers(three_workers()));
  // The router keeps no marks, so the first known location, id 3, is chosen directly.
  auto got = router_->select_workers_for_read(100, locations_of({3, 1}), 1, 3);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->id(), 3);
  // Unknown id 42 falls back to the ring, where block 100 starts at id 2.
  got = router_->select_workers_for_read(100, locations_of({42}), 1, 3);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->id(), 2);
}

TEST_F(RouterTest, NeedsRefreshAfterTheInterval) {
  EXPECT_FALSE(router_->needs_refresh());
  clock_->advance(29s);
  EXPECT_FALSE(router_->needs_refresh());
  // At exactly 30 s the last refresh is as old as the interval, which counts as "at least".
  clock_->advance(1s);
  EXPECT_TRUE(router_->needs_refresh());
  // An empty list is applied and still resets the refresh time.
  run(router_->update_workers({}));
  EXPECT_FALSE(router_->needs_refresh()) << "an empty list is applied and counts as a refresh";
}

TEST_F(RouterTest, RefreshAppliesTheFetchedListAndSurvivesAFailedFetch) {
  testing::MasterGroup masters;
  // The fake master serves these three Workers to the worker-list fetch.
  masters.ns().set_workers(three_workers());
  ZembrixConfig config = ZembrixConfig::defaults();
  config.master_addr = masters.address(0);
  config.auth_username = "alice";
  config.connect_timeout = 30s;
  auto manager = run(client::worker_manager::WorkerManagerClient::connect(
      config, client::master_inquire::make_master_inquire_client(config)));
  ASSERT_TRUE(manager) << manager.error();

  logging::ScopedCapture capture("zembrix_sdk::block::router=debug");
  run(router_->refresh(*manager));
  EXPECT_EQ(router_->worker_count(), 3u);
  auto refreshed = capture.find("worker list refreshed");
  ASSERT_EQ(refreshed.size(), 1u);
  EXPECT_EQ(refreshed[0].field("count"), "3");

  clock_->advance(30s);
  ASSERT_TRUE(router_->needs_refresh());
  // Only the next worker-list call fails, so the later refresh reaches the master again.
  masters.server(0).fail_next(testing::kGetWorkerInfoListPath, 1, grpc::StatusCode::PERMISSION_DENIED, "no");
  run(router_->refresh(*manager));
  EXPECT_FALSE(router_->needs_refresh()) << "a failed fetch counts as a refresh";
  EXPECT_EQ(router_->worker_count(), 3u) << "the stale list is kept";
  // The logged message ends with the fetch error's text after the fixed prefix.
  auto failed = capture.find("worker list refresh failed, keeping stale list: permission denied: no");
  EXPECT_EQ(failed.size(), 1u);

  // An empty fetched list is published rather than treated as a failure.
  masters.ns().set_workers({});
  run(router_->refresh(*manager));
  EXPECT_EQ(router_->worker_count(), 0u) << "an empty list is applied";
}

}  // namespace
}  // namespace zembrix_sdk::block
