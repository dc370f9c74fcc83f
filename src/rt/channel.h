#pragma once

// Channels between tasks:
//  - `channel<T>(capacity)`: bounded multi-producer multi-consumer queue. `send` waits for
//    room (back-pressure), `try_send` never waits. When every Sender is gone (or `close()` is
//    called) receivers drain what is buffered and then learn the channel is closed; when every
//    Receiver is gone, senders fail at once and buffered values are dropped.
//  - `oneshot<T>()`: one value from one sender to one receiver; the receiver learns when the
//    sender was dropped without sending.
//  - `watch<T>(initial)`: one current value; receivers wait until it changes and learn when
//    the sender is gone.
// Receiving is cancel-safe: a receive that is cancelled never takes a value out of the channel
// (nor marks a watch change seen), and a receiver woken just before its cancellation hands the
// wake-up to the next receiver. A send that is cancelled while it waits for room sends nothing:
// its value is dropped with it, and the room it was woken for goes to the next sender.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/runtime.h"
#include "rt/sync.h"
#include "rt/wait.h"

namespace zembrix_sdk::rt {

template <typename T>
struct SendError {
  T value;  // the value that could not be sent
};

template <typename T>
struct TrySendError {
  enum class Kind { full, closed };
  Kind kind;
  T value;
  bool is_full() const { return kind == Kind::full; }
  bool is_closed() const { return kind == Kind::closed; }
};

enum class TryRecvError { empty, closed };

namespace detail {

template <typename T>
struct ChannelCore {
  explicit ChannelCore(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  std::mutex mu;
  const std::size_t capacity;
  std::deque<T> buffer;
  bool closed = false;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  WaitList<bool> recv_waiters;  // woken when a value arrives or the channel closes
  WaitList<bool> send_waiters;  // woken when room appears or the channel closes

  // Requires `mu`. Wakes one waiting receiver (returned for waking outside the lock).
  WaitList<bool>::OpPtr pop_receiver() { return recv_waiters.pop(); }

  void close() {
    std::unique_lock lock(mu);
    closed = true;
    auto rs = recv_waiters.pop_all();
    auto ss = send_waiters.pop_all();
    lock.unlock();
    for (auto& op : rs) wake(op, true);
    for (auto& op : ss) wake(op, true);
  }

  // Adds `value` unless full or closed; on failure the value stays with the caller.
  std::optional<typename TrySendError<T>::Kind> try_push(T& value) {
    std::unique_lock lock(mu);
    if (closed) return TrySendError<T>::Kind::closed;
    if (buffer.size() >= capacity) return TrySendError<T>::Kind::full;
    buffer.push_back(std::move(value));
    auto r = recv_waiters.pop();
    lock.unlock();
    if (r) wake(r, true);
    return std::nullopt;
  }

  // Takes the oldest value, waking a sender for the room it leaves.
  std::expected<T, TryRecvError> try_pop() {
    std::unique_lock lock(mu);
    if (buffer.empty()) return std::unexpected(closed ? TryRecvError::closed : TryRecvError::empty);
    T v = std::move(buffer.front());
    buffer.pop_front();
    auto s = send_waiters.pop();
    // More values than woken receivers: keep the receivers moving.
    auto r = buffer.empty() ? nullptr : recv_waiters.pop();
    lock.unlock();
    if (s) wake(s, true);
    if (r) wake(r, true);
    return v;
  }

  void pass_on_receiver_wakeup() {
    std::unique_lock lock(mu);
    auto r = (buffer.empty() && !closed) ? nullptr : recv_waiters.pop();
    lock.unlock();
    if (r) wake(r, true);
  }

  void pass_on_sender_wakeup() {
    std::unique_lock lock(mu);
    auto s = (buffer.size() >= capacity && !closed) ? nullptr : send_waiters.pop();
    lock.unlock();
    if (s) wake(s, true);
  }
};

}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : core_(o.core_) { attach(); }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Sender() { detach(); }

  // Waits for room, then sends. Fails (returning the value) once the channel is closed.
  Task<std::expected<void, SendError<T>>> send(T value) {
    auto core = core_;
    if (detail::is_cancelled(co_await boost::asio::this_coro::cancellation_state)) detail::throw_aborted();
    while (true) {
      auto failed = core->try_push(value);
      if (!failed) co_return std::expected<void, SendError<T>>{};
      if (*failed == TrySendError<T>::Kind::closed) co_return std::unexpected(SendError<T>{std::move(value)});
      co_await detail::wait_on<bool>(core, core->mu, core->send_waiters, [&]() -> std::optional<bool> {
        if (core->closed || core->buffer.size() < core->capacity) return true;
        return std::nullopt;
      });
      if (detail::is_cancelled(co_await boost::asio::this_coro::cancellation_state)) {
        core->pass_on_sender_wakeup();
        detail::throw_aborted();
      }
    }
  }

