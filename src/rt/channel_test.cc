/*
 * Exercises the channel, oneshot and watch types on the runtime test fixtures: back-pressure,
 * ordering, what dropping or closing either side does, delivery under many producers and
 * consumers, select, and cancellation. Most tests run one coroutine through `run`; the contention
 * tests spawn tasks on `rt_` and join them from the test thread. The race tests use a one-worker
 * fixture, and `channel_hand_offs` supplies wait, wake, queue-count and check callbacks to
 * `testing::expect_wakeup_passed_on`. Both hand-off cases share one channel, so the first case's
 * final check leaves it full for the second.
 */
#include "rt/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "rt/runtime_testing.h"
#include "rt/time.h"

namespace zembrix_sdk::rt {
namespace {

using ChannelTest = testing::RuntimeFixture;
using ChannelRaceTest = testing::OneWorkerFixture;
using testing::until;

TEST_F(ChannelTest, BoundedChannelHoldsBackAFastProducer) {
  run([]() -> Task<void> {
    auto [tx, rx] = channel<int>(2);
    std::atomic<int> sent{0};
    auto producer = spawn([](Sender<int> tx, std::atomic<int>* sent) -> Task<void> {
      for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE((co_await tx.send(i)).has_value());
        ++*sent;
      }
    }(tx, &sent));
    // With capacity 2, the sends of 0 and 1 fit in the buffer; the third send has to wait for
    // room.
    EXPECT_TRUE(co_await until([&] { return sent.load() == 2; }));
    // Yielding gives the producer many chances to run, so a send that did not wait would push
    // `sent` past 2.
    for (int i = 0; i < 50; ++i) co_await yield_now();
    EXPECT_EQ(sent.load(), 2) << "the producer must wait for room";
    auto full = tx.try_send(99);
    // The failed `try_send` hands back 99 and leaves the buffer unchanged, which is why receives
    // later yield 1..9 with no 99.
    EXPECT_TRUE(!full && full.error().is_full() && full.error().value == 99);

    // Taking 0 frees one slot, and `try_pop` wakes the waiting sender for it.
    EXPECT_EQ(co_await rx.recv(), 0);
    EXPECT_TRUE(co_await until([&] { return sent.load() == 3; }));
    for (int i = 0; i < 50; ++i) co_await yield_now();
    // After the third send the buffer holds 1 and 2 again, so the producer waits once more.
    EXPECT_EQ(sent.load(), 3) << "one receive makes room for exactly one value";

    for (int want = 1; want < 10; ++want) EXPECT_EQ(co_await rx.recv(), want);
    co_await producer.join();
  }());
}

TEST_F(ChannelTest, CapacityOneKeepsOrderBetweenTwoTasks) {
  run([]() -> Task<void> {
    auto [tx, rx] = channel<std::string>(1);
    auto producer = spawn([](Sender<std::string> tx) -> Task<void> {
      // `tx` was moved into this task, so when the task ends its Sender is the last one and
      // closing follows from its destructor.
      for (int i = 0; i < 100; ++i) co_await tx.send(std::to_string(i));
    }(std::move(tx)));
    for (int i = 0; i < 100; ++i) EXPECT_EQ(co_await rx.recv(), std::to_string(i));
    EXPECT_EQ(co_await rx.recv(), std::nullopt) << "the only sender is gone";
    co_await producer.join();
  }());
}

TEST_F(ChannelTest, ReceiversDrainThenLearnTheSendersAreGone) {
  run([]() -> Task<void> {
    auto [tx, rx] = channel<int>(4);
    // The copy makes the sender count 2, so dropping only one of them leaves the channel open.
    auto tx2 = tx;
    EXPECT_TRUE(tx.try_send(1).has_value());
    EXPECT_TRUE(tx2.try_send(2).has_value());
    { auto drop = std::move(tx); }
    EXPECT_FALSE(rx.is_closed()) << "one sender is left";
    { auto drop = std::move(tx2); }
    // Closing keeps buffered values: both are drained in send order before `nullopt`.
    EXPECT_EQ(co_await rx.recv(), 1);
    EXPECT_EQ(co_await rx.recv(), 2);
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::closed);
  }());
}

TEST_F(ChannelTest, SendersFailWithTheirValueOnceTheReceiverIsGone) {
  run([]() -> Task<void> {
    auto [tx, rx] = channel<std::unique_ptr<int>>(1);
    EXPECT_TRUE(tx.try_send(std::make_unique<int>(1)).has_value());
    // The buffer of capacity 1 already holds 1, so this send parks waiting for room.
    auto blocked = spawn([](Sender<std::unique_ptr<int>> tx) -> Task<int> {
      auto r = co_await tx.send(std::make_unique<int>(2));
      // Returns 0 on success, otherwise the value handed back in the error, so the test can tell
      // which value came back.
      co_return r ? 0 : *r.error().value;
    }(tx));
    for (int i = 0; i < 20; ++i) co_await yield_now();
    EXPECT_FALSE(blocked.is_finished());
    { auto drop = std::move(rx); }
    EXPECT_EQ(*(co_await blocked.join()), 2) << "the waiting sender gets its value back";
    auto r = tx.try_send(std::make_unique<int>(3));
    EXPECT_TRUE(!r && r.error().is_closed() && *r.error().value == 3);
    EXPECT_TRUE(tx.is_closed());
  }());
}

