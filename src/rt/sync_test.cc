/*
 * Tests for `Notify`, `Semaphore`, `Mutex` and `RwLock`. Tests that use `await` run inside `run`,
 * which blocks on one task on a four-worker runtime. Contention tests spawn on `rt_` and join from
 * the test thread. Queue order is fixed by spawning one waiter at a time and yielding through
 * `until` until `queued()` rises. The race tests run on a single worker, where an abort can be
 * queued ahead of a wake-up.
 */
#include "rt/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "rt/runtime_testing.h"

namespace zembrix_sdk::rt {
namespace {

using SyncTest = testing::RuntimeFixture;
using SyncRaceTest = testing::OneWorkerFixture;
using testing::until;

TEST_F(SyncTest, MutexGrantsTheLockInArrivalOrder) {
  run([]() -> Task<void> {
    Mutex m;
    std::vector<int> order;
    auto held = co_await m.lock();
    std::vector<JoinHandle<void>> waiters;
    for (int i = 0; i < 5; ++i) {
      // The `Mutex*` and `order` pointers stay valid because the outer task joins every waiter
      // before its locals go away.
      waiters.push_back(spawn([](Mutex* m, std::vector<int>* order, int i) -> Task<void> {
        auto g = co_await m->lock();
        order->push_back(i);
        // The guard lives until the end of the body, so the next waiter can only run after this
        // one's guard is destroyed.
        co_await yield_now();  // hold it across a suspension
      }(&m, &order, i)));
      // Waiting for each waiter to be queued before spawning the next fixes arrival order. Without
      // it, four workers could enqueue the five waiters in any order.
      EXPECT_TRUE(co_await until([&] { return m.queued() == static_cast<std::size_t>(i + 1); }));
    }
    // Fails both because the lock is held and because five tasks are queued.
    EXPECT_FALSE(m.try_lock().has_value());
    held.unlock();
    for (auto& w : waiters) co_await w.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(m.try_lock().has_value());
  }());
}

TEST_F(SyncTest, MutexExcludesUnderContention) {
  Mutex m;
  int counter = 0;  // deliberately not atomic: the mutex must order every access
  std::vector<JoinHandle<void>> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.push_back(rt_.spawn([](Mutex* m, int* counter) -> Task<void> {
      for (int i = 0; i < 100; ++i) {
        auto g = co_await m->lock();
        // Reading, suspending and then writing would lose increments if two tasks held the lock
        // together. 8 tasks times 100 rounds gives 800.
        int v = *counter;
        co_await yield_now();
        *counter = v + 1;
      }
    }(&m, &counter)));
  }
  // `join_blocking` is used because the test body runs on a plain thread, not in a task.
  for (auto& t : tasks) ASSERT_TRUE(t.join_blocking().has_value());
  EXPECT_EQ(counter, 800);
}

TEST_F(SyncTest, AnAbortedLockWaiterLeavesTheQueue) {
  run([]() -> Task<void> {
    Mutex m;
    auto held = co_await m.lock();
    auto first = spawn([](Mutex* m) -> Task<int> {
      auto g = co_await m->lock();
      co_return 1;
    }(&m));
    EXPECT_TRUE(co_await until([&] { return m.queued() == 1; }));
    auto second = spawn([](Mutex* m) -> Task<int> {
      auto g = co_await m->lock();
      co_return 2;
    }(&m));
    EXPECT_TRUE(co_await until([&] { return m.queued() == 2; }));
    first.abort();
    auto r1 = co_await first.join();
    EXPECT_TRUE(!r1 && r1.error().is_aborted());
    // The one left queued is `second`, so unlocking hands the lock straight to it.
    EXPECT_EQ(m.queued(), 1u);
    held.unlock();
    EXPECT_EQ(*(co_await second.join()), 2);
  }());
}

TEST_F(SyncTest, SemaphoreTryAcquireAndPermitLifetime) {
  Semaphore sem(3);
  {
    // Trace: 3 permits. Taking 2 leaves 1, so asking for 2 fails. Taking 1 leaves 0, and that
    // permit is forgotten. At scope end only the 2 come back, and `add_permits` brings the count
    // to 3.
    auto two = sem.try_acquire(2);
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(sem.available_permits(), 1u);
    EXPECT_FALSE(sem.try_acquire(2).has_value());
    auto one = sem.try_acquire();
    ASSERT_TRUE(one.has_value());
    one->forget();
  }
  EXPECT_EQ(sem.available_permits(), 2u) << "a dropped permit returns, a forgotten one does not";
  sem.add_permits(1);
  EXPECT_EQ(sem.available_permits(), 3u);
}

TEST_F(SyncTest, SemaphoreServesWaitersFirstComeFirstServed) {
  run([]() -> Task<void> {
    Semaphore sem(2);
    std::vector<int> order;
    auto big = spawn([](Semaphore* s, std::vector<int>* order) -> Task<void> {
      auto p = co_await s->acquire(3);
      order->push_back(3);
    }(&sem, &order));
    EXPECT_TRUE(co_await until([&] { return sem.queued() == 1; }));
    // One permit is free, but the head of the queue holds later requests back.
    EXPECT_FALSE(sem.try_acquire(1).has_value());
    auto small = spawn([](Semaphore* s, std::vector<int>* order) -> Task<void> {
      auto p = co_await s->acquire(1);
      order->push_back(1);
    }(&sem, &order));
    EXPECT_TRUE(co_await until([&] { return sem.queued() == 2; }));
    // Now 3 are free, so `big` gets all of them. `small` gets its 1 only when `big`'s permit is
    // dropped at the end of its body, giving the order {3, 1}.
    sem.add_permits(1);
    co_await big.join();
    co_await small.join();
    EXPECT_EQ(order, (std::vector<int>{3, 1}));
  }());
}

TEST_F(SyncTest, AbortedHeadOfTheQueueLetsTheNextWaiterThrough) {
  run([]() -> Task<void> {
    Semaphore sem(1);
    auto head = spawn([](Semaphore* s) -> Task<void> { co_await s->acquire(2); }(&sem));
    EXPECT_TRUE(co_await until([&] { return sem.queued() == 1; }));
    auto next =
        spawn([](Semaphore* s) -> Task<bool> { co_return (co_await s->acquire(1)).has_value(); }(&sem));
    EXPECT_TRUE(co_await until([&] { return sem.queued() == 2; }));
    // With 1 free, `head` (wanting 2) blocked `next` (wanting 1). Its cancellation re-runs
    // granting, so `next` is served instead of staying behind a waiter that has left.
    head.abort();
    EXPECT_TRUE(*(co_await next.join()));
  }());
}

TEST_F(SyncTest, ClosedSemaphoreFailsWaitersAndLaterAcquisitions) {
  run([]() -> Task<void> {
    Semaphore sem(0);
    auto waiter =
        spawn([](Semaphore* s) -> Task<bool> { co_return (co_await s->acquire()).has_value(); }(&sem));
    EXPECT_TRUE(co_await until([&] { return sem.queued() == 1; }));
    sem.close();
    // `close` woke the waiter with `closed`, so its acquire returned an error.
    EXPECT_FALSE(*(co_await waiter.join()));
    EXPECT_FALSE((co_await sem.acquire()).has_value());
    sem.add_permits(1);
    // Permits added after `close` stay unreachable.
    EXPECT_FALSE(sem.try_acquire().has_value());
    EXPECT_TRUE(sem.is_closed());
  }());
}

TEST_F(SyncTest, SemaphoreBoundsConcurrencyUnderContention) {
  Semaphore sem(3);
  std::atomic<int> active{0}, max_active{0};
  std::vector<JoinHandle<void>> tasks;
  for (int t = 0; t < 16; ++t) {
    tasks.push_back(
        rt_.spawn([](Semaphore* s, std::atomic<int>* active, std::atomic<int>* max) -> Task<void> {
          for (int i = 0; i < 20; ++i) {
            auto p = co_await s->acquire();
            int now = ++*active;
            int seen = max->load();
            // `compare_exchange_weak` reloads `seen` on failure. The loop ends once the recorded
            // maximum is at least `now`.
            while (now > seen && !max->compare_exchange_weak(seen, now)) {
            }
            co_await yield_now();
            --*active;
          }
        }(&sem, &active, &max_active)));
  }
  for (auto& t : tasks) ASSERT_TRUE(t.join_blocking().has_value());
  EXPECT_LE(max_active.load(), 3);
  EXPECT_GE(max_active.load(), 1);
  // All 3 permits back shows every dropped permit was returned.
  EXPECT_EQ(sem.available_permits(), 3u);
}

TEST_F(SyncTest, RwLockSharesReadersAndExcludesWriters) {
  RwLock lock;
  {
    auto r1 = lock.try_read();
    ASSERT_TRUE(r1.has_value());
    EXPECT_TRUE(lock.try_read().has_value());
    // A write needs all `kMaxReaders` permits, and two readers hold one each.
    EXPECT_FALSE(lock.try_write().has_value());
  }
  auto w = lock.try_write();
  ASSERT_TRUE(w.has_value());
  // The writer holds every permit, so both kinds of request fail.
  EXPECT_FALSE(lock.try_read().has_value());
  EXPECT_FALSE(lock.try_write().has_value());
}

TEST_F(SyncTest, QueuedWriterHoldsBackLaterReaders) {
  run([]() -> Task<void> {
    RwLock lock;
    std::vector<std::string> order;
    auto r1 = co_await lock.read();
    auto writer = spawn([](RwLock* l, std::vector<std::string>* order) -> Task<void> {
      auto w = co_await l->write();
      order->push_back("writer");
    }(&lock, &order));
    EXPECT_TRUE(co_await until([&] { return lock.queued() == 1; }));
    // Permits are free, but the writer is queued at the head.
    EXPECT_FALSE(lock.try_read().has_value()) << "a reader may not overtake the queued writer";
    auto reader = spawn([](RwLock* l, std::vector<std::string>* order) -> Task<void> {
      auto r = co_await l->read();
      order->push_back("reader");
    }(&lock, &order));
    EXPECT_TRUE(co_await until([&] { return lock.queued() == 2; }));
    // Releasing the single read permit completes the writer's count. The reader then waits for the
    // writer's guard to drop.
    r1.unlock();
    co_await writer.join();
    co_await reader.join();
    EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader"}));
  }());
}

TEST_F(SyncTest, RwLockKeepsAnInvariantUnderContention) {
  RwLock lock;
  int a = 0, b = 0;  // writers keep a == b; readers must never see them differ
  std::atomic<int> torn{0};
  std::vector<JoinHandle<void>> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.push_back(rt_.spawn([](RwLock* l, int* a, int* b) -> Task<void> {
      for (int i = 0; i < 50; ++i) {
        // Each writer bumps `a`, suspends and then bumps `b`. A reader running in that gap would
        // see them differ. 4 writers times 50 gives 200.
        auto w = co_await l->write();
        ++*a;
        co_await yield_now();
        ++*b;
      }
    }(&lock, &a, &b)));
    tasks.push_back(rt_.spawn([](RwLock* l, int* a, int* b, std::atomic<int>* torn) -> Task<void> {
      for (int i = 0; i < 50; ++i) {
        auto r = co_await l->read();
        if (*a != *b) ++*torn;
        co_await yield_now();
      }
    }(&lock, &a, &b, &torn)));
  }
  for (auto& t : tasks) ASSERT_TRUE(t.join_blocking().has_value());
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(a, 200);
  EXPECT_EQ(b, 200);
}

