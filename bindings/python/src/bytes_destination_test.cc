#include "bytes_destination.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "glue.h"
#include "python_testing.h"
#include "rt/runtime.h"
#include "runtime.h"

namespace zembrix_py {
namespace {

namespace rt = zembrix_sdk::rt;

rt::Task<bool> reserve_and_fill(std::shared_ptr<BytesDestination> destination, std::size_t size, char fill) {
  auto reserved = co_await destination->reserve(size);
  if (!reserved) co_return false;
  std::memset(*reserved, fill, size);
  co_return true;
}

rt::Task<void> drop(std::shared_ptr<BytesDestination> destination) {
  destination.reset();
  co_return;
}

// A destination of `size` bytes filled with `fill` by a task of `runtime`, while this thread has
// given the interpreter lock up (a large reservation takes it on the blocking pool).
std::shared_ptr<BytesDestination> filled(rt::Runtime& runtime, std::size_t size, char fill) {
  auto destination = std::make_shared<BytesDestination>();
  detail::ReleasedLock unlocked;
  EXPECT_TRUE(runtime.block_on(reserve_and_fill(destination, size, fill)));
  return destination;
}

std::string contents(PyObject* bytes) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (bytes == nullptr || PyBytes_AsStringAndSize(bytes, &data, &size) != 0) return "<not bytes>";
  return std::string(data, static_cast<std::size_t>(size));
}

TEST(BytesDestinationTest, ALargeResultIsHandedOverAsItsOwnObjectAnyOtherOneCopied) {
  rt::Runtime runtime({.worker_threads = 2});
  auto large = filled(runtime, kDirectBytesFrom, 'x');
  EXPECT_TRUE(large->is_object());
  Ref whole = Ref::steal(large->to_py(kDirectBytesFrom));
  EXPECT_EQ(contents(whole.get()), std::string(kDirectBytesFrom, 'x'));
  EXPECT_FALSE(large->is_object()) << "the object was handed over, not copied";

  // A result shorter than what was reserved is copied at its own size.
  auto longer = filled(runtime, 2 * kDirectBytesFrom, 'y');
  Ref prefix = Ref::steal(longer->to_py(100));
  EXPECT_EQ(contents(prefix.get()), std::string(100, 'y'));
  EXPECT_TRUE(longer->is_object());

  auto small = filled(runtime, kDirectBytesFrom - 1, 'z');
  EXPECT_FALSE(small->is_object());
  Ref copied = Ref::steal(small->to_py(kDirectBytesFrom - 1));
  EXPECT_EQ(contents(copied.get()), std::string(kDirectBytesFrom - 1, 'z'));

  Ref empty = Ref::steal(read_bytes_to_py(ReadBytes{}));
  EXPECT_EQ(contents(empty.get()), "");
}

// A destination whose read failed or was abandoned goes on whatever thread drops it last; its
// object is let go later, under the interpreter lock.
TEST(BytesDestinationTest, AnObjectNeverHandedOverIsLetGoUnderTheInterpreterLock) {
  rt::Runtime runtime({.worker_threads = 2});
  ASSERT_TRUE(testing::run_python("import tracemalloc\ntracemalloc.start()\n"));
  Ref base = testing::run_python("import tracemalloc\nbase = tracemalloc.get_traced_memory()[0]\n");
  ASSERT_TRUE(base);
  PyObject* base_value = PyDict_GetItemString(base.get(), "base");
  ASSERT_NE(base_value, nullptr);
  auto destination = filled(runtime, 8 * kDirectBytesFrom, 'q');
  ASSERT_TRUE(destination->is_object());
  EXPECT_TRUE(
      testing::run_python("import tracemalloc\nassert tracemalloc.get_traced_memory()[0] - base >= 8 << 20\n",
                          {{"base", Py_NewRef(base_value)}}));
  {
    detail::ReleasedLock unlocked;
    runtime.block_on(drop(std::move(destination)));
  }
  EXPECT_TRUE(testing::run_python(R"py(
import time, tracemalloc
deadline = time.monotonic() + 30
while tracemalloc.get_traced_memory()[0] - base >= 1 << 20:
    assert time.monotonic() < deadline, "the object was never let go"
    time.sleep(0.01)
tracemalloc.stop()
)py",
                                  {{"base", Py_NewRef(base_value)}}));
}

}  // namespace
}  // namespace zembrix_py
