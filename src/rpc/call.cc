#include "rpc/call.h"

#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/client_callback.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "rpc/completion_internal.h"
#include "rt/time.h"

namespace zembrix_sdk::rpc {

namespace detail {

// Out of the anonymous namespace so that sanitizer reports and suppressions name it in full.
class CallStateReleaser {
 public:
  CallStateReleaser() {
    std::thread([this] { run(); }).detach();
  }

  void release(std::shared_ptr<void> last) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(last));
    }
    cv_.notify_one();
  }

 private:
  void run() {
    std::vector<std::shared_ptr<void>> batch;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !queue_.empty(); });
        batch.swap(queue_);
      }
      batch.clear();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<void>> queue_;
};

grpc::CompletionQueue* event_queue() {
  struct Queue {
    Queue() {
      std::thread([this] {
        pthread_setname_np(pthread_self(), "zembrix-events");  // names it in diagnostics
        void* tag = nullptr;
        bool ok = false;
        while (cq.Next(&tag, &ok)) {
          handoff_acquire(tag);
          static_cast<QueueEvent*>(tag)->on_event(ok);
        }
      }).detach();
    }
    grpc::CompletionQueue cq;
  };
  static Queue* const queue = new Queue();
  return &queue->cq;
}

void release_elsewhere(std::shared_ptr<void> last) {
  // Never destroyed: its thread may be releasing while static objects are torn down at exit.
  static CallStateReleaser* const releaser = new CallStateReleaser();
  releaser->release(std::move(last));
}

}  // namespace detail

