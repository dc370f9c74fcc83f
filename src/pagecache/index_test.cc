#include "pagecache/index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace zembrix_sdk::pagecache {
namespace {

// Every value carries a unique id, so an event can be matched to the one insert that made it.
struct Value {
  std::uint64_t id = 0;
  std::uint64_t weight = 1;
  bool operator==(const Value&) const = default;
};

using Index = ShardedIndex<std::uint64_t, Value>;

struct Event {
  EvictionKind kind;
  std::uint64_t key;
  Value value;
  bool operator==(const Event&) const = default;
};

struct PolicyCase {
  std::string name;
  EvictionPolicy policy;
};

std::vector<PolicyCase> all_policies() {
  return {
      {"Lru", LruPolicy{}},
      {"LruHighPriorityPool", LruPolicy{.high_priority_pool_ratio = 0.3}},
      {"Lfu", LfuPolicy{}},
      {"Lfu_LargeWindow", LfuPolicy{.window_capacity_ratio = 0.5, .protected_capacity_ratio = 0.5}},
      {"S3Fifo", S3FifoPolicy{}},
      {"S3Fifo_Threshold2_NoGhost", S3FifoPolicy{.small_queue_capacity_ratio = 0.3,
                                                 .ghost_queue_capacity_ratio = 0.0,
                                                 .small_to_main_freq_threshold = 2}},
  };
}

void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }

std::string case_name(const testing::TestParamInfo<PolicyCase>& info) { return info.param.name; }

// An index whose events land in `events`.
struct Recorded {
  std::vector<Event> events;
  std::unique_ptr<Index> index;

  Recorded(std::uint64_t capacity, std::size_t shards, EvictionPolicy policy) {
    index = std::make_unique<Index>(Index::Options{
        .name = "test-index",
        .capacity = capacity,
        .shards = shards,
        .policy = policy,
        .weigher = [](const std::uint64_t&, const Value& v) { return v.weight; },
        .listener =
            [this](EvictionKind kind, const std::uint64_t& key, const Value& value) {
              // The listener runs outside the shard lock: calling back into the index must not
              // deadlock, and the value that left is no longer under its key.
              EXPECT_NE(index->peek(key), std::optional<Value>(value));
              events.push_back({kind, key, value});
            },
    });
  }

  std::vector<Event> take() { return std::exchange(events, {}); }
};

// Checks the used weight against the shards' capacities: within them, except for a shard whose
// single entry alone outweighs its share.
void expect_within_capacity(const Index& index) {
  for (std::size_t s = 0; s < index.shard_count(); ++s) {
    if (index.shard_entry_count(s) > 1) {
      EXPECT_LE(index.shard_usage(s), index.shard_capacity(s)) << "shard " << s;
    }
  }
}

class IndexPolicyTest : public testing::TestWithParam<PolicyCase> {};

