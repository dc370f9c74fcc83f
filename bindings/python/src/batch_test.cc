#include "batch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "rt/runtime_testing.h"
#include "rt/sync.h"

namespace zembrix_py {
namespace {

namespace rt = zembrix_sdk::rt;
using rt::Task;
using rt::testing::until;

// What the items of one batch did, in one sequence of events. Atomic, since the test reads it
// while the batch runs (on other threads when the runtime has several workers).
struct Probe {
  explicit Probe(int n) : started_at(n), finished_at(n), dropped(n) {
    for (int i = 0; i < n; ++i) started_at[i] = finished_at[i] = -1;
  }
  std::vector<std::atomic<int>> started_at;
  std::vector<std::atomic<int>> finished_at;
  std::vector<std::atomic<bool>> dropped;  // unwound by a cancellation before it finished
  std::atomic<int> clock{0};

  static int count(const std::vector<std::atomic<int>>& times) {
    return static_cast<int>(std::count_if(times.begin(), times.end(), [](const auto& t) { return t >= 0; }));
  }
  int started() const { return count(started_at); }
  int finished() const { return count(finished_at); }
};

// One gate per item: a gated item waits until its gate is opened; an ungated one runs through.
struct Gates {
  explicit Gates(int n) {
    for (int i = 0; i < n; ++i) gates.push_back(std::make_shared<rt::Semaphore>(0));
  }
  void open(int i) { gates[i]->add_permits(1); }
  std::vector<std::shared_ptr<rt::Semaphore>> gates;
};

struct ItemScript {
  std::shared_ptr<Probe> probe;
  std::shared_ptr<Gates> gates;
  std::vector<int> gated;
  std::vector<int> failing;
};

bool contains(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// Item `i`: records its start, waits at its gate when gated, records its end, and yields `i` or
// the error "item i".
Task<std::expected<int, std::string>> item(ItemScript script, int i) {
  Probe& p = *script.probe;
  p.started_at[i] = p.clock++;
  struct DropGuard {
    Probe& p;
    int i;
    ~DropGuard() {
      if (p.finished_at[i] < 0) p.dropped[i] = true;
    }
  } guard{p, i};
  if (contains(script.gated, i)) (void)co_await script.gates->gates[i]->acquire();
  p.finished_at[i] = p.clock++;
  if (contains(script.failing, i)) co_return std::unexpected("item " + std::to_string(i));
  co_return i;
}

std::vector<int> indices(int n) {
  std::vector<int> v(n);
  std::iota(v.begin(), v.end(), 0);
  return v;
}

// Lets every resumption already queued on the one worker run.
Task<void> settle() {
  for (int k = 0; k < 200; ++k) co_await rt::yield_now();
}

// Ordering is forced on one worker, where the batch and the test interleave only at suspension
// points; the same tests run on four workers, where the batch's items finish on other threads.
template <typename Fixture>
class BatchTest : public Fixture {};
using Runtimes = ::testing::Types<rt::testing::OneWorkerFixture, rt::testing::RuntimeFixture>;
TYPED_TEST_SUITE(BatchTest, Runtimes);

TYPED_TEST(BatchTest, AnItemStartsOnlyOnceTheItemSixtyFourBeforeItWasCollected) {
  this->run([]() -> Task<void> {
    ItemScript script{std::make_shared<Probe>(65), std::make_shared<Gates>(65), {0}, {}};
    auto batch = rt::spawn(run_batch(indices(65), [script](int i) { return item(script, i); }));
    EXPECT_TRUE(co_await until([&] { return script.probe->finished() == 63; }));
    co_await settle();
    // Items 1 to 63 are done but wait for item 0; together with it they fill the window.
    EXPECT_EQ(script.probe->started_at[64], -1);
    EXPECT_FALSE(batch.is_finished());

    script.gates->open(0);
    auto r = co_await batch.join();
    if (!r || !*r) {
      ADD_FAILURE() << "the batch failed";
      co_return;
    }
    EXPECT_EQ(**r, indices(65));
    EXPECT_GT(script.probe->started_at[64], script.probe->finished_at[0]);
  }());
}

TYPED_TEST(BatchTest, TheFirstFailureInInputOrderWinsOnceEveryItemHasFinished) {
  struct Case {
    const char* name;
    std::vector<int> failing;
    std::vector<int> release_order;  // of the gated items 2, 5 and 7; 7 always succeeds
    const char* want;
  } cases[] = {
      {"2 and 5 fail, 5 first", {2, 5}, {5, 2, 7}, "item 2"},
      {"2 and 5 fail, 2 first", {2, 5}, {2, 5, 7}, "item 2"},
      {"2 and 5 fail before a later success", {2, 5}, {7, 5, 2}, "item 2"},
      {"only 5 fails, after 2 succeeded", {5}, {2, 5, 7}, "item 5"},
      {"only 5 fails, before 2 succeeds", {5}, {5, 2, 7}, "item 5"},
  };
  for (const auto& c : cases) {
    this->run([&c]() -> Task<void> {
      ItemScript script{std::make_shared<Probe>(10), std::make_shared<Gates>(10), {2, 5, 7}, c.failing};
      auto batch = rt::spawn(run_batch(indices(10), [script](int i) { return item(script, i); }));
      for (int i : c.release_order) {
        co_await settle();
        EXPECT_FALSE(batch.is_finished()) << c.name << ": resolved before item " << i << " finished";
        script.gates->open(i);
      }
      auto r = co_await batch.join();
      if (!r || *r) {
        ADD_FAILURE() << c.name << ": no item failure";
        co_return;
      }
      EXPECT_EQ(r->error(), c.want) << c.name;
      EXPECT_EQ(script.probe->finished(), 10) << c.name;
    }());
  }
}

TYPED_TEST(BatchTest, AnEmptyBatchResolvesAtOnceWithoutCallingTheOperation) {
  this->run([]() -> Task<void> {
    int calls = 0;
    auto values =
        co_await run_batch(std::vector<int>{}, [&calls](int) -> Task<std::expected<int, std::string>> {
          ++calls;
          co_return 0;
        });
    EXPECT_TRUE(values && values->empty());
    auto none =
        co_await run_batch(std::vector<int>{}, [&calls](int) -> Task<std::expected<void, std::string>> {
          ++calls;
          co_return std::expected<void, std::string>{};
        });
    EXPECT_TRUE(none);
    EXPECT_EQ(calls, 0);
  }());
}

TYPED_TEST(BatchTest, ValuelessItemsReportTheirFirstFailure) {
  this->run([]() -> Task<void> {
    auto r = co_await run_batch(indices(100), [](int i) -> Task<std::expected<void, std::string>> {
      if (i == 70 || i == 90) co_return std::unexpected("item " + std::to_string(i));
      co_return std::expected<void, std::string>{};
    });
    EXPECT_TRUE(!r && r.error() == "item 70");
  }());
}

TYPED_TEST(BatchTest, CancellingTheBatchDropsItsRunningItemsAndStartsNoOther) {
  this->run([]() -> Task<void> {
    // Items 0 and 32..63 never finish on their own; items 1..31 finish at once with a value that
    // must be released with the batch. 64 items fill the window.
    std::vector<int> blocked = {0};
    for (int i = 32; i < 100; ++i) blocked.push_back(i);
    auto probe = std::make_shared<Probe>(100);
    auto gates = std::make_shared<Gates>(100);
    auto values = std::make_shared<std::vector<std::weak_ptr<int>>>(100);
    auto op = [probe, gates, blocked,
               values](int i) -> Task<std::expected<std::shared_ptr<int>, std::string>> {
      ItemScript script{probe, gates, blocked, {}};
      auto r = co_await item(std::move(script), i);
      auto v = std::make_shared<int>(*r);
      (*values)[i] = v;
      co_return v;
    };
    auto batch = rt::spawn(run_batch(indices(100), op));
    EXPECT_TRUE(co_await until([&] { return probe->started() == 64 && probe->finished() == 31; }));
    co_await settle();
    EXPECT_EQ(probe->started(), 64);

    batch.abort();
    auto r = co_await batch.join();
    EXPECT_TRUE(!r && r.error().is_aborted());
    // The batch ended only after its running items had unwound.
    for (int i : blocked) {
      if (i < 64) {
        EXPECT_TRUE(probe->dropped[i]) << "item " << i << " still runs";
      }
    }
    for (int i = 1; i < 32; ++i) EXPECT_TRUE((*values)[i].expired()) << "value of item " << i << " kept";
    co_await settle();
    EXPECT_EQ(probe->started(), 64);
  }());
}

}  // namespace
}  // namespace zembrix_py
