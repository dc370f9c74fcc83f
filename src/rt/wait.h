#pragma once

// The one suspension mechanism of the runtime's synchronisation primitives: a coroutine parks
// itself on a primitive's wait list, and the primitive (or a cancellation) completes it
// exactly once.

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace zembrix_sdk::rt::detail {

// One parked coroutine. `claim` decides who completes it: the primitive handing it a value or
// a cancellation; the loser does nothing.
template <typename V>
struct WaitOp {
  std::atomic<bool> claimed{false};
  std::int64_t key = 0;  // primitive-specific: permits needed, a deadline, ...
  std::move_only_function<void(boost::system::error_code, V)> complete;

  bool claim() { return !claimed.exchange(true, std::memory_order_acq_rel); }
};

// FIFO of parked coroutines. Every member requires the owning primitive's mutex.
template <typename V>
class WaitList {
 public:
  using OpPtr = std::shared_ptr<WaitOp<V>>;

  void push(OpPtr op) { ops_.push_back(std::move(op)); }

  // The first waiter still parked, without claiming it (nullptr when none).
  WaitOp<V>* front() {
    drop_claimed_front();
    return ops_.empty() ? nullptr : ops_.front().get();
  }

  // Claims and removes the first waiter still parked (nullptr when none).
  OpPtr pop() {
    while (!ops_.empty()) {
      OpPtr op = std::move(ops_.front());
      ops_.pop_front();
      if (op->claim()) return op;
    }
    return nullptr;
  }

  // Claims and removes the first waiter still parked if `pred(op)` holds for it.
  template <typename Pred>
  OpPtr pop_front_if(Pred pred) {
    while (!ops_.empty()) {
      WaitOp<V>& op = *ops_.front();
      if (!op.claimed.load(std::memory_order_acquire)) {
        if (!pred(op)) return nullptr;
        if (op.claim()) {
          OpPtr out = std::move(ops_.front());
          ops_.pop_front();
          return out;
        }
      }
      ops_.pop_front();  // lost to a cancellation
    }
    return nullptr;
  }

  // Claims and removes every waiter still parked.
  std::vector<OpPtr> pop_all() {
    std::vector<OpPtr> out;
    while (OpPtr op = pop()) out.push_back(std::move(op));
    return out;
  }

  // Claims and removes the waiters for which `pred(op)` holds.
  template <typename Pred>
  std::vector<OpPtr> pop_if(Pred pred) {
    std::vector<OpPtr> out;
    std::erase_if(ops_, [&](OpPtr& op) {
      if (op->claimed.load(std::memory_order_acquire)) return true;
      if (!pred(*op) || !op->claim()) return false;
      out.push_back(std::move(op));
      return true;
    });
    return out;
  }

  void erase(const WaitOp<V>* op) {
    std::erase_if(ops_, [op](const OpPtr& p) { return p.get() == op; });
  }

  std::size_t size() const {
    return static_cast<std::size_t>(std::count_if(ops_.begin(), ops_.end(), [](const OpPtr& op) {
      return !op->claimed.load(std::memory_order_acquire);
    }));
  }
  bool empty() const { return size() == 0; }

 private:
  void drop_claimed_front() {
    while (!ops_.empty() && ops_.front()->claimed.load(std::memory_order_acquire)) ops_.pop_front();
  }
  std::deque<OpPtr> ops_;
};

// Completes a claimed op with success and `v`.
template <typename V>
void wake(const std::shared_ptr<WaitOp<V>>& op, V v) {
  op->complete(boost::system::error_code{}, std::move(v));
}

// Installed in the waiter's cancellation slot: a cancellation that wins the claim removes the
// waiter from its list and completes it with operation_aborted.
template <typename V>
class WaitCanceller {
 public:
  WaitCanceller(std::weak_ptr<void> owner, std::mutex* mu, WaitList<V>* list, std::weak_ptr<WaitOp<V>> op,
                std::function<void()> after_cancel)
      : owner_(std::move(owner)),
        mu_(mu),
        list_(list),
        op_(std::move(op)),
        after_cancel_(std::move(after_cancel)) {}

  void operator()(boost::asio::cancellation_type_t type) {
    if (type == boost::asio::cancellation_type::none) return;
    auto owner = owner_.lock();
    auto op = op_.lock();
    if (!owner || !op || !op->claim()) return;
    {
      std::lock_guard lock(*mu_);
      list_->erase(op.get());
    }
    if (after_cancel_) after_cancel_();
    op->complete(boost::asio::error::operation_aborted, V{});
  }

 private:
  std::weak_ptr<void> owner_;
  std::mutex* mu_;
  WaitList<V>* list_;
  std::weak_ptr<WaitOp<V>> op_;
  std::function<void()> after_cancel_;
};

// Parks the calling coroutine on `list` unless `check()`, called under `mu`, returns a value
// (then that value is returned without parking). `owner` keeps `mu` and `list` alive.
// Completion resumes the coroutine through its own executor. A cancelled wait throws
// operation_aborted (the runtime's cancellation); a caller that received a value and finds
// itself cancelled (see `is_cancelled`) must hand what it received on before it throws.
// `after_cancel` runs (without the lock) when a cancellation removed the waiter, for
// primitives whose queue head holds back the others.
//
// Every argument is taken by reference: the caller co_awaits the call at once, so they live
// long enough, and callers keep temporaries with destructors out of the co_await expression
// (g++ 12 may destroy such temporaries twice).
template <typename V, typename Owner, typename Check>
boost::asio::awaitable<V> wait_on(const std::shared_ptr<Owner>& owner, std::mutex& mu, WaitList<V>& list,
                                  const Check& check, std::int64_t key = 0,
                                  const std::function<void()>* after_cancel = nullptr) {
  std::optional<V> immediate;
  auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  auto [ec, v] = co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code, V)>(
      [&](auto handler) {
        auto ex = boost::asio::get_associated_executor(handler);
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        std::unique_lock lock(mu);
        if ((immediate = check())) {
          lock.unlock();
          boost::asio::post(
              ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}, V{}); });
          return;
        }
        auto op = std::make_shared<WaitOp<V>>();
        op->key = key;
        op->complete = [h = std::move(handler), ex](boost::system::error_code ec, V v) mutable {
          boost::asio::post(
              ex, [h = std::move(h), ec, v = std::move(v)]() mutable { std::move(h)(ec, std::move(v)); });
        };
        if (slot.is_connected()) {
          slot.template emplace<WaitCanceller<V>>(std::weak_ptr<void>(owner), &mu, &list,
                                                  std::weak_ptr<WaitOp<V>>(op),
                                                  after_cancel ? *after_cancel : std::function<void()>());
        }
        list.push(std::move(op));
      },
      token);
  if (immediate) co_return std::move(*immediate);
  if (ec) throw boost::system::system_error(ec);
  co_return std::move(v);
}

// True when the coroutine whose cancellation state this is has been cancelled; its next
// co_await of an operation or another coroutine throws. Read the state inline,
//   if (is_cancelled(co_await boost::asio::this_coro::cancellation_state)) ...
// because reading it is the one co_await a cancelled coroutine gets through; a check wrapped in
// a coroutine of its own would throw instead of answering.
inline bool is_cancelled(const boost::asio::cancellation_state& state) noexcept {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

// Throws the runtime's cancellation.
[[noreturn]] inline void throw_aborted() {
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

}  // namespace zembrix_sdk::rt::detail