// Random operation sequences against a model of what is held: every entry that leaves gives
// exactly one event of the right kind with the value that was held, results agree with the
// model, and the shards stay within capacity.
TEST_P(IndexPolicyTest, RandomOperationsKeepTheModelAndReportEveryDeparture) {
  constexpr std::uint64_t kKeys = 48;
  for (std::uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    Recorded r(/*capacity=*/64, /*shards=*/4, GetParam().policy);
    Index& index = *r.index;
    std::map<std::uint64_t, Value> held;
    std::uint64_t next_id = 1;

    for (int step = 0; step < 4000; ++step) {
      const std::uint64_t key = rng() % kKeys;
      const unsigned op = rng() % 100;
      if (op < 45) {
        // Now and then an entry heavier than its shard's share (16).
        const std::uint64_t weight = rng() % 50 == 0 ? 17 + rng() % 10 : 1 + rng() % 6;
        const Value value{next_id++, weight};
        const bool was_held = held.contains(key);
        const Value old = was_held ? held[key] : Value{};
        const bool now_held = index.insert(key, value);
        std::vector<Event> events = r.take();
        std::size_t i = 0;
        if (was_held) {
          ASSERT_FALSE(events.empty());
          EXPECT_EQ(events[0], (Event{EvictionKind::Replacement, key, old}));
          i = 1;
        }
        held[key] = value;
        for (; i < events.size(); ++i) {
          EXPECT_EQ(events[i].kind, EvictionKind::Eviction);
          auto it = held.find(events[i].key);
          ASSERT_NE(it, held.end()) << "event for an entry not held: " << events[i].key;
          EXPECT_EQ(it->second, events[i].value);
          held.erase(it);
        }
        EXPECT_EQ(now_held, held.contains(key));
        if (weight > index.shard_capacity(index.shard_of(key))) {
          EXPECT_TRUE(now_held) << "an entry heavier than its shard is held alone";
          EXPECT_EQ(index.shard_entry_count(index.shard_of(key)), 1u);
        }
      } else if (op < 75) {
        const std::optional<Value> got = index.get(key);
        EXPECT_EQ(got, held.contains(key) ? std::optional(held[key]) : std::nullopt);
      } else if (op < 85) {
        const std::optional<Value> got = index.peek(key);
        EXPECT_EQ(got, held.contains(key) ? std::optional(held[key]) : std::nullopt);
        EXPECT_EQ(index.contains(key), held.contains(key));
      } else if (op < 99) {
        const std::optional<Value> removed = index.remove(key);
        std::vector<Event> events = r.take();
        if (held.contains(key)) {
          EXPECT_EQ(removed, held[key]);
          EXPECT_EQ(events, (std::vector<Event>{{EvictionKind::Removal, key, held[key]}}));
          held.erase(key);
        } else {
          EXPECT_EQ(removed, std::nullopt);
          EXPECT_TRUE(events.empty());
        }
      } else {
        index.clear();
        std::vector<Event> events = r.take();
        std::map<std::uint64_t, Value> cleared;
        for (const Event& e : events) {
          EXPECT_EQ(e.kind, EvictionKind::Clearing);
          EXPECT_TRUE(cleared.emplace(e.key, e.value).second) << "cleared twice: " << e.key;
        }
        EXPECT_EQ(cleared, held);
        held.clear();
      }
      ASSERT_TRUE(r.events.empty()) << "events outside the operation that caused them";

      std::uint64_t weight = 0;
      for (const auto& [k, v] : held) weight += v.weight;
      ASSERT_EQ(index.entry_count(), held.size()) << "step " << step;
      ASSERT_EQ(index.usage(), weight) << "step " << step;
      expect_within_capacity(index);
    }
  }
}

// Looking without accessing changes nothing: two indexes fed the same operations, one of them
// with peeks and contains calls in between, evict the same entries in the same order.
TEST_P(IndexPolicyTest, PeekAndContainsDoNotChangeWhatIsEvicted) {
  std::mt19937_64 rng(7);
  Recorded plain(32, 2, GetParam().policy);
  Recorded peeked(32, 2, GetParam().policy);
  for (int step = 0; step < 3000; ++step) {
    const std::uint64_t key = rng() % 40;
    const unsigned op = rng() % 10;
    for (Recorded* r : {&plain, &peeked}) {
      if (op < 5) {
        r->index->insert(key, Value{static_cast<std::uint64_t>(step), 1 + key % 4});
      } else if (op < 9) {
        r->index->get(key);
      } else {
        r->index->remove(key);
      }
    }
    const std::uint64_t looked = rng() % 40;
    peeked.index->peek(looked);
    peeked.index->contains(looked);
    peeked.index->peek(key);
  }
  EXPECT_EQ(plain.events, peeked.events);
  EXPECT_FALSE(plain.events.empty());
}

