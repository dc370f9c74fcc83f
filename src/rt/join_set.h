#pragma once

// A set of spawned tasks of one result type, joined in completion order.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "rt/runtime.h"
#include "rt/wait.h"

namespace zembrix_sdk::rt {

namespace detail {
// Lets tests look at a set's bookkeeping.
template <typename Set>
struct JoinSetPeer;
}  // namespace detail

// Owns its tasks: destroying the set aborts the ones still running (they unwind in the
// background, and their results are dropped). A task ends when its coroutine returns, fails or
// is aborted; its result then waits in the set for `join_next`. Used by one owner task at a
// time. A cancelled `join_next` takes no result out of the set.
template <typename T>
class JoinSet {
 public:
  JoinSet() : core_(std::make_shared<Core>()) {}
  JoinSet(const JoinSet&) = delete;
  JoinSet& operator=(const JoinSet&) = delete;
  ~JoinSet() { abort_all(); }

  // Spawns `task` on the runtime of the calling thread (or on `rt`).
  void spawn(Task<T> task) {
    Runtime* rt = Runtime::current();
    if (!rt) detail::fatal_no_runtime();
    spawn_on(*rt, std::move(task));
  }
  void spawn_on(Runtime& rt, Task<T> task) {
    std::uint64_t id;
    {
      std::lock_guard lock(core_->mu);
      id = core_->next_id++;
      ++core_->running;
    }
    // From a runtime thread the task runs at once up to its first suspension, so it may have
    // ended (and filed its result) before its handle is stored.
    auto handle = rt.spawn(track(core_, id, std::move(task)));
    std::lock_guard lock(core_->mu);
    if (!core_->ended_unstored.erase(id)) core_->handles.emplace(id, std::move(handle));
  }

  // The result of the next task to finish, or nullopt when the set is empty.
  Task<std::optional<JoinResult<T>>> join_next() {
    auto core = core_;
    if (detail::is_cancelled(co_await boost::asio::this_coro::cancellation_state)) detail::throw_aborted();
    while (true) {
      {
        std::lock_guard lock(core->mu);
        if (!core->results.empty()) {
          auto r = std::move(core->results.front());
          core->results.pop_front();
          co_return std::optional<JoinResult<T>>(std::move(r));
        }
        if (core->running == 0) co_return std::nullopt;
      }
      co_await detail::wait_on<bool>(core, core->mu, core->waiters, [&]() -> std::optional<bool> {
        if (!core->results.empty() || core->running == 0) return true;
        return std::nullopt;
      });
      if (detail::is_cancelled(co_await boost::asio::this_coro::cancellation_state)) {
        // Leave the result in the set, and the wake-up to another joiner.
        std::unique_lock lock(core->mu);
        auto next = core->waiters.pop();
        lock.unlock();
        if (next) detail::wake(next, true);
        detail::throw_aborted();
      }
    }
  }

  // Aborts every task still running; their results (aborted) still come out of join_next. The
  // handles stay in the set until their tasks have ended, so an ending task always finds and
  // drops its own.
  void abort_all() {
    std::vector<JoinHandle<void>> running;
    {
      std::lock_guard lock(core_->mu);
      running.reserve(core_->handles.size());
      for (const auto& [_, h] : core_->handles) running.push_back(h);
    }
    for (auto& h : running) h.abort();
  }

  // Tasks not yet joined (running or finished with a result waiting).
  std::size_t size() const {
    std::lock_guard lock(core_->mu);
    return core_->running + core_->results.size();
  }
  bool empty() const { return size() == 0; }

 private:
  struct Core {
    std::mutex mu;
    std::uint64_t next_id = 0;
    std::size_t running = 0;
    std::unordered_map<std::uint64_t, JoinHandle<void>> handles;  // tasks running
    std::unordered_set<std::uint64_t> ended_unstored;             // ended before spawn_on stored their handle
    std::deque<JoinResult<T>> results;
    detail::WaitList<bool> waiters;
  };

  // Runs the task and files its outcome in the set, including an abort or a failure.
  static Task<void> track(std::shared_ptr<Core> core, std::uint64_t id, Task<T> task) {
    struct Filer {
      std::shared_ptr<Core> core;
      std::uint64_t id;
      std::optional<JoinResult<T>> result;
      ~Filer() {
        std::unique_lock lock(core->mu);
        core->results.push_back(
            result ? std::move(*result)
                   : JoinResult<T>(std::unexpected(JoinError{JoinError::Kind::aborted, "task aborted"})));
        --core->running;
        if (!core->handles.erase(id)) core->ended_unstored.insert(id);
        auto w = core->waiters.pop();
        lock.unlock();
        if (w) detail::wake(w, true);
      }
    } filer{core, id, std::nullopt};
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        filer.result.emplace();
      } else {
        filer.result.emplace(co_await std::move(task));
      }
    } catch (...) {
      filer.result.emplace(std::unexpected(detail::error_from_exception(std::current_exception())));
      // An abort unwinds through here too; the filer records it either way.
    }
  }

  friend struct detail::JoinSetPeer<JoinSet>;
  std::shared_ptr<Core> core_;
};

}  // namespace zembrix_sdk::rt