TEST_F(SyncTest, NotifyOneStoresOnePermitAndNotifyWaitersWakesOnlyCurrentWaiters) {
  run([]() -> Task<void> {
    Notify n;
    n.notify_one();
    n.notify_one();  // permits do not add up
    // This consumes the one stored permit, so `late` below has to park.
    co_await n.notified();
    auto late = spawn([](Notify* n) -> Task<void> { co_await n->notified(); }(&n));
    EXPECT_TRUE(co_await until([&] { return n.waiting() == 1; }));
    n.notify_one();
    co_await late.join();

    std::vector<JoinHandle<void>> all;
    for (int i = 0; i < 3; ++i)
      all.push_back(spawn([](Notify* n) -> Task<void> { co_await n->notified(); }(&n)));
    EXPECT_TRUE(co_await until([&] { return n.waiting() == 3; }));
    // Wakes all three and stores no permit.
    n.notify_waiters();
    for (auto& h : all) co_await h.join();
    // notify_waiters left no permit behind.
    auto after = spawn([](Notify* n) -> Task<void> { co_await n->notified(); }(&n));
    EXPECT_TRUE(co_await until([&] { return n.waiting() == 1; }));
    EXPECT_FALSE(after.is_finished());
    // `after` cannot finish any other way, and `waiting()` reaching 0 shows the aborted waiter
    // left the list.
    after.abort();
    co_await after.join();
    EXPECT_EQ(n.waiting(), 0u);
  }());
}

