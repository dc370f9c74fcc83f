#pragma once

// Helpers of the runtime's own tests.

#include <gtest/gtest.h>

#include "rt/runtime.h"

namespace zembrix_sdk::rt::testing {

// A test with a small runtime of its own; `run` blocks on one task of it.
class RuntimeFixture : public ::testing::Test {
 protected:
  template <typename T>
  T run(Task<T> t) {
    return rt_.block_on(std::move(t));
  }
  Runtime rt_{{.worker_threads = 4, .max_blocking_threads = 1}};
};

// Yields until `pred()` holds (bounded, so a broken primitive fails instead of hanging).
template <typename Pred>
Task<bool> until(Pred pred) {
  for (int i = 0; i < 100000; ++i) {
    if (pred()) co_return true;
    co_await yield_now();
  }
  co_return false;
}

}  // namespace zembrix_sdk::rt::testing
