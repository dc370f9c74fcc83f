#include "rt/runtime.h"

#include <gtest/gtest.h>

namespace zembrix_sdk::rt {
namespace {

Task<int> add(int a, int b) { co_return a + b; }

Task<bool> on_runtime_thread() { co_return is_runtime_thread(); }

TEST(Runtime, BlockOnReturnsTheTaskResultAndRunsOnARuntimeThread) {
  Runtime rt({.worker_threads = 2, .max_blocking_threads = 1});
  EXPECT_EQ(rt.block_on(add(2, 3)), 5);
  EXPECT_TRUE(rt.block_on(on_runtime_thread()));
  EXPECT_FALSE(is_runtime_thread());
}

}  // namespace
}  // namespace zembrix_sdk::rt
