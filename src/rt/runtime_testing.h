#pragma once

// Helpers of the runtime's own tests.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

#include "rt/runtime.h"

namespace zembrix_sdk::rt::testing {

// A test with a small runtime of its own; `run` blocks on one task of it.
template <std::size_t Workers>
class BasicRuntimeFixture : public ::testing::Test {
 protected:
  template <typename T>
  T run(Task<T> t) {
    return rt_.block_on(std::move(t));
  }
  Runtime rt_{{.worker_threads = Workers, .max_blocking_threads = 1}};
};
using RuntimeFixture = BasicRuntimeFixture<4>;
// One worker thread: tasks interleave only at suspension points, in the order their resumptions
// were queued. Race tests use it to queue an abort ahead of a wake-up.
using OneWorkerFixture = BasicRuntimeFixture<1>;

// Waits on the calling (plain) thread until `done()` holds, for at most `limit`; false if it never
// did. For what other threads finish on their own.
template <typename Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Yields until `pred()` holds (bounded, so a broken primitive fails instead of hanging).
template <typename Pred>
Task<bool> until(Pred pred) {
  for (int i = 0; i < 100000; ++i) {
    if (pred()) co_return true;
    co_await yield_now();
  }
  co_return false;
}

// A primitive whose single wake-up must never be lost: `wait()` parks a task until one wake-up
// (`wake()`) reaches it; `queued()` counts the tasks parked.
struct HandOffCase {
  std::string name;
  std::function<Task<void>()> wait;
  std::function<void()> wake;
  std::function<std::size_t()> queued;
  // Optional: checks the primitive's state once both waiters have ended.
  std::function<void()> check_after = [] {};
};

// Parks two waiters, aborts the first and then, from the same worker thread, hands it the
// wake-up: the abort reaches the first waiter's strand before the wake-up does, so it resumes
// holding a wake-up it must pass on. The second waiter has to get it. Run on one worker.
inline Task<void> expect_wakeup_passed_on(HandOffCase c) {
  auto first = spawn(c.wait());
  EXPECT_TRUE(co_await until([&] { return c.queued() == 1; })) << c.name;
  auto second = spawn(c.wait());
  EXPECT_TRUE(co_await until([&] { return c.queued() == 2; })) << c.name;
  first.abort();
  c.wake();
  auto r = co_await first.join();
  EXPECT_TRUE(!r && r.error().is_aborted()) << c.name << ": the aborted waiter ended with its abort";
  EXPECT_TRUE(co_await until([&] { return second.is_finished(); })) << c.name << ": the wake-up was lost";
  EXPECT_EQ(c.queued(), 0u) << c.name;
  second.abort();  // lets a failed case end
  co_await second.join();
  c.check_after();
}

}  // namespace zembrix_sdk::rt::testing
