#pragma once

// Private plumbing of the block streams: the bounded queues between a reader or writer and the
// task that drives its call, and the handle of such a task.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "rt/runtime.h"

namespace zembrix_sdk::client::worker::detail {

namespace asio = boost::asio;

// A bounded single-producer queue. The producer ends the stream with `end()` without waiting and
// without losing what is queued: the consumer takes every queued item and then sees the end. The
// consumer gives up with `close()`: the producer's waiting and later sends fail at once.
template <typename T>
class Queue {
  struct End {};
  using Item = std::variant<T, End>;
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Item)>;

 public:
  Queue(rt::Executor executor, std::size_t capacity) : channel_(std::move(executor), capacity) {}

  enum class Offer { kAccepted, kFull, kClosed };

  // Waits for room. False when the consumer has closed the queue (or the caller was cancelled).
  rt::Task<bool> send(T value) {
    if (closed_.load()) co_return false;
    auto [ec] = co_await channel_.async_send(boost::system::error_code{}, Item(std::move(value)),
                                             asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  // Never waits.
  Offer try_send(T value) {
    if (closed_.load() || !channel_.is_open()) return Offer::kClosed;
    if (channel_.try_send(boost::system::error_code{}, Item(std::move(value)))) return Offer::kAccepted;
    return closed_.load() ? Offer::kClosed : Offer::kFull;
  }

  // No more items will be sent. Never waits: when the queue is full the end marker is implied by
  // `ending_` once the consumer has drained it.
  void end() {
    ending_.store(true);
    channel_.try_send(boost::system::error_code{}, Item(End{}));
  }

  // The next item; nothing once the producer ended and everything queued was taken, or once the
  // queue was closed.
  rt::Task<std::optional<T>> receive() {
    std::optional<Item> got = try_take();
    if (!got) {
      if (ending_.load()) {
        got = try_take();
      } else if (!closed_.load()) {
        auto [ec, item] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
        if (!ec) got = std::move(item);
      }
    }
    if (!got || std::holds_alternative<End>(*got)) co_return std::nullopt;
    co_return std::get<T>(std::move(*got));
  }

  // The consumer is gone: queued items are discarded and every send fails from now on.
  void close() {
    closed_.store(true);
    channel_.close();
    channel_.cancel();
  }

  bool closed() const { return closed_.load(); }

 private:
  std::optional<Item> try_take() {
    std::optional<Item> got;
    channel_.try_receive([&](boost::system::error_code ec, Item item) {
      if (!ec) got = std::move(item);
    });
    return got;
  }

  Channel channel_;
  std::atomic<bool> ending_{false};
  std::atomic<bool> closed_{false};
};

// The handle of one background task. The task runs on a strand of its own so that `abort` can
// reach it from any thread: the abort is delivered on the strand and stops the task at its next
// suspension point (the awaited operation is cancelled). Dropping the handle leaves the task
// running; owners abort it first when that is what they mean.
class TaskHandle {
 public:
  enum class Outcome { kFinished, kPanicked, kCancelled, kTimedOut };
  struct Ending {
    Outcome outcome;
    std::string description;  // what went wrong, for abnormal endings
  };

  TaskHandle() = default;

  static TaskHandle spawn(rt::Executor executor, rt::Task<void> task) {
    auto state = std::make_shared<State>(executor);
    asio::co_spawn(state->strand, std::move(task),
                   asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr error) {
                     state->error = error;
                     state->done.store(true);
                     state->done_channel.try_send(boost::system::error_code{});
                   }));
    TaskHandle h;
    h.state_ = std::move(state);
    return h;
  }

  bool valid() const { return state_ != nullptr; }
  bool finished() const { return state_ && state_->done.load(); }

  // Asks the task to stop; never waits. Idempotent.
  void abort() {
    if (!state_ || state_->aborted.exchange(true)) return;
    asio::post(state_->strand, [state = state_] {
      if (!state->done.load()) state->signal.emit(asio::cancellation_type::terminal);
    });
  }

  // Waits at most `limit` for the task to end and says how it ended.
  rt::Task<Ending> wait_for(std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    auto state = state_;
    if (!state->done.load()) {
      asio::steady_timer timer(co_await asio::this_coro::executor, limit);
      auto which = co_await (state->done_channel.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (which.index() == 1 && !state->done.load()) co_return Ending{Outcome::kTimedOut, {}};
    }
    co_return describe(*state);
  }

 private:
  struct State {
    explicit State(const rt::Executor& ex) : strand(asio::make_strand(ex)), done_channel(ex, 1) {}
    asio::strand<rt::Executor> strand;
    asio::cancellation_signal signal;
    std::atomic<bool> done{false};
    std::atomic<bool> aborted{false};
    std::exception_ptr error;
    asio::experimental::concurrent_channel<void(boost::system::error_code)> done_channel;
  };

  static Ending describe(const State& state) {
    // An aborted task that ended by itself (its awaited operation reported the cancellation as a
    // value) counts as cancelled too.
    if (!state.error) {
      if (state.aborted.load()) return {Outcome::kCancelled, "task was cancelled"};
      return {Outcome::kFinished, {}};
    }
    try {
      std::rethrow_exception(state.error);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) return {Outcome::kCancelled, "task was cancelled"};
      return {Outcome::kPanicked, e.what()};
    } catch (const std::exception& e) {
      return {Outcome::kPanicked, e.what()};
    } catch (...) {
      return {Outcome::kPanicked, "unknown failure"};
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace zembrix_sdk::client::worker::detail