namespace {

bool legal_key(const std::string& key) {
  if (key.empty()) return false;
  for (unsigned char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool legal_value(const std::string& key, const std::string& value) {
  if (key.ends_with("-bin")) return true;
  for (unsigned char c : value) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// gRPC aborts the process on metadata it cannot send, so entries are checked before they reach it.
grpc::Status add_metadata(grpc::ClientContext& ctx, const CallOptions& options) {
  for (const auto& [key, value] : options.metadata) {
    if (!legal_key(key))
      return grpc::Status(grpc::StatusCode::INTERNAL, "invalid metadata key: \"" + key + "\"");
    if (!legal_value(key, value)) {
      return grpc::Status(grpc::StatusCode::INTERNAL, "invalid metadata value for key \"" + key + "\"");
    }
  }
  for (const auto& [key, value] : options.metadata) ctx.AddMetadata(key, value);
  return grpc::Status::OK;
}

Metadata copy_metadata(const std::multimap<grpc::string_ref, grpc::string_ref>& from) {
  Metadata out;
  for (const auto& [key, value] : from) {
    out.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return out;
}

// One unary call, on the bridge's completion queue: gRPC runs it as a single batch (request,
// response and status) with one completion, read on the queue's thread. Owned by itself from the
// start of the call until that completion, and by the awaiting coroutine's cancellation handler
// (weakly) while it waits.
class UnaryCall : public detail::QueueEvent, public std::enable_shared_from_this<UnaryCall> {
 public:
  UnaryCall(std::string method, grpc::ByteBuffer request)
      : method_(std::move(method)), request_(std::move(request)) {}

  template <typename Handler>
  void start(const Channel& channel, const CallOptions& options, Handler&& handler) {
    const auto keep = shared_from_this();  // the resumed coroutine may drop its reference at once
    std::weak_ptr<UnaryCall> weak = shared_from_this();
    waiter_.arm(std::forward<Handler>(handler), [weak] {
      if (auto self = weak.lock()) self->ctx_.TryCancel();
    });
    if (grpc::Status invalid = add_metadata(ctx_, options); !invalid.ok()) {
      UnaryResult result;
      result.status = std::move(invalid);
      waiter_.complete(std::move(result));
      return;
    }
    if (options.deadline) {
      ctx_.set_deadline(*options.deadline);
    } else if (const auto& timeout = channel.options().request_timeout) {
      // A span beyond the clock's range sets no deadline.
      const auto deadline = rt::saturating_deadline(std::chrono::system_clock::now(), *timeout);
      if (!rt::is_unbounded(deadline)) ctx_.set_deadline(deadline);
    }
    self_ = shared_from_this();
    channel_ = channel.grpc_channel();
    grpc::GenericStub stub(channel_);
    std::lock_guard lock(start_mu_);
    reader_ = stub.PrepareUnaryCall(&ctx_, method_, request_, detail::event_queue());
    reader_->StartCall();
    reader_->Finish(&response_, &status_, tag());
  }

  // The waiter is armed before the call starts and completed only here, so it needs no lock.
  void on_event(bool ok) override {
    // The start writes the call's context while it hands gRPC the batch. gRPC orders that before
    // this completion, but the thread sanitizer cannot see it do so; the lock shows the order.
    { std::lock_guard lock(start_mu_); }
    std::shared_ptr<void> keep = std::move(self_);
    UnaryResult result;
    // A finished unary call always reports its status; a missing one is the library's fault.
    result.status =
        ok ? status_ : grpc::Status(grpc::StatusCode::INTERNAL, "the call ended without a status");
    // A response that ended OK without a message leaves the buffer invalid; an empty message does not.
    if (result.status.ok() && response_.Valid()) result.response = std::move(response_);
    result.initial_metadata = copy_metadata(ctx_.GetServerInitialMetadata());
    result.trailing_metadata = copy_metadata(ctx_.GetServerTrailingMetadata());
    // The last reference rides along with the result to the coroutine's executor and is dropped
    // there. Nothing of this call may be touched after it.
    if (waiter_.complete_releasing(keep, std::move(result))) return;
    detail::release_elsewhere(std::move(keep));
  }

 private:
  // Outlives `ctx_` (members go in reverse order), so the channel's last reference, when this call
  // holds it, is dropped here and not inside gRPC's context destructor, whose reference counting the
  // thread sanitizer cannot see.
  std::shared_ptr<grpc::Channel> channel_;
  grpc::ClientContext ctx_;
  std::string method_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
  grpc::Status status_;
  std::mutex start_mu_;
  // Lives in the call's arena, which `ctx_` keeps: destroyed before it.
  std::unique_ptr<grpc::GenericClientAsyncResponseReader> reader_;
  detail::Pending<UnaryResult> waiter_;
  std::shared_ptr<UnaryCall> self_;
};

}  // namespace

rt::Task<UnaryResult> unary_call(Channel channel, std::string method, grpc::ByteBuffer request,
                                 CallOptions options) {
  auto call = std::make_shared<UnaryCall>(std::move(method), std::move(request));
  co_return co_await detail::suspend<UnaryResult>(
      [&](auto handler) { call->start(channel, options, std::move(handler)); });
}

// The state of one streaming call, shared by the `Stream` handle, gRPC (from the start until OnDone)
// and the cancellation handlers of awaiting coroutines (weakly).
//
// gRPC forbids starting an operation once OnDone may have run. The handle therefore keeps a hold on
// the call while it may still start operations from outside gRPC's reactions; `finish` or dropping the
// handle releases it, and never while such a start is under way (`app_starting_`).
class Stream::State : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>,
                      public std::enable_shared_from_this<Stream::State> {
 public:
  State(std::string method, const CallOptions& options)
      : method_(std::move(method)),
        read_buffer_(std::max<std::size_t>(1, options.read_buffer)),
        write_budget_(options.write_buffer_bytes) {}

  void start(const Channel& channel, const CallOptions& options,
             std::optional<grpc::ByteBuffer> only_request) {
    if (grpc::Status invalid = add_metadata(ctx_, options); !invalid.ok()) {
      fail_unstarted(std::move(invalid));
      return;
    }
    if (options.deadline) ctx_.set_deadline(*options.deadline);
    started_ = true;
    self_ = shared_from_this();
    grpc::GenericStub stub(channel.grpc_channel());
    stub.PrepareBidiStreamingCall(&ctx_, method_, grpc::StubOptions(), this);
    AddHold();
    if (only_request) {
      write_buf_ = std::move(*only_request);
      write_in_flight_ = true;
      writes_closed_ = true;
      writes_done_started_ = true;
      StartWriteLast(&write_buf_, grpc::WriteOptions());
    }
    read_in_flight_ = true;
    StartRead(&read_buf_);
    StartCall();
  }

  std::optional<grpc::ByteBuffer> try_read() {
    Actions actions;
    std::optional<grpc::ByteBuffer> message;
    {
      std::lock_guard lock(mu_);
      if (inbox_.empty()) return std::nullopt;
      message = std::move(inbox_.front());
      inbox_.pop_front();
      actions = next_from_app_locked();
    }
    perform_from_app(actions);
    return message;
  }

  template <typename Handler>
  void read(Handler&& handler) {
    const auto keep = shared_from_this();  // the resumed coroutine may drop its reference at once
    Actions actions;
    {
      std::lock_guard lock(mu_);
      detail::Pending<std::optional<grpc::ByteBuffer>> reader;
      reader.arm(std::forward<Handler>(handler), cancel_fn());
      if (!inbox_.empty()) {
        reader.complete(std::move(inbox_.front()));
        inbox_.pop_front();
      } else if (reads_ended_) {
        reader.complete(std::nullopt);
      } else {
        readers_.push_back(std::move(reader));
      }
      actions = next_from_app_locked();
    }
    perform_from_app(actions);
  }

  template <typename Handler>
  void readable(Handler&& handler) {
    const auto keep = shared_from_this();  // the resumed coroutine may drop its reference at once
    std::lock_guard lock(mu_);
    detail::Pending<bool> waiter;
    // A cancelled wait is answered at once and takes nothing; the call goes on.
    waiter.arm(std::forward<Handler>(handler), [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->wake_readable();
    });
    if (!inbox_.empty() || reads_ended_) {
      waiter.complete(!inbox_.empty());
    } else {
      readable_waiters_.push_back(std::move(waiter));
    }
  }

  // A write settled without suspending: false when the stream cannot send, true when `message` was
  // taken into the write buffer; nothing (and `message` untouched) when the writer has to wait.
  std::optional<bool> try_write(grpc::ByteBuffer& message) {
    Actions actions;
    {
      std::lock_guard lock(mu_);
      if (!writable_locked()) return false;
      if (!all_writes_accepted_locked()) return std::nullopt;  // earlier writers go first
      const std::size_t bytes = message.Length();
      if (!fits_locked(bytes)) return std::nullopt;
      accepted_bytes_ += bytes;
      write_queue_.push_back(QueuedWrite{std::move(message), {}, bytes});
      ++accepted_queued_;
      actions = next_from_app_locked();
    }
    perform_from_app(actions);
    return true;
  }

  template <typename Handler>
  void write(grpc::ByteBuffer message, Handler&& handler) {
    const auto keep = shared_from_this();  // the resumed coroutine may drop its reference at once
    Actions actions;
    {
      std::lock_guard lock(mu_);
      detail::Pending<bool> writer;
      writer.arm(std::forward<Handler>(handler), cancel_fn());
      if (!writable_locked()) {
        writer.complete(false);
        return;
      }
      write_queue_.push_back(QueuedWrite{std::move(message), std::move(writer), 0});
      accept_writes_locked();
      actions = next_from_app_locked();
    }
    perform_from_app(actions);
  }

  template <typename Handler>
  void writes_done(Handler&& handler) {
    const auto keep = shared_from_this();  // the resumed coroutine may drop its reference at once
    Actions actions;
    {
      std::lock_guard lock(mu_);
      detail::Pending<bool> waiter;
      waiter.arm(std::forward<Handler>(handler), cancel_fn());
      if (writes_done_result_) {
        waiter.complete(*writes_done_result_);
        return;
      }
      if (!writable_locked()) {
        waiter.complete(false);
        return;
      }
      writes_closed_ = true;
      writes_done_waiters_.push_back(std::move(waiter));
      actions = next_from_app_locked();
    }
    perform_from_app(actions);
  }

  template <typename Handler>
  void headers(Handler&& handler) {
    const auto keep = shared_from_this();  // the resumed coroutine may drop its reference at once
    std::lock_guard lock(mu_);
    detail::Pending<bool> waiter;
    waiter.arm(std::forward<Handler>(handler), cancel_fn());
    if (headers_) {
      waiter.complete(*headers_);
    } else {
      header_waiters_.push_back(std::move(waiter));
    }
  }

  template <typename Handler>
  void finish(Handler&& handler) {
    const auto keep = shared_from_this();  // the resumed coroutine may drop its reference at once
    Actions actions;
    bool remove_hold = false;
    {
      std::lock_guard lock(mu_);
      detail::Pending<grpc::Status> waiter;
      waiter.arm(std::forward<Handler>(handler), cancel_fn());
      if (status_) {
        waiter.complete(*status_);
        return;
      }
      finish_waiters_.push_back(std::move(waiter));
      if (!writes_closed_ && !writes_broken_) writes_closed_ = true;
      stop_reading_locked();
      actions = next_from_app_locked();
      release_wanted_ = true;
      if (!actions.any()) remove_hold = release_hold_locked();
    }
    perform_from_app(actions);
    if (remove_hold) RemoveHold();
  }

  // The handle is gone: cancel an unfinished call and let gRPC finish it.
  void abandon() {
    bool cancel = false;
    bool remove_hold = false;
    {
      std::lock_guard lock(mu_);
      if (!started_) return;  // never started: nothing of gRPC's to release
      cancel = !status_.has_value();
      stop_reading_locked();
      release_wanted_ = true;
      remove_hold = release_hold_locked();
    }
    if (cancel) ctx_.TryCancel();
    if (remove_hold) RemoveHold();
  }

  // Every cancellation from this side but the handle's drop (after which nobody can ask
  // `cancelled`) goes through here, the cancellation handlers of awaited operations included.
  // Not under mu_: gRPC may run reactions inline from TryCancel.
  void cancel() {
    cancelled_.store(true, std::memory_order_release);
    if (started_.load(std::memory_order_acquire)) ctx_.TryCancel();
  }

  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  Metadata initial_metadata() const {
    std::lock_guard lock(mu_);
    return initial_;
  }

  Metadata trailing_metadata() const {
    std::lock_guard lock(mu_);
    return trailing_;
  }

  std::size_t buffered() const {
    std::lock_guard lock(mu_);
    return inbox_.size();
  }

  // ---- gRPC reactions (on gRPC threads) ----

  void OnReadInitialMetadataDone(bool ok) override {
    std::lock_guard lock(mu_);
    headers_ = ok;
    if (ok) initial_ = copy_metadata(ctx_.GetServerInitialMetadata());
    for (auto& w : header_waiters_) w.complete(ok);
    header_waiters_.clear();
  }

  void OnReadDone(bool ok) override {
    Actions actions;
    {
      std::lock_guard lock(mu_);
      read_in_flight_ = false;
      if (!ok) {
        reads_ended_ = true;
        for (auto& r : readers_) r.complete(std::nullopt);
        readers_.clear();
        wake_readable_locked();
      } else if (draining_) {
        read_buf_.Clear();
      } else if (!readers_.empty()) {
        readers_.front().complete(std::move(read_buf_));
        readers_.pop_front();
      } else {
        inbox_.push_back(std::move(read_buf_));
        wake_readable_locked();
      }
      actions = next_locked();
    }
    perform(actions);
  }

  void OnWriteDone(bool ok) override {
    Actions actions;
    {
      std::lock_guard lock(mu_);
      write_in_flight_ = false;
      write_buf_.Clear();
      accepted_bytes_ -= write_buf_accepted_;
      write_buf_accepted_ = 0;
      write_waiter_.complete(ok);
      if (ok) {
        accept_writes_locked();
      } else {
        writes_broken_ = true;
        // Buffered messages are dropped; their writers already had their answer.
        for (auto& w : write_queue_) w.waiter.complete(false);
        clear_write_queue_locked();
        if (!writes_done_started_) {
          writes_done_result_ = false;
          for (auto& w : writes_done_waiters_) w.complete(false);
          writes_done_waiters_.clear();
        }
      }
      actions = next_locked();
    }
    perform(actions);
  }

  void OnWritesDoneDone(bool ok) override {
    std::lock_guard lock(mu_);
    writes_done_result_ = ok;
    for (auto& w : writes_done_waiters_) w.complete(ok);
    writes_done_waiters_.clear();
  }

  void OnDone(const grpc::Status& status) override {
    std::shared_ptr<State> keep = std::move(self_);
    {
      std::lock_guard lock(mu_);
      status_ = status;
      trailing_ = copy_metadata(ctx_.GetServerTrailingMetadata());
      complete_all_locked();
    }
    // Last: the releaser may destroy this state at once.
    detail::release_elsewhere(std::move(keep));
  }

 private:
  struct Actions {
    bool read = false;
    bool write = false;
    bool writes_done = false;
    bool any() const { return read || write || writes_done; }
  };

  struct QueuedWrite {
    grpc::ByteBuffer message;
    detail::Pending<bool> waiter;  // unarmed once the writer was told the message is accepted
    std::size_t accepted = 0;      // bytes counted in `accepted_bytes_`
  };

  // A cancelled awaiting coroutine cancels the whole call.
  auto cancel_fn() {
    return [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->cancel();
    };
  }

  bool writable_locked() const { return started_ && !writes_closed_ && !writes_broken_ && !release_wanted_; }

  // Whether a message of `bytes` may join the write buffer now.
  bool fits_locked(std::size_t bytes) const {
    return write_budget_ > 0 && bytes <= write_budget_ - accepted_bytes_;
  }

  // True when no writer waits for its message to be accepted. Accepted writes always form the front
  // of the queue: they are accepted in order and leave from the front.
  bool all_writes_accepted_locked() const {
    return !write_waiter_.armed() && accepted_queued_ == write_queue_.size();
  }

  // Tells waiting writers, in order, that their messages are accepted while they fit the budget.
  void accept_writes_locked() {
    if (write_waiter_.armed()) return;  // the message being sent is still awaited: writers stay in order
    while (accepted_queued_ < write_queue_.size()) {
      QueuedWrite& w = write_queue_[accepted_queued_];
      const std::size_t bytes = w.message.Length();
      if (!fits_locked(bytes)) return;
      accepted_bytes_ += bytes;
      w.accepted = bytes;
      w.waiter.complete(true);
      ++accepted_queued_;
    }
  }

  void clear_write_queue_locked() {
    write_queue_.clear();
    accepted_queued_ = 0;
    accepted_bytes_ = write_buf_accepted_;
  }

  // Answers every `readable` wait with whether a message waits now.
  void wake_readable_locked() {
    for (auto& w : readable_waiters_) w.complete(!inbox_.empty());
    readable_waiters_.clear();
  }
  void wake_readable() {
    std::lock_guard lock(mu_);
    wake_readable_locked();
  }

  void stop_reading_locked() {
    draining_ = true;
    inbox_.clear();
  }

  // Decides which gRPC operations to start next and marks them as started.
  Actions next_locked() {
    Actions a;
    if (!started_ || status_) return a;
    if (!read_in_flight_ && !reads_ended_ && (draining_ || inbox_.size() < read_buffer_)) {
      a.read = read_in_flight_ = true;
    }
    if (!write_in_flight_ && !writes_broken_ && !write_queue_.empty()) {
      QueuedWrite& front = write_queue_.front();
      write_buf_ = std::move(front.message);
      write_waiter_ = std::move(front.waiter);
      write_buf_accepted_ = front.accepted;
      if (accepted_queued_ > 0) --accepted_queued_;
      write_queue_.pop_front();
      a.write = write_in_flight_ = true;
    }
    if (writes_closed_ && !writes_done_started_ && !write_in_flight_ && write_queue_.empty() &&
        !writes_broken_) {
      a.writes_done = writes_done_started_ = true;
    }
    return a;
  }

  // As next_locked, for operations started outside gRPC's reactions: only under the handle's hold.
  Actions next_from_app_locked() {
    if (hold_released_) return {};
    Actions a = next_locked();
    if (a.any()) ++app_starting_;
    return a;
  }

  void perform(const Actions& a) {
    if (a.write) StartWrite(&write_buf_);
    if (a.writes_done) StartWritesDone();
    if (a.read) StartRead(&read_buf_);
  }

  void perform_from_app(const Actions& a) {
    if (!a.any()) return;
    perform(a);
    bool remove_hold = false;
    {
      std::lock_guard lock(mu_);
      --app_starting_;
      remove_hold = release_hold_locked();
    }
    if (remove_hold) RemoveHold();
  }

  // True when the caller must now remove the hold (outside the mutex).
  bool release_hold_locked() {
    if (!release_wanted_ || hold_released_ || app_starting_ > 0 || !started_) return false;
    hold_released_ = true;
    return true;
  }

  void fail_unstarted(grpc::Status status) {
    std::lock_guard lock(mu_);
    status_ = std::move(status);
    complete_all_locked();
  }

  void complete_all_locked() {
    reads_ended_ = true;
    headers_ = headers_.value_or(false);
    for (auto& w : header_waiters_) w.complete(false);
    header_waiters_.clear();
    for (auto& r : readers_) r.complete(std::nullopt);
    readers_.clear();
    wake_readable_locked();
    write_waiter_.complete(false);
    for (auto& w : write_queue_) w.waiter.complete(false);
    clear_write_queue_locked();
    for (auto& w : writes_done_waiters_) w.complete(false);
    writes_done_waiters_.clear();
    for (auto& f : finish_waiters_) f.complete(*status_);
    finish_waiters_.clear();
  }

  friend class Stream;

  grpc::ClientContext ctx_;
  const std::string method_;
  const std::size_t read_buffer_;
  const std::size_t write_budget_;

  mutable std::mutex mu_;
  std::atomic<bool> started_{false};
  std::atomic<bool> cancelled_{false};  // `cancel` has run
  std::shared_ptr<State> self_;         // gRPC's reference, from the start until OnDone

  // Hold bookkeeping (see the class comment).
  bool release_wanted_ = false;
  bool hold_released_ = false;
  int app_starting_ = 0;

  // Response side.
  grpc::ByteBuffer read_buf_;
  bool read_in_flight_ = false;
  bool reads_ended_ = false;
  bool draining_ = false;
  std::deque<grpc::ByteBuffer> inbox_;
  std::deque<detail::Pending<std::optional<grpc::ByteBuffer>>> readers_;
  std::vector<detail::Pending<bool>> readable_waiters_;
  std::optional<bool> headers_;
  std::vector<detail::Pending<bool>> header_waiters_;
  Metadata initial_;

  // Request side.
  grpc::ByteBuffer write_buf_;
  detail::Pending<bool> write_waiter_;
  bool write_in_flight_ = false;
  bool writes_closed_ = false;
  bool writes_broken_ = false;
  bool writes_done_started_ = false;
  std::optional<bool> writes_done_result_;
  std::deque<QueuedWrite> write_queue_;
  // Write buffer: bytes of messages whose writers were told they are accepted and that gRPC has not
  // taken yet (the one in flight included: `write_buf_accepted_`), and how many queued ones those are.
  std::size_t accepted_bytes_ = 0;
  std::size_t write_buf_accepted_ = 0;
  std::size_t accepted_queued_ = 0;
  std::vector<detail::Pending<bool>> writes_done_waiters_;

  // Outcome.
  std::optional<grpc::Status> status_;
  Metadata trailing_;
  std::vector<detail::Pending<grpc::Status>> finish_waiters_;
};

Stream::Stream(std::shared_ptr<State> state) : state_(std::move(state)) {}
Stream::Stream(Stream&&) noexcept = default;

Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    if (state_) state_->abandon();
    state_ = std::move(other.state_);
  }
  return *this;
}

Stream::~Stream() {
  if (state_) state_->abandon();
}

rt::Task<bool> Stream::write(grpc::ByteBuffer message) {
  auto state = state_;
  // While the write buffer has room the writer carries on without a round trip through its executor.
  if (auto settled = state->try_write(message)) co_return *settled;
  co_return co_await detail::suspend<bool>(
      [&](auto handler) { state->write(std::move(message), std::move(handler)); });
}

rt::Task<bool> Stream::writes_done() {
  auto state = state_;
  co_return co_await detail::suspend<bool>([&](auto handler) { state->writes_done(std::move(handler)); });
}

rt::Task<std::optional<grpc::ByteBuffer>> Stream::read() {
  auto state = state_;
  if (auto message = state->try_read()) co_return message;
  co_return co_await detail::suspend<std::optional<grpc::ByteBuffer>>(
      [&](auto handler) { state->read(std::move(handler)); });
}

std::optional<bool> Stream::try_write(grpc::ByteBuffer& message) { return state_->try_write(message); }
std::optional<grpc::ByteBuffer> Stream::try_read() { return state_->try_read(); }

rt::Task<bool> Stream::readable() {
  auto state = state_;
  co_return co_await detail::suspend<bool>([&](auto handler) { state->readable(std::move(handler)); });
}

rt::Task<bool> Stream::headers() {
  auto state = state_;
  co_return co_await detail::suspend<bool>([&](auto handler) { state->headers(std::move(handler)); });
}

rt::Task<grpc::Status> Stream::finish() {
  auto state = state_;
  co_return co_await detail::suspend<grpc::Status>([&](auto handler) { state->finish(std::move(handler)); });
}

Metadata Stream::initial_metadata() const { return state_->initial_metadata(); }
Metadata Stream::trailing_metadata() const { return state_->trailing_metadata(); }
void Stream::cancel() { state_->cancel(); }
bool Stream::cancelled() const { return state_->cancelled(); }
std::size_t Stream::buffered() const { return state_->buffered(); }

Stream open_bidi_stream(const Channel& channel, std::string method, CallOptions options) {
  auto state = std::make_shared<Stream::State>(std::move(method), options);
  state->start(channel, options, std::nullopt);
  return Stream(std::move(state));
}

Stream open_server_stream(const Channel& channel, std::string method, grpc::ByteBuffer request,
                          CallOptions options) {
  auto state = std::make_shared<Stream::State>(std::move(method), options);
  state->start(channel, options, std::move(request));
  return Stream(std::move(state));
}

}  // namespace zembrix_sdk::rpc
