// The private plumbing of the block streams: task abort and the queue's end marker.

#include <gtest/gtest.h>

#include "client/block_stream_internal.h"

namespace zembrix_sdk::client::worker::detail {
namespace {

// The task waits in `receive` on an empty queue that is never sent to or ended, so only the abort
// can finish it; the five-second limit turns a missed abort into `kTimedOut` instead of a hang.
TEST(TaskHandleTest, AbortStopsATaskAtItsSuspensionPoint) {
  rt::Runtime runtime;
  auto queue = std::make_shared<Queue<int>>(runtime.executor(), 4);
  auto task = TaskHandle::spawn(runtime.executor(), [](std::shared_ptr<Queue<int>> q) -> rt::Task<void> {
    co_await q->receive();
  }(queue));
  task.abort();
  auto ending = runtime.block_on([](TaskHandle t) -> rt::Task<TaskHandle::Ending> {
    co_return co_await t.wait_for(std::chrono::seconds(5));
  }(task));
  EXPECT_EQ(ending.outcome, TaskHandle::Outcome::kCancelled) << ending.description;
}

TEST(QueueTest, EndDeliversQueuedItemsFirst) {
  rt::Runtime runtime;
  auto queue = std::make_shared<Queue<int>>(runtime.executor(), 2);
  EXPECT_EQ(queue->try_send(1), Queue<int>::Offer::kAccepted);
  EXPECT_EQ(queue->try_send(2), Queue<int>::Offer::kAccepted);
  // With capacity 2 the third offer is refused as `kFull`, which leaves no room for the end
  // marker; `receive` still yields 1 and 2, then finds the channel empty with `ending_` set and
  // stops.
  EXPECT_EQ(queue->try_send(3), Queue<int>::Offer::kFull);
  queue->end();  // the queue is full: the end is implied
  auto got = runtime.block_on([](std::shared_ptr<Queue<int>> q) -> rt::Task<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await q->receive()) out.push_back(*v);
    co_return out;
  }(queue));
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  queue->close();
  // After the consumer closes, `try_send` sees the closed flag and answers `kClosed`, not `kFull`.
  EXPECT_EQ(queue->try_send(4), Queue<int>::Offer::kClosed);
}

}  // namespace
}  // namespace zembrix_sdk::client::worker::detail