  std::expected<void, TrySendError<T>> try_send(T value) {
    auto failed = core_->try_push(value);
    if (!failed) return {};
    return std::unexpected(TrySendError<T>{*failed, std::move(value)});
  }

  // Closes the channel for everyone: sends fail, receivers drain then see it closed.
  void close() { core_->close(); }
  bool is_closed() const {
    std::lock_guard lock(core_->mu);
    return core_->closed;
  }
  std::size_t capacity() const { return core_->capacity; }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) { attach(); }
  void attach() {
    if (!core_) return;
    std::lock_guard lock(core_->mu);
    ++core_->senders;
  }
  void detach() {
    if (!core_) return;
    bool last;
    {
      std::lock_guard lock(core_->mu);
      last = --core_->senders == 0;
    }
    if (last) core_->close();
    core_.reset();
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver& o) : core_(o.core_) { attach(); }
  Receiver(Receiver&& o) noexcept = default;
  Receiver& operator=(Receiver o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Receiver() { detach(); }

  // The next value, or nullopt once the channel is closed and drained.
  Task<std::optional<T>> recv() {
    auto core = core_;
    if (detail::is_cancelled(co_await boost::asio::this_coro::cancellation_state)) detail::throw_aborted();
    while (true) {
      auto v = core->try_pop();
      if (v) co_return std::move(*v);
      if (v.error() == TryRecvError::closed) co_return std::nullopt;
      co_await detail::wait_on<bool>(core, core->mu, core->recv_waiters, [&]() -> std::optional<bool> {
        if (core->closed || !core->buffer.empty()) return true;
        return std::nullopt;
      });
      if (detail::is_cancelled(co_await boost::asio::this_coro::cancellation_state)) {
        core->pass_on_receiver_wakeup();
        detail::throw_aborted();
      }
    }
  }

  std::expected<T, TryRecvError> try_recv() { return core_->try_pop(); }

  // Stops further sends; buffered values can still be received.
  void close() { core_->close(); }
  bool is_closed() const {
    std::lock_guard lock(core_->mu);
    return core_->closed;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) { attach(); }
  void attach() {
    if (!core_) return;
    std::lock_guard lock(core_->mu);
    ++core_->receivers;
  }
  void detach() {
    if (!core_) return;
    std::deque<T> dropped;
    bool last;
    {
      std::lock_guard lock(core_->mu);
      last = --core_->receivers == 0;
      if (last) dropped.swap(core_->buffer);
    }
    if (last) core_->close();
    core_.reset();
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// A bounded channel; a capacity of 0 is taken as 1.
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

// ---------------------------------------------------------------------------------------------
// One-shot

template <typename T>
class OneshotReceiver;

template <typename T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) noexcept = default;

  // Delivers the value; fails (returning it) when the receiver is gone. Consumes the sender.
  std::expected<void, T> send(T value) && {
    Sender<T> s = std::move(sender_);
    auto r = s.try_send(std::move(value));
    if (!r) return std::unexpected(std::move(r.error().value));
    return {};
  }
  bool is_closed() const { return sender_.is_closed(); }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(Sender<T> s) : sender_(std::move(s)) {}
  Sender<T> sender_;
};

template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;

  // The value, or Closed when the sender was dropped without sending.
  Task<std::expected<T, Closed>> recv() {
    auto v = co_await receiver_.recv();
    if (!v) co_return std::unexpected(Closed{});
    co_return std::move(*v);
  }
  std::expected<T, TryRecvError> try_recv() { return receiver_.try_recv(); }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(Receiver<T> r) : receiver_(std::move(r)) {}
  Receiver<T> receiver_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto [s, r] = channel<T>(1);
  return {OneshotSender<T>(std::move(s)), OneshotReceiver<T>(std::move(r))};
}

// ---------------------------------------------------------------------------------------------
// Watch

namespace detail {
template <typename T>
struct WatchCore {
  explicit WatchCore(T v) : value(std::move(v)) {}
  mutable std::mutex mu;
  T value;
  std::uint64_t version = 1;
  bool sender_alive = true;
  std::size_t receivers = 0;
  WaitList<bool> waiters;