TEST_F(ChannelTest, CloseStopsSendsButKeepsBufferedValues) {
  run([]() -> Task<void> {
    auto [tx, rx] = channel<int>(2);
    co_await tx.send(1);
    // Closing from the receiving side fails the next send at once, even though the buffer still
    // has room.
    rx.close();
    EXPECT_FALSE((co_await tx.send(2)).has_value());
    EXPECT_EQ(co_await rx.recv(), 1);
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
  }());
}

TEST_F(ChannelTest, ManyProducersAndConsumersDeliverEveryValueOnce) {
  auto [tx, rx] = channel<int>(4);
  std::vector<JoinHandle<std::vector<int>>> consumers;
  for (int c = 0; c < 3; ++c) {
    // Each consumer owns a copy of `rx`; the local one is dropped next, so only consumers keep the
    // receiving side alive.
    consumers.push_back(rt_.spawn([](Receiver<int> rx) -> Task<std::vector<int>> {
      std::vector<int> got;
      while (auto v = co_await rx.recv()) got.push_back(*v);
      co_return got;
    }(rx)));
  }
  { auto drop = std::move(rx); }
  std::vector<JoinHandle<void>> producers;
  for (int p = 0; p < 4; ++p) {
    producers.push_back(rt_.spawn([](Sender<int> tx, int p) -> Task<void> {
      // Values `p * 1000 + i` with `i < 500` are distinct across producers, so duplicates or
      // losses show up in the per-value counts.
      for (int i = 0; i < 500; ++i) EXPECT_TRUE((co_await tx.send(p * 1000 + i)).has_value());
    }(tx, p)));
  }
  { auto drop = std::move(tx); }
  for (auto& p : producers) ASSERT_TRUE(p.join_blocking().has_value());
  std::multiset<int> all;
  for (auto& c : consumers) {
    auto got = c.join_blocking();
    ASSERT_TRUE(got.has_value());
    all.insert(got->begin(), got->end());
  }
  // 4 producers times 500 values gives 2000.
  ASSERT_EQ(all.size(), 2000u);
  for (int p = 0; p < 4; ++p) {
    for (int i = 0; i < 500; ++i) EXPECT_EQ(all.count(p * 1000 + i), 1u);
  }
}

TEST_F(ChannelTest, AnAbortedReceiverTakesNothing) {
  run([]() -> Task<void> {
    auto [tx, rx] = channel<int>(1);
    // `rx2` keeps a receiver alive after the aborted task's copy is dropped.
    auto rx2 = rx;
    auto first =
        spawn([](Receiver<int> rx) -> Task<std::optional<int>> { co_return co_await rx.recv(); }(rx));
    for (int i = 0; i < 20; ++i) co_await yield_now();
    first.abort();
    EXPECT_FALSE((co_await first.join()).has_value());
    // Capacity 1 with an empty buffer, so this send completes without waiting; the value must stay
    // buffered for `rx2`, not go to the aborted receiver.
    co_await tx.send(5);
    EXPECT_EQ(rx2.try_recv(), 5) << "the value waits for a live receiver";
  }());
}

TEST_F(ChannelTest, SelectPrefersTheEarlierReadyBranchAndTheLoserKeepsItsValue) {
  run([]() -> Task<void> {
    auto [tx1, rx1] = channel<int>(1);
    auto [tx2, rx2] = channel<int>(1);
    co_await tx1.send(1);
    co_await tx2.send(2);
    // Both channels are ready; the first argument wins, and the cancelled `rx2.recv()` must leave
    // 2 in its channel.
    auto r = co_await select(rx1.recv(), rx2.recv());
    EXPECT_EQ(r.index(), 0u);
    EXPECT_EQ(std::get<0>(r), 1);
    EXPECT_EQ(rx2.try_recv(), 2) << "the cancelled branch did not take the value";

    co_await tx1.send(3);
    co_await tx2.send(4);
    // Swapping the argument order swaps the winner, so the preference follows argument position,
    // not the channel.
    auto r2 = co_await select(rx2.recv(), rx1.recv());
    EXPECT_EQ(r2.index(), 0u);
    EXPECT_EQ(std::get<0>(r2), 4);
    EXPECT_EQ(rx1.try_recv(), 3);
  }());
}