// An entry heavier than its shard's whole share evicts every other entry of the shard and is
// held alone; the next insert brings the shard back within its share.
TEST_P(IndexPolicyTest, OversizeEntryIsHeldAlone) {
  Recorded r(16, 1, GetParam().policy);
  for (std::uint64_t k = 1; k <= 4; ++k) r.index->insert(k, Value{k, 4});
  r.take();
  EXPECT_TRUE(r.index->insert(99, Value{99, 40}));
  std::vector<Event> events = r.take();
  EXPECT_EQ(events.size(), 4u);
  for (const Event& e : events) EXPECT_EQ(e.kind, EvictionKind::Eviction);
  EXPECT_EQ(r.index->entry_count(), 1u);
  EXPECT_EQ(r.index->usage(), 40u);

  r.index->insert(5, Value{5, 4});
  EXPECT_EQ(r.index->entry_count(), 1u) << "one of the two must go";
  EXPECT_EQ(r.take().size(), 1u);
}

// The first `remove` reports the removal; the second finds nothing and reports nothing. A
// replacing insert reports the old value as replaced, never as evicted.
TEST_P(IndexPolicyTest, RemoveAndReplaceReportTheirOwnKinds) {
  Recorded r(100, 4, GetParam().policy);
  r.index->insert(1, Value{10, 5});
  r.index->insert(1, Value{11, 7});
  EXPECT_EQ(r.take(), (std::vector<Event>{{EvictionKind::Replacement, 1, Value{10, 5}}}));
  EXPECT_EQ(r.index->usage(), 7u);
  EXPECT_EQ(r.index->remove(1), (Value{11, 7}));
  EXPECT_EQ(r.index->remove(1), std::nullopt);
  EXPECT_EQ(r.take(), (std::vector<Event>{{EvictionKind::Removal, 1, Value{11, 7}}}));
  EXPECT_EQ(r.index->usage(), 0u);
  EXPECT_EQ(r.index->entry_count(), 0u);
}

// Entries still held when the index goes away are released without events.
TEST_P(IndexPolicyTest, DestructionReportsNothing) {
  Recorded r(100, 4, GetParam().policy);
  for (std::uint64_t k = 0; k < 10; ++k) r.index->insert(k, Value{k, 1});
  r.index.reset();
  EXPECT_TRUE(r.events.empty());
}

// Set by a stress thread around each of its calls into the index.
thread_local bool t_in_operation = false;