// Notify, semaphore, mutex and read-write lock, each with one wake-up to hand out.
std::vector<testing::HandOffCase> sync_hand_offs() {
  std::vector<testing::HandOffCase> cases;
  // Shared pointers let the copied lambdas share one primitive, which outlives this function until
  // the case is run.
  auto notify = std::make_shared<Notify>();
  cases.push_back({
      .name = "notify_one",
      .wait = [notify] { return notify->notified(); },
      .wake = [notify] { notify->notify_one(); },
      .queued = [notify] { return notify->waiting(); },
  });

  // Zero permits makes both waiters queue. The survivor's permit is dropped when its body ends,
  // which leaves 1 for `check_after`.
  auto sem = std::make_shared<Semaphore>(0);
  cases.push_back({
      .name = "semaphore",
      .wait = [sem]() -> Task<void> {
        return [](std::shared_ptr<Semaphore> s) -> Task<void> {
          auto p = co_await s->acquire(1);
          EXPECT_TRUE(p.has_value());
        }(sem);
      },
      .wake = [sem] { sem->add_permits(1); },
      .queued = [sem] { return sem->queued(); },
      .check_after =
          [sem] { EXPECT_EQ(sem->available_permits(), 1u) << "the survivor gave its permit back"; },
  });

  auto mutex = std::make_shared<Mutex>();
  // A fresh mutex always yields a guard here. The guard is owned by the `wake` lambda, and
  // unlocking it hands the lock to the queue head.
  auto held = std::make_shared<Mutex::Guard>(*mutex->try_lock());
  cases.push_back({
      .name = "mutex",
      .wait = [mutex]() -> Task<void> {
        return [](std::shared_ptr<Mutex> m) -> Task<void> { auto g = co_await m->lock(); }(mutex);
      },
      .wake = [held] { held->unlock(); },
      .queued = [mutex] { return mutex->queued(); },
      .check_after = [mutex] { EXPECT_TRUE(mutex->try_lock().has_value()); },
  });

  for (bool writers : {false, true}) {
    auto lock = std::make_shared<RwLock>();
    // A held write guard makes both readers and writers queue. Unlocking it releases all
    // `kMaxReaders` permits to the head.
    auto writing = std::make_shared<RwLock::WriteGuard>(*lock->try_write());
    cases.push_back({
        .name = writers ? "rwlock writers" : "rwlock readers",
        .wait = [lock, writers]() -> Task<void> {
          return [](std::shared_ptr<RwLock> l, bool w) -> Task<void> {
            if (w) {
              auto g = co_await l->write();
            } else {
              auto g = co_await l->read();
            }
          }(lock, writers);
        },
        .wake = [writing] { writing->unlock(); },
        .queued = [lock] { return lock->queued(); },
        .check_after = [lock] { EXPECT_TRUE(lock->try_write().has_value()); },
    });
  }
  return cases;
}