TEST_F(ChannelTest, OneshotDeliversOnceOrReportsTheDroppedSide) {
  run([]() -> Task<void> {
    auto [tx, rx] = oneshot<std::string>();
    auto waiter = spawn([](OneshotReceiver<std::string> rx) -> Task<std::string> {
      auto v = co_await rx.recv();
      co_return v ? *v : "closed";
    }(std::move(rx)));
    // `send` moves the inner Sender into a local that is destroyed on return, so the value is
    // buffered and the channel closed in one call.
    EXPECT_TRUE(std::move(tx).send("done").has_value());
    EXPECT_EQ(*(co_await waiter.join()), "done");

    auto [tx2, rx2] = oneshot<int>();
    { auto drop = std::move(tx2); }
    EXPECT_FALSE((co_await rx2.recv()).has_value()) << "sender dropped without sending";

    auto [tx3, rx3] = oneshot<int>();
    { auto drop = std::move(rx3); }
    EXPECT_TRUE(tx3.is_closed());
    auto sent = std::move(tx3).send(9);
    EXPECT_TRUE(!sent && sent.error() == 9) << "the value comes back";
  }());
}

TEST_F(ChannelTest, WatchReceiversSeeTheLatestValueAndLearnTheSenderIsGone) {
  run([]() -> Task<void> {
    auto [tx, rx] = watch<int>(0);
    EXPECT_EQ(rx.borrow(), 0);
    // The receiver starts with the initial version marked seen, so there is no change yet.
    EXPECT_EQ(rx.has_changed(), false);
    // `subscribe` also marks the current version seen, so the waiter below parks until the next
    // send.
    auto rx2 = tx.subscribe();
    auto waiter = spawn([](WatchReceiver<int> rx) -> Task<int> {
      auto r = co_await rx.changed();
      co_return r ? rx.borrow_and_update() : -1;
    }(rx2));
    for (int i = 0; i < 20; ++i) co_await yield_now();
    EXPECT_FALSE(waiter.is_finished()) << "no change yet";
    tx.send(1);
    EXPECT_EQ(*(co_await waiter.join()), 1);

    tx.send(2);
    // `send(2)` and `send_modify` raise the version twice, but `rx` sees a single change carrying
    // the latest value, 3.
    tx.send_modify([](int& v) { v += 1; });
    EXPECT_TRUE((co_await rx.changed()).has_value());
    EXPECT_EQ(rx.borrow_and_update(), 3) << "changes coalesce into the latest value";

    tx.send(4);
    { auto drop = std::move(tx); }
    // `changed` checks the version before `sender_alive`, so a value sent just before the sender
    // was dropped is still reported.
    EXPECT_TRUE((co_await rx.changed()).has_value()) << "the last value is still delivered";
    EXPECT_EQ(rx.borrow_and_update(), 4);
    EXPECT_FALSE((co_await rx.changed()).has_value()) << "then the sender's absence";
    // `has_changed` reports Closed as soon as the sender is gone, whether or not a change is
    // unseen.
    EXPECT_FALSE(rx.has_changed().has_value());
  }());
}

TEST_F(ChannelTest, WatchWakesEveryReceiverUnderContention) {
  auto [tx, rx] = watch<int>(0);
  std::vector<JoinHandle<int>> receivers;
  for (int r = 0; r < 4; ++r) {
    receivers.push_back(rt_.spawn([](WatchReceiver<int> rx) -> Task<int> {
      int last = 0;
      // Receivers may skip intermediate values, but each must end on 1000: the sender's destructor
      // wakes them after the last send, and an unseen change is reported before Closed.
      while ((co_await rx.changed()).has_value()) {
        int v = rx.borrow_and_update();
        EXPECT_GE(v, last) << "values only move forward";
        last = v;
      }
      co_return last;
    }(rx)));
  }
  auto sender = rt_.spawn([](WatchSender<int> tx) -> Task<void> {
    for (int i = 1; i <= 1000; ++i) {
      tx.send(i);
      if (i % 10 == 0) co_await yield_now();
    }
  }(std::move(tx)));
  ASSERT_TRUE(sender.join_blocking().has_value());
  for (auto& r : receivers) EXPECT_EQ(*r.join_blocking(), 1000);
}

// Counts the tasks inside a wait. On one worker a task that entered the wait has parked in it:
// nothing between entering and parking suspends.
struct InWait {
  // Counts up on entry; the destructor counts down when the coroutine finishes, including when an
  // abort unwinds it.
  explicit InWait(std::atomic<int>* n) : n(n) { ++*n; }
  ~InWait() { --*n; }
  std::atomic<int>* n;
};

