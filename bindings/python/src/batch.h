#pragma once

// `run_batch`: one operation applied to every item of a list with bounded concurrency, the loop
// behind the batch methods of both Python clients.
//
// Contract:
//  - At most BATCH_CONCURRENCY_LIMIT items are held at once, counting the item operations still
//    running and the finished outcomes that wait for an earlier item. Item k therefore starts
//    only after items 0 to k-64 have finished and been collected, in input order.
//  - Every item runs to completion; a failed item neither stops the batch nor cancels the others.
//  - The result comes once every item has finished: the values in input order, or the error of
//    the first failed item in input order. The order in which items finish changes neither.
//    Every other outcome is released.
//  - Cancelling the batch (aborting the task that awaits it) starts no further item, cancels the
//    running ones at their current suspension point, waits for them to unwind, releases the
//    outcomes gathered so far and ends the batch with the runtime's cancellation. A request an
//    item had already sent may still take effect at the server.
//
// The item operations are coroutines of the batch, not tasks of their own: they run on the
// strand of the task that awaits the batch, make progress only while that task runs, and none
// of them outlives the batch.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "rt/runtime.h"
#include "rt/time.h"

namespace zembrix_py {

// The most items one batch holds at once (see the contract above).
inline constexpr std::size_t BATCH_CONCURRENCY_LIMIT = 64;

// What a batch of item operations yielding std::expected<V, E> resolves to: the values in input
// order (nothing for void items) or the first error in input order.
template <typename V, typename E>
using BatchResult = std::expected<std::conditional_t<std::is_void_v<V>, void, std::vector<V>>, E>;

namespace batch_detail {

namespace asio = boost::asio;
namespace rt = zembrix_sdk::rt;

// The state one batch shares with the completion handlers of its items. Touched only on the
// batch's strand, so it needs no lock.
template <typename V, typename E>
struct Core {
  struct Slot {
    std::optional<std::expected<V, E>> outcome;
    std::exception_ptr failure;  // what escaped the item instead of an outcome
    bool finished = false;
    // Cancels the item; shared with the item's completion handler, which keeps it alive as long
    // as the item runs.
    std::shared_ptr<asio::cancellation_signal> cancel;
  };

  std::deque<Slot> window;  // items collected .. collected + window.size() - 1
  std::size_t collected = 0;
  std::size_t running = 0;
  // Resumes the parked driver; empty while the driver runs.
  std::move_only_function<void()> resume;

  Slot& slot(std::size_t index) { return window[index - collected]; }

  void wake() {
    if (!resume) return;
    auto r = std::exchange(resume, nullptr);
    r();
  }

  void finished(std::size_t index, std::exception_ptr failure) {
    Slot& s = slot(index);
    if (failure) s.failure = std::move(failure);
    s.finished = true;
    --running;
    wake();
  }