// Several threads mixing every operation: each inserted value leaves exactly once or is still
// held at the end, the listener runs on the thread whose operation made the value leave, and
// it may call back into the index without deadlocking.
TEST_P(IndexPolicyTest, ConcurrentOperationsLoseNoValue) {
  constexpr int kThreads = 6;
  constexpr int kOps = 8000;
  constexpr std::uint64_t kKeys = 256;
  const std::size_t total_values = kThreads * kOps + 1;
  std::vector<std::atomic<int>> left(total_values);
  std::atomic<int> double_departures{0};
  std::atomic<int> foreign_thread_events{0};
  std::atomic<std::uint64_t> events{0};
  std::unique_ptr<Index> index;
  index = std::make_unique<Index>(Index::Options{
      .name = "stress",
      .capacity = 200,
      .shards = 8,
      .policy = GetParam().policy,
      .weigher = [](const std::uint64_t&, const Value& v) { return v.weight; },
      .listener =
          [&](EvictionKind, const std::uint64_t& key, const Value& value) {
            index->contains(key);
            if (!t_in_operation) foreign_thread_events.fetch_add(1);
            if (left[value.id].fetch_add(1) != 0) double_departures.fetch_add(1);
            events.fetch_add(1);
          },
  });
  std::atomic<std::uint64_t> inserted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(100 + t);
      for (int i = 0; i < kOps; ++i) {
        const std::uint64_t key = rng() % kKeys;
        const unsigned op = rng() % 1000;
        t_in_operation = true;
        if (op < 450) {
          const std::uint64_t id = static_cast<std::uint64_t>(t) * kOps + i + 1;
          index->insert(key, Value{id, 1 + rng() % 8});
          inserted.fetch_add(1);
        } else if (op < 800) {
          index->get(key);
        } else if (op < 900) {
          index->peek(key);
        } else if (op < 999) {
          index->remove(key);
        } else {
          index->clear();
        }
        t_in_operation = false;
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(double_departures.load(), 0);
  EXPECT_EQ(foreign_thread_events.load(), 0);
  EXPECT_EQ(inserted.load(), events.load() + index->entry_count());
  std::uint64_t still_held = 0;
  std::uint64_t weight = 0;
  for (std::uint64_t key = 0; key < kKeys; ++key) {
    if (auto v = index->peek(key)) {
      EXPECT_EQ(left[v->id].load(), 0) << "a held value was reported as gone";
      ++still_held;
      weight += v->weight;
    }
  }
  EXPECT_EQ(still_held, index->entry_count());
  EXPECT_EQ(weight, index->usage());
  expect_within_capacity(*index);
}

INSTANTIATE_TEST_SUITE_P(Policies, IndexPolicyTest, testing::ValuesIn(all_policies()), case_name);

// Which of the first entries one more insert evicts, depending on what happened to `target`
// before: nothing, two peeks (no access) or two gets (accesses).
TEST(IndexAccessTest, GetChangesTheVictimAndPeekDoesNot) {
  struct Case {
    std::string name;
    EvictionPolicy policy;
    std::uint64_t capacity;  // filled with keys 1..capacity of weight 1
    std::uint64_t target;
    std::uint64_t victim_untouched;
    std::uint64_t victim_after_gets;
  };
  const std::vector<Case> cases = {
      // Recency: the oldest goes, unless it was read.
      {"Lru", LruPolicy{}, 3, 1, 1, 2},
      // Frequency: the newcomer loses against main's victim until it was read more often.
      {"Lfu", LfuPolicy{}, 10, 10, 10, 1},
      // A read in the small queue moves the oldest to main instead of out.
      {"S3Fifo", S3FifoPolicy{}, 10, 1, 1, 2},
  };
  enum class Touch { kNone, kPeek, kGet };
  for (const Case& c : cases) {
    for (Touch touch : {Touch::kNone, Touch::kPeek, Touch::kGet}) {
      SCOPED_TRACE(c.name + " touch " + std::to_string(static_cast<int>(touch)));
      Recorded r(c.capacity, 1, c.policy);
      for (std::uint64_t k = 1; k <= c.capacity; ++k) r.index->insert(k, Value{k, 1});
      for (int i = 0; i < 2; ++i) {
        if (touch == Touch::kPeek) r.index->peek(c.target);
        if (touch == Touch::kGet) r.index->get(c.target);
      }
      r.index->insert(1000, Value{1000, 1});
      const std::vector<Event> events = r.take();
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].key, touch == Touch::kGet ? c.victim_after_gets : c.victim_untouched);
    }
  }
}

// Plain LRU evicts in exactly least-recently-used order, weights and oversize entries included:
// the index's events equal those of a straightforward list model.
TEST(IndexLruTest, EvictionOrderMatchesAnLruList) {
  constexpr std::uint64_t kCapacity = 24;
  Recorded r(kCapacity, 1, LruPolicy{});
  std::list<std::pair<std::uint64_t, Value>> model;  // front is the most recent
  std::uint64_t used = 0;
  std::vector<Event> expected;
  auto find = [&](std::uint64_t key) {
    return std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == key; });
  };
  auto evict_back = [&] {
    expected.push_back({EvictionKind::Eviction, model.back().first, model.back().second});
    used -= model.back().second.weight;
    model.pop_back();
  };

  std::mt19937_64 rng(11);
  for (std::uint64_t step = 1; step <= 5000; ++step) {
    const std::uint64_t key = rng() % 30;
    if (rng() % 2 == 0) {
      const Value value{step, rng() % 40 == 0 ? kCapacity + 3 : 1 + rng() % 5};
      r.index->insert(key, value);
      auto it = find(key);
      if (it != model.end()) {
        expected.push_back({EvictionKind::Replacement, key, it->second});
        used -= it->second.weight;
        model.erase(it);
      }
      if (value.weight > kCapacity) {
        while (!model.empty()) evict_back();
      }
      model.emplace_front(key, value);
      used += value.weight;
      while (used > kCapacity && model.size() > 1) evict_back();
    } else {
      r.index->get(key);
      auto it = find(key);
      if (it != model.end()) model.splice(model.begin(), model, it);
    }
  }
  EXPECT_EQ(r.events, expected);
}

