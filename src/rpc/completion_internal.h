#pragma once

// Private helpers of the bridge: parking a coroutine's completion handler until a gRPC reaction
// (on a gRPC thread, or on the bridge's own event thread) resumes it on the coroutine's own executor.

#include <grpcpp/completion_queue.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace zembrix_sdk::rpc::detail {

namespace asio = boost::asio;

// Tells the thread sanitizer that handing `object` to gRPC and getting it back on another thread
// orders the two sides (gRPC's own synchronisation is not instrumented, so it cannot see that).
inline void handoff_release([[maybe_unused]] void* object) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(object);
#endif
}
inline void handoff_acquire([[maybe_unused]] void* object) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(object);
#endif
}

// One parked completion handler with signature void(Args...). While armed it keeps outstanding work
// on the handler's executor, so the runtime does not consider itself idle while a call is in flight.
// Not synchronised: the owner guards it with its own mutex.
template <typename... Args>
class Pending {
 public:
  using Handler = asio::any_completion_handler<void(Args...)>;

  Pending() = default;
  // Handlers are only ever move-constructed: assigning one any_completion_handler to another recurses
  // without end in this Boost release.
  Pending(Pending&& other) noexcept : work_(std::move(other.work_)) { take(other); }
  Pending& operator=(Pending&& other) noexcept {
    if (this != &other) {
      handler_.reset();
      take(other);
      work_ = std::move(other.work_);
    }
    return *this;
  }

  // Takes `handler`. If its coroutine is cancelled while parked, `on_cancel` (thread-safe, cheap,
  // copyable) runs; it must make the owner complete this handler soon, it never completes it itself.
  template <typename H, typename OnCancel>
  void arm(H&& handler, OnCancel on_cancel) {
    work_ = asio::prefer(asio::get_associated_executor(handler, asio::system_executor()),
                         asio::execution::outstanding_work.tracked);
    handler_.reset();
    handler_.emplace(std::forward<H>(handler));
    // The type-erased handler forwards cancellation through a slot of its own (not the original's).
    auto slot = asio::get_associated_cancellation_slot(*handler_);
    if (slot.is_connected()) {
      slot.assign([on_cancel](asio::cancellation_type type) {
        if (type != asio::cancellation_type::none) on_cancel();
      });
    }
  }

  bool armed() const { return handler_.has_value(); }

  // Resumes the parked coroutine with `args` on its executor (never inline on the calling thread).
  void complete(Args... args) {
    if (!handler_) return;
    auto work = std::move(work_);
    Handler h(std::move(*handler_));
    handler_.reset();
    // The coroutine's handler detaches the cancellation handler itself when it resumes.
    asio::post(work, [h = std::move(h), work, args = std::make_tuple(std::move(args)...)]() mutable {
      std::apply([&h](auto&&... a) { std::move(h)(std::move(a)...); }, std::move(args));
    });
  }

  // As `complete`, and drops `last` on the handler's executor once the handler has run, so a reaction
  // can hand over its final reference to its call without a trip through `release_elsewhere`. False
  // (and `last` untouched) when nothing is armed. Once it returned true the caller must not touch the
  // object `last` keeps alive: the handler's executor may already have destroyed it.
  bool complete_releasing(std::shared_ptr<void>& last, Args... args) {
    if (!handler_) return false;
    auto work = std::move(work_);
    Handler h(std::move(*handler_));
    handler_.reset();
    asio::post(work, [h = std::move(h), work, last = std::move(last),
                      args = std::make_tuple(std::move(args)...)]() mutable {
      std::apply([&h](auto&&... a) { std::move(h)(std::move(a)...); }, std::move(args));
      last.reset();
    });
    return true;
  }

 private:
  void take(Pending& other) {
    if (other.handler_) {
      handler_.emplace(std::move(*other.handler_));
      other.handler_.reset();
    }
  }

  std::optional<Handler> handler_;
  asio::any_io_executor work_;
};

// An operation started on the bridge's own completion queue (`event_queue`), which is its tag.
// `on_event` runs on the queue's thread, once per operation started with this tag, with the
// outcome gRPC reported; it must be cheap and must not block, as every unary call of the process
// and every channel-state notification are delivered by that one thread.
class QueueEvent {
 public:
  virtual void on_event(bool ok) = 0;

  // The tag to hand gRPC; `handoff_release` has been applied to it, so that what was written
  // before the operation started is ordered before `on_event` for the thread sanitizer.
  void* tag() {
    handoff_release(this);
    return this;
  }

 protected:
  ~QueueEvent() = default;
};

// The bridge's completion queue: one queue and one thread that polls it, for the lifetime of the
// process (never destroyed: operations may still be pending while the process exits). Its thread
// waits in gRPC's poller itself, so a response read there completes its operation without waking
// another thread; it then hands the outcome to the operation's coroutine.
grpc::CompletionQueue* event_queue();

// Drops `last` on the bridge's releaser thread instead of the calling one. A call's state owns a
// reference to its channel (through its client context); gRPC aborts when the last reference to a
// channel goes away on one of its own callback threads, because that tears down the callback queue
// those threads serve. Reactions therefore never drop their reference to a call's state themselves.
// The releaser lives as long as the process; what is still queued at exit is not destroyed.
void release_elsewhere(std::shared_ptr<void> last);

// Suspends the calling coroutine until `init(handler)` has the handler completed.
template <typename... Args, typename Init>
auto suspend(Init&& init) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Args...)>(std::forward<Init>(init),
                                                                             asio::use_awaitable);
}

}  // namespace zembrix_sdk::rpc::detail