  void cancel_running() {
    for (Slot& s : window) {
      if (!s.finished && s.cancel) s.cancel->emit(asio::cancellation_type::all);
    }
  }
};

// Runs one item operation and files its outcome in its slot; the completion handler does the
// rest (also when an exception or the cancellation escapes).
template <typename V, typename E>
rt::Task<void> run_item(std::shared_ptr<Core<V, E>> core, std::size_t index,
                        rt::Task<std::expected<V, E>> op) {
  auto out = co_await std::move(op);
  core->slot(index).outcome.emplace(std::move(out));
}

// Parks the driver until an item finishes. When `cancellable`, a cancellation of the batch
// resumes it too (the driver then sees its cancellation state set).
template <typename V, typename E>
rt::Task<void> park(const std::shared_ptr<Core<V, E>>& core, bool cancellable) {
  auto token = asio::use_awaitable;
  co_await asio::async_initiate<decltype(token), void()>(
      [&core, cancellable](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (cancellable && slot.is_connected()) {
          std::weak_ptr<Core<V, E>> weak = core;
          slot.assign([weak](asio::cancellation_type) {
            if (auto c = weak.lock()) c->wake();
          });
        }
        // Posted, never run in place: the driver resumes after whoever woke it has returned. The
        // driver clears the slot itself once it runs again.
        core->resume = [h = std::move(handler)]() mutable {
          auto ex = asio::get_associated_executor(h);
          asio::post(ex, std::move(h));
        };
      },
      token);
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (auto slot = state.slot(); slot.is_connected()) slot.clear();
}

// Cancels the items still running when the driver ends any other way than by collecting them
// all (an exception of its own), so that no item outlives the batch.
template <typename V, typename E>
struct CancelOnExit {
  std::shared_ptr<Core<V, E>> core;
  ~CancelOnExit() {
    if (core->running > 0) core->cancel_running();
  }
};

template <typename V, typename E, typename Item, typename Op>
rt::Task<BatchResult<V, E>> drive(std::vector<Item> items, Op op_in) {
  // The driver handles its own cancellation: it must wait for its items to unwind first.
  co_await asio::this_coro::throw_if_cancelled(false);
  rt::Executor ex = co_await asio::this_coro::executor;
  auto core = std::make_shared<Core<V, E>>();
  // Shared with every item's completion handler: an item operation may refer to the callable
  // that made it (a coroutine lambda's captures), so it lives as long as any item.
  auto op = std::make_shared<Op>(std::move(op_in));
  CancelOnExit<V, E> cancel_on_exit{core};

  constexpr bool kVoid = std::is_void_v<V>;
  std::conditional_t<kVoid, std::monostate, std::vector<V>> values;
  if constexpr (!kVoid) values.reserve(items.size());
  std::optional<E> first_error;
  std::exception_ptr first_failure;

  const std::size_t n = items.size();
  std::size_t next = 0;
  while (core->collected < n) {
    if (rt::this_task_cancelled(co_await asio::this_coro::cancellation_state)) {
      core->cancel_running();
      while (core->running > 0) co_await park(core, false);
      rt::detail::throw_aborted();
    }
    while (next < n && next - core->collected < BATCH_CONCURRENCY_LIMIT) {
      const std::size_t index = next++;
      auto cancel = std::make_shared<asio::cancellation_signal>();
      core->window.push_back({.cancel = cancel});
      ++core->running;
      auto done = [core, index, cancel, op](std::exception_ptr failure) {
        core->finished(index, std::move(failure));
      };
      asio::co_spawn(ex, run_item<V, E>(core, index, (*op)(std::move(items[index]))),
                     asio::bind_cancellation_slot(cancel->slot(), std::move(done)));
    }
    bool progressed = false;
    while (!core->window.empty() && core->window.front().finished) {
      auto slot = std::move(core->window.front());
      core->window.pop_front();
      ++core->collected;
      progressed = true;
      if (first_failure || first_error) continue;  // released here
      if (slot.failure) {
        first_failure = slot.failure;
      } else if (!*slot.outcome) {
        first_error.emplace(std::move(slot.outcome->error()));
      } else if constexpr (!kVoid) {
        values.push_back(std::move(**slot.outcome));
      }
      if (first_failure || first_error) {
        if constexpr (!kVoid) values = {};
      }
    }
    if (!progressed && core->collected < n) co_await park(core, true);
  }
  if (first_failure) std::rethrow_exception(first_failure);
  if (first_error) co_return std::unexpected(std::move(*first_error));
  if constexpr (kVoid) {
    co_return BatchResult<V, E>{};
  } else {
    co_return std::move(values);
  }
}

template <typename Op, typename Item>
using ItemResult = typename std::invoke_result_t<Op&, Item>::value_type;

}  // namespace batch_detail

// Applies `op` to every item with at most BATCH_CONCURRENCY_LIMIT items held at once (see the
// contract at the top). `op(Item)` returns an `rt::Task<std::expected<V, E>>`; it is called once
// per item, in input order, when the item starts, and what it captures is its shared arguments
// (each item's coroutine takes its own copies). The batch owns the items and `op`.
//
// Awaited in place by the task that runs the batch; its items run on that task's strand (or on
// a strand of its executor) and are cancelled with it.
template <typename Item, typename Op, typename R = batch_detail::ItemResult<Op, Item>>
zembrix_sdk::rt::Task<BatchResult<typename R::value_type, typename R::error_type>> run_batch(
    std::vector<Item> items, Op op) {
  using V = typename R::value_type;
  using E = typename R::error_type;
  namespace asio = boost::asio;
  // The driver runs as a coroutine stack of its own (so that turning off the automatic throw on
  // cancellation touches nothing of the caller), on a strand that its items share with it.
  auto ex = zembrix_sdk::rt::detail::serial_executor(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(ex, batch_detail::drive<V, E>(std::move(items), std::move(op)),
                                    asio::use_awaitable);
}

}  // namespace zembrix_py