// The high-priority pool keeps an entry that was read again through a scan of new entries
// larger than the whole cache; without it the scan pushes the entry out.
TEST(IndexLruTest, HighPriorityPoolSurvivesAScan) {
  for (double ratio : {0.0, 0.25}) {
    Recorded r(16, 1, LruPolicy{.high_priority_pool_ratio = ratio});
    r.index->insert(1, Value{1, 1});
    r.index->get(1);
    for (std::uint64_t k = 100; k < 200; ++k) r.index->insert(k, Value{k, 1});
    EXPECT_EQ(r.index->contains(1), ratio > 0) << "ratio " << ratio;
    EXPECT_EQ(r.index->usage(), 16u);
  }
}

// Frequently read entries stay through a long scan of keys each seen once, the way the page
// cache sees a sequential read (a miss, then the insert).
TEST(IndexLfuTest, FrequentEntriesSurviveAScan) {
  Recorded r(100, 4, LfuPolicy{});
  for (std::uint64_t k = 0; k < 10; ++k) {
    r.index->insert(k, Value{k, 1});
    for (int i = 0; i < 5; ++i) r.index->get(k);
  }
  for (std::uint64_t k = 1000; k < 11000; ++k) {
    r.index->get(k);
    r.index->insert(k, Value{k, 1});
  }
  for (std::uint64_t k = 0; k < 10; ++k) EXPECT_TRUE(r.index->contains(k)) << k;
  EXPECT_LE(r.index->usage(), 100u);
}

// Misses count: a newcomer that was asked for often before its insert wins its place in main
// against an entry read less often, while one asked for once loses it (the newcomer waits in
// the window until the next insert pushes it out to compete).
TEST(IndexLfuTest, MissesCountTowardsAdmission) {
  for (int misses : {1, 4}) {
    SCOPED_TRACE("misses " + std::to_string(misses));
    Recorded r(10, 1, LfuPolicy{});
    for (std::uint64_t k = 1; k <= 10; ++k) {
      r.index->insert(k, Value{k, 1});
      r.index->get(k);
      r.index->get(k);
    }
    for (int i = 0; i < misses; ++i) r.index->get(50);
    r.index->insert(50, Value{50, 1});
    r.index->insert(51, Value{51, 1});
    EXPECT_EQ(r.index->contains(50), misses == 4);
    EXPECT_EQ(r.index->entry_count(), 10u);
  }
}

// Admission through the small queue: a newcomer read while in the small queue moves to main
// and survives a scan; one that was not read leaves first, is remembered by the ghost queue and
// on its return goes straight to main, where the scan does not reach it. Without a ghost queue
// the returning key is just another newcomer.
TEST(IndexS3FifoTest, AdmitsThroughTheSmallQueueAndTheGhost) {
  auto scan = [](Index& index, std::uint64_t from) {
    for (std::uint64_t k = from; k < from + 50; ++k) index.insert(k, Value{k, 1});
  };
  {
    Recorded r(10, 1, S3FifoPolicy{});
    for (std::uint64_t k = 1; k <= 10; ++k) r.index->insert(k, Value{k, 1});
    r.index->get(2);
    scan(*r.index, 100);
    EXPECT_TRUE(r.index->contains(2)) << "read in the small queue";
    EXPECT_FALSE(r.index->contains(3)) << "never read";
  }
  for (double ghost : {1.0, 0.0}) {
    SCOPED_TRACE("ghost ratio " + std::to_string(ghost));
    Recorded r(10, 1, S3FifoPolicy{.ghost_queue_capacity_ratio = ghost});
    for (std::uint64_t k = 1; k <= 10; ++k) r.index->insert(k, Value{k, 1});
    r.index->insert(11, Value{11, 1});
    ASSERT_FALSE(r.index->contains(1)) << "the oldest unread newcomer leaves first";
    r.index->insert(1, Value{101, 1});
    scan(*r.index, 100);
    EXPECT_EQ(r.index->contains(1), ghost > 0);
    EXPECT_LE(r.index->usage(), 10u);
  }
}