  void wake_all() {
    std::unique_lock lock(mu);
    auto ops = waiters.pop_all();
    lock.unlock();
    for (auto& op : ops) wake(op, true);
  }
};
}  // namespace detail

template <typename T>
class WatchReceiver;

template <typename T>
class WatchSender {
 public:
  WatchSender() = default;
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      release();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~WatchSender() { release(); }

  // Replaces the value and wakes every receiver waiting for a change.
  void send(T value) {
    {
      std::lock_guard lock(core_->mu);
      core_->value = std::move(value);
      ++core_->version;
    }
    core_->wake_all();
  }
  // Changes the value in place (under the channel's lock) and wakes the receivers.
  template <typename F>
  void send_modify(F&& f) {
    {
      std::lock_guard lock(core_->mu);
      std::forward<F>(f)(core_->value);
      ++core_->version;
    }
    core_->wake_all();
  }
  T borrow() const {
    std::lock_guard lock(core_->mu);
    return core_->value;
  }
  std::size_t receiver_count() const {
    std::lock_guard lock(core_->mu);
    return core_->receivers;
  }
  WatchReceiver<T> subscribe() const;

 private:
  template <typename U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchCore<T>> core) : core_(std::move(core)) {}
  void release() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mu);
      core_->sender_alive = false;
    }
    core_->wake_all();
    core_.reset();
  }
  std::shared_ptr<detail::WatchCore<T>> core_;
};

template <typename T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  WatchReceiver(const WatchReceiver& o) : core_(o.core_), seen_(o.seen_) { attach(); }
  WatchReceiver(WatchReceiver&& o) noexcept : core_(std::move(o.core_)), seen_(o.seen_) {}
  WatchReceiver& operator=(WatchReceiver o) noexcept {
    std::swap(core_, o.core_);
    seen_ = o.seen_;
    return *this;
  }
  ~WatchReceiver() { detach(); }

  // Waits until the value differs from the last one seen (marking it seen). Closed when the
  // sender is gone and no unseen value is left. A cancelled wait leaves the change unseen, so a
  // wait that loses a select does not swallow it.
  Task<std::expected<void, Closed>> changed() {
    auto core = core_;
    if (detail::is_cancelled(co_await boost::asio::this_coro::cancellation_state)) detail::throw_aborted();
    while (true) {
      {
        std::lock_guard lock(core->mu);
        if (core->version != seen_) {
          seen_ = core->version;
          co_return std::expected<void, Closed>{};
        }
        if (!core->sender_alive) co_return std::unexpected(Closed{});
      }
      co_await detail::wait_on<bool>(core, core->mu, core->waiters, [&]() -> std::optional<bool> {
        if (core->version != seen_ || !core->sender_alive) return true;
        return std::nullopt;
      });
      // Every waiter was woken, so there is nothing to pass on; the change stays unseen.
      if (detail::is_cancelled(co_await boost::asio::this_coro::cancellation_state)) detail::throw_aborted();
    }
  }
  // Whether a value not yet seen is waiting (Closed once the sender is gone).
  std::expected<bool, Closed> has_changed() const {
    std::lock_guard lock(core_->mu);
    if (!core_->sender_alive) return std::unexpected(Closed{});
    return core_->version != seen_;
  }
  // The current value, without marking it seen.
  T borrow() const {
    std::lock_guard lock(core_->mu);
    return core_->value;
  }
  // The current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(core_->mu);
    seen_ = core_->version;
    return core_->value;
  }

 private:
  friend class WatchSender<T>;
  template <typename U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
  WatchReceiver(std::shared_ptr<detail::WatchCore<T>> core, std::uint64_t seen)
      : core_(std::move(core)), seen_(seen) {
    attach();
  }
  void attach() {
    if (!core_) return;
    std::lock_guard lock(core_->mu);
    ++core_->receivers;
  }
  void detach() {
    if (!core_) return;
    std::lock_guard lock(core_->mu);
    --core_->receivers;
  }
  std::shared_ptr<detail::WatchCore<T>> core_;
  std::uint64_t seen_ = 0;
};

template <typename T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::uint64_t version;
  {
    std::lock_guard lock(core_->mu);
    version = core_->version;
  }
  return WatchReceiver<T>(core_, version);
}

// A watch channel holding `initial` (seen by the first receiver).
template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto core = std::make_shared<detail::WatchCore<T>>(std::move(initial));
  std::uint64_t v = core->version;
  return {WatchSender<T>(core), WatchReceiver<T>(core, v)};
}

}  // namespace zembrix_sdk::rt