// A waiter aborted after it was handed the wake-up (permit, lock) passes it on to the next one.
TEST_F(SyncRaceTest, AnAbortedWaiterPassesItsWakeUpOn) {
  // Each case runs in its own `run` call on the single worker.
  for (auto& c : sync_hand_offs()) run(testing::expect_wakeup_passed_on(std::move(c)));
}

// With nobody else waiting, the wake-up an aborted waiter was handed stays stored as the permit.
TEST_F(SyncRaceTest, AnAbortedNotifyWaiterLeavesItsWakeUpAsThePermit) {
  run([]() -> Task<void> {
    Notify n;
    auto waiter = spawn([](Notify* n) -> Task<void> { co_await n->notified(); }(&n));
    EXPECT_TRUE(co_await until([&] { return n.waiting() == 1; }));
    waiter.abort();
    // On one worker the abort reaches the waiter first, so it resumes cancelled with `by_one`
    // true. Its `notify_one` finds nobody queued and stores the permit.
    n.notify_one();
    EXPECT_TRUE((co_await waiter.join()).error().is_aborted());
    auto next = spawn([](Notify* n) -> Task<void> { co_await n->notified(); }(&n));
    // `next` finishes without any new `notify_one`, which shows the permit was kept.
    EXPECT_TRUE(co_await until([&] { return next.is_finished(); })) << "the permit was lost";
    next.abort();
    co_await next.join();
  }());
}

}  // namespace
}  // namespace zembrix_sdk::rt
