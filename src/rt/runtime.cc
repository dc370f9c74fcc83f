#include "rt/runtime.h"

#include <boost/asio/post.hpp>
#include <future>
#include <latch>
#include <vector>

namespace zembrix_sdk::rt {
namespace {

thread_local bool t_runtime_thread = false;

// Marks every thread of `pool` as a runtime thread before any task runs on it. Each mark
// holds its thread until all are placed, so every thread takes exactly one.
void mark_threads(boost::asio::thread_pool& pool, std::size_t count) {
  std::latch placed(static_cast<std::ptrdiff_t>(count));
  std::vector<std::future<void>> marks;
  for (std::size_t i = 0; i < count; ++i) {
    marks.push_back(boost::asio::post(pool, boost::asio::use_future([&placed] {
                                        t_runtime_thread = true;
                                        placed.arrive_and_wait();
                                      })));
  }
  for (auto& m : marks) m.wait();
}

}  // namespace

Runtime::Runtime(RuntimeOptions options)
    : options_(options), workers_(options.worker_threads), blocking_(options.max_blocking_threads) {
  mark_threads(workers_, options.worker_threads);
  mark_threads(blocking_, options.max_blocking_threads);
}

Runtime::~Runtime() {
  workers_.join();
  blocking_.join();
}

bool is_runtime_thread() { return t_runtime_thread; }

}  // namespace zembrix_sdk::rt