// Two receivers waiting for a value, then two senders waiting for room, on one channel.
std::vector<testing::HandOffCase> channel_hand_offs() {
  // One channel of capacity 1 for both cases; the receivers' check leaves it full so the senders'
  // case starts with senders waiting.
  auto [tx, rx] = channel<int>(1);
  auto waiting = std::make_shared<std::atomic<int>>(0);
  auto in_wait = [waiting] { return static_cast<std::size_t>(waiting->load()); };
  std::vector<testing::HandOffCase> cases;
  cases.push_back({
      .name = "recv with two receivers",
      .wait = [rx, waiting]() -> Task<void> {
        // State is passed as parameters, not captures, because a coroutine frame copies its
        // parameters but only references a lambda's captures, which would die with the closure.
        return [](Receiver<int> rx, std::shared_ptr<std::atomic<int>> waiting) -> Task<void> {
          InWait in(waiting.get());
          EXPECT_EQ(co_await rx.recv(), 7);
        }(rx, waiting);
      },
      .wake = [tx] { EXPECT_TRUE(Sender<int>(tx).try_send(7).has_value()); },
      .queued = in_wait,
      .check_after =
          [rx, tx] {
            // The one value was taken by the surviving receiver, so none is left buffered.
            EXPECT_FALSE(Receiver<int>(rx).try_recv().has_value()) << "the survivor took the value";
            EXPECT_TRUE(Sender<int>(tx).try_send(1).has_value());  // full for the senders' case
          },
  });
  cases.push_back({
      .name = "send with two senders",
      .wait = [tx, waiting]() -> Task<void> {
        return [](Sender<int> tx, std::shared_ptr<std::atomic<int>> waiting) -> Task<void> {
          InWait in(waiting.get());
          // With 1 buffered, both senders wait; the wake takes that 1 and frees room for exactly
          // one of them.
          EXPECT_TRUE((co_await tx.send(2)).has_value());
        }(tx, waiting);
      },
      .wake = [rx] { EXPECT_EQ(Receiver<int>(rx).try_recv(), 1); },
      .queued = in_wait,
      .check_after =
          [rx] {
            Receiver<int> r(rx);
            // Only a single 2 arrives, so the aborted sender sent nothing.
            EXPECT_EQ(r.try_recv(), 2) << "the survivor's value, and only that one, was sent";
            EXPECT_FALSE(r.try_recv().has_value());
          },
  });
  return cases;
}

// A receiver or sender aborted after it was woken passes the wake-up on to the next one, so a
// value does not stay buffered while a live receiver stays parked (nor room stay unused).
TEST_F(ChannelRaceTest, AnAbortedWaiterPassesItsWakeUpOn) {
  // Each case runs as its own top-level task.
  for (auto& c : channel_hand_offs()) run(testing::expect_wakeup_passed_on(std::move(c)));
}

// What a cancelled receive was woken for stays in the channel for the next receive.
TEST_F(ChannelRaceTest, AnAbortedReceiveLeavesTheValueOrTheChangeUnseen) {
  run([]() -> Task<void> {
    std::atomic<int> waiting{0};
    auto [otx, orx] = oneshot<int>();
    // The task gets a pointer so the test keeps the receiver and can check what was left in it.
    auto oneshot_waiter = spawn([](OneshotReceiver<int>* rx, std::atomic<int>* waiting) -> Task<void> {
      InWait in(waiting);
      co_await rx->recv();
    }(&orx, &waiting));
    // On one worker, a count of 1 means the waiter has already parked in its receive.
    EXPECT_TRUE(co_await until([&] { return waiting.load() == 1; }));
    oneshot_waiter.abort();
    // Sending after the abort makes the wake-up land on a waiter that is about to observe
    // cancellation.
    EXPECT_TRUE(std::move(otx).send(5).has_value());
    EXPECT_TRUE((co_await oneshot_waiter.join()).error().is_aborted());
    EXPECT_EQ(orx.try_recv(), 5);

    auto [wtx, wrx] = watch<int>(0);
    auto watcher = spawn([](WatchReceiver<int>* rx, std::atomic<int>* waiting) -> Task<void> {
      InWait in(waiting);
      // The counter is back at 0 here because the aborted oneshot waiter's InWait was destroyed by
      // the unwind.
      co_await rx->changed();
    }(&wrx, &waiting));
    EXPECT_TRUE(co_await until([&] { return waiting.load() == 1; }));
    watcher.abort();
    wtx.send(1);
    auto r = co_await watcher.join();
    EXPECT_TRUE(!r && r.error().is_aborted());
    // The aborted wait left `seen_` at the old version, so the change from `send(1)` is still
    // unseen.
    EXPECT_EQ(wrx.has_changed(), true) << "the aborted wait marked the change seen";
  }());
}

}  // namespace
}  // namespace zembrix_sdk::rt