// Options out of range are normalised instead of breaking the index.
TEST(IndexOptionsTest, OutOfRangeOptionsAreNormalised) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    std::uint64_t capacity;
    std::size_t shards;
    EvictionPolicy policy;
    std::size_t expected_shards;
  };
  const std::vector<Case> cases = {
      {"zero shards", 100, 0, LruPolicy{}, 1},
      {"more shards than capacity", 3, 8, LruPolicy{}, 3},
      {"zero capacity", 0, 4, S3FifoPolicy{}, 1},
      {"ratios out of range", 100, 4, LruPolicy{.high_priority_pool_ratio = 7.0}, 4},
      {"sketch parameters at their ends", 100, 4,
       LfuPolicy{.window_capacity_ratio = -1,
                 .protected_capacity_ratio = nan,
                 .sketch_error = 0,
                 .sketch_confidence = 1},
       4},
      {"S3-FIFO ratios not numbers", 100, 4,
       S3FifoPolicy{.small_queue_capacity_ratio = nan, .ghost_queue_capacity_ratio = 2.0}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorded r(c.capacity, c.shards, c.policy);
    ASSERT_EQ(r.index->shard_count(), c.expected_shards);
    std::uint64_t shares = 0;
    for (std::size_t s = 0; s < r.index->shard_count(); ++s) shares += r.index->shard_capacity(s);
    EXPECT_EQ(shares, c.capacity);
    for (std::uint64_t k = 0; k < 500; ++k) {
      r.index->insert(k, Value{k, 1 + k % 3});
      r.index->get(k / 2);
    }
    EXPECT_GT(r.index->entry_count(), 0u);
    expect_within_capacity(*r.index);
    EXPECT_EQ(r.index->name(), "test-index");
    EXPECT_EQ(r.index->capacity(), c.capacity);
  }
}

// Keys with shared, non-trivial state (as the page cache's ids are) are kept intact through
// replacement, eviction and clearing.
TEST(IndexKeysTest, SharedStringKeysSurviveEveryDeparture) {
  using StringIndex = ShardedIndex<std::string, std::shared_ptr<const std::string>>;
  std::vector<std::pair<EvictionKind, std::string>> events;
  StringIndex index(StringIndex::Options{
      .name = "strings",
      .capacity = 3,
      .shards = 1,
      .policy = LruPolicy{},
      .listener =
          [&](EvictionKind kind, const std::string& key, const std::shared_ptr<const std::string>& v) {
            events.emplace_back(kind, key + "=" + *v);
          },
  });
  auto value = [](std::string s) { return std::make_shared<const std::string>(std::move(s)); };
  index.insert("a-long-key-that-is-not-inlined-in-the-string", value("1"));
  index.insert("a-long-key-that-is-not-inlined-in-the-string", value("2"));
  index.insert("b", value("3"));
  index.insert("c", value("4"));
  index.insert("d", value("5"));
  index.clear();
  // Clearing reports in no particular order.
  std::sort(events.begin() + 2, events.end());
  EXPECT_EQ(events, (std::vector<std::pair<EvictionKind, std::string>>{
                        {EvictionKind::Replacement, "a-long-key-that-is-not-inlined-in-the-string=1"},
                        {EvictionKind::Eviction, "a-long-key-that-is-not-inlined-in-the-string=2"},
                        {EvictionKind::Clearing, "b=3"},
                        {EvictionKind::Clearing, "c=4"},
                        {EvictionKind::Clearing, "d=5"},
                    }));
}

}  // namespace
}  // namespace zembrix_sdk::pagecache
