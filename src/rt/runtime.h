#pragma once

// The asynchronous runtime: every operation of the library is a coroutine (`Task<T>`) on
// one multi-threaded executor built on Boost.Asio.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <cstddef>
#include <memory>

namespace zembrix_sdk::rt {

template <typename T = void>
using Task = boost::asio::awaitable<T>;

using Executor = boost::asio::any_io_executor;

struct RuntimeOptions {
  std::size_t worker_threads = 4;
  std::size_t max_blocking_threads = 64;
};

// A multi-threaded executor for coroutines plus a separate pool for blocking work.
// Destroying the runtime stops both pools and joins their threads.
class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return workers_.get_executor(); }
  Executor blocking_executor() { return blocking_.get_executor(); }
  const RuntimeOptions& options() const { return options_; }

  // Runs `task` on the runtime and waits for its result from a plain (non-runtime) thread.
  template <typename T>
  T block_on(Task<T> task) {
    return boost::asio::co_spawn(executor(), std::move(task), boost::asio::use_future).get();
  }

 private:
  RuntimeOptions options_;
  boost::asio::thread_pool workers_;
  boost::asio::thread_pool blocking_;
};

// True on a thread that belongs to any runtime's worker or blocking pool.
bool is_runtime_thread();

}  // namespace zembrix_sdk::rt
