/*
 * Writes one block or UFS stream through a WriteBlock handle wrapped in a shared State. `open`
 * builds the State from `client::worker::write_block` and records the channel's wait limit.
 * `write` and `flush` push request items through `State::send`, and `flush` and `close` pull
 * response items through `State::next_response`; both bound any blocking wait by that limit. A
 * passed limit or an interrupted write records a lasting failure, aborts the background task, and
 * fails every later operation with that error. Every operation keeps its own reference to the
 * State, and `end_progress` lowers the in-progress gauge at most once per writer.
 */
#include "io/writer.h"

#include "io/stream_wait_internal.h"
#include "logging/logging.h"
#include "metrics_registry.h"
#include "rt/time.h"

namespace zembrix_sdk::io {
namespace {

constexpr std::string_view kTarget = "zembrix_sdk::io::writer";
using client::worker::WriteBlockHandle;
using client::worker::WriteRequestItem;
using client::worker::WriteResponseItem;

// Turns a status that ends the call (a response item with no response) into a Grpc-kind error that
// keeps the status. The text is taken before the status is moved into the error.
SdkError server_error(int64_t block_id, const grpc::Status& status) {
  RpcStatus rpc = RpcStatus::from_grpc(status);
  std::string text = rpc.to_string();
  return SdkError::grpc(fmt::format("WriteBlock server error for block_id={}: {}", block_id, text),
                        std::move(rpc));
}

}  // namespace

// Shared by the writer and each operation under way. The handle's request sender, response
// receiver and task are reset one by one as the writer ends, and `close` reads their emptiness to
// tell a spent writer.
struct GrpcBlockWriter::State {
  explicit State(WriteBlockHandle h) : handle(std::move(h)) {}
  WriteBlockHandle handle;
  // Set by `open` after construction and used only in messages and errors.
  int64_t block_id = 0;
  // Counts bytes of chunks the request queue accepted, not bytes the Worker acknowledged; `flush`
  // falls back on it.
  uint64_t total_written = 0;
  bool in_progress = false;  // holds one count of Client.BlocksWrittenInProgress
  // How long one wait for the Worker may take.
  rt::Duration wait_limit = rt::Duration::max();
  // Set once the stream can no longer make a whole block (a stall, an interrupted write):
  // every later operation fails with it, `close` included.
  std::optional<SdkError> failure;

  // The Worker did not answer within the limit: ends the call (the Worker sees the
  // cancellation) and fails this and every later operation.
  SdkError stalled(std::string_view awaited) {
    // With block 7, a 200 ms limit and "no flush acknowledgement", the message is "WriteBlock
    // stalled on block 7: no flush acknowledgement within 200 ms".
    SdkError error = detail::stream_stalled("WriteBlock", block_id, awaited, wait_limit);
    fail(error);
    return error;
  }
  // Resetting the task after the abort makes a second call skip it. Only the first error is kept,
  // so a stall is not replaced by a later interruption. The sender and receiver stay set, so
  // `write`, `flush` and `close` get past their closed checks and return this failure.
  void fail(const SdkError& error) {
    if (handle.task) {
      WriteBlockHandle::abort(*handle.task, handle.call());
      handle.task.reset();
    }
    if (!failure) failure = error;
  }

  // Puts one request into the queue, waiting for room at most the limit.
  rt::Task<Result<bool>> send(WriteRequestItem item, std::string_view awaited) {
    // A queue with room accepts at once and starts no timer. A full queue hands the item back
    // inside the error, and the bounded `send` below retries with it.
    auto offered = handle.request_sender->try_send(std::move(item));
    if (offered) co_return true;
    // A closed queue yields false, which the callers turn into a "channel closed" BlockIo error,
    // not a stall.
    if (offered.error().is_closed()) co_return false;
    auto sent =
        co_await rt::timeout(wait_limit, handle.request_sender->send(std::move(offered.error().value)));
    if (!sent) co_return std::unexpected(stalled(awaited));
    // True only when the awaited send delivered the item; otherwise the caller sees false, as for
    // a closed queue.
    co_return sent->has_value();
  }

  // The next item of the response queue, waiting at most the limit; nothing once it is closed.
  rt::Task<Result<std::optional<WriteResponseItem>>> next_response(std::string_view awaited) {
    // A ready item or a closed queue is answered without a timer, so draining already queued
    // responses never waits.
    auto ready = handle.response_receiver->try_recv();
    if (ready) co_return std::optional<WriteResponseItem>(std::move(*ready));
    if (ready.error() == rt::TryRecvError::closed) co_return std::optional<WriteResponseItem>();
    auto waited = co_await rt::timeout(wait_limit, handle.response_receiver->recv());
    if (!waited) co_return std::unexpected(stalled(awaited));
    co_return std::move(*waited);
  }

  // The destructor, `close` and `cancel` all call this, and the flag keeps the decrement to one.
  // For example, after a successful `close` the later drop finds the flag cleared.
  void end_progress() {
    if (!in_progress) return;
    in_progress = false;
    MetricsRegistry::gauge("Client.BlocksWrittenInProgress").dec();
  }
};

GrpcBlockWriter::GrpcBlockWriter(std::shared_ptr<State> state) : s_(std::move(state)) {}
GrpcBlockWriter::GrpcBlockWriter(GrpcBlockWriter&&) noexcept = default;
// The old state is moved into a temporary whose destructor runs `end_progress` for the replaced
// writer before this one takes the other's state. The self-check keeps a writer from ending its
// own state.
GrpcBlockWriter& GrpcBlockWriter::operator=(GrpcBlockWriter&& other) noexcept {
  if (this != &other) {
    GrpcBlockWriter dropped(std::move(*this));
    s_ = std::move(other.s_);
  }
  return *this;
}

// A moved-from writer has no state and does nothing. The gauge is lowered even while a suspended
// operation still holds the state.
GrpcBlockWriter::~GrpcBlockWriter() {
  if (!s_) return;
  s_->end_progress();
  // The handle's own drop aborts a task that neither close nor cancel took.
}

int64_t GrpcBlockWriter::block_id() const { return s_->block_id; }
uint64_t GrpcBlockWriter::total_written() const { return s_->total_written; }

rt::Task<Result<GrpcBlockWriter>> GrpcBlockWriter::open(
    client::worker::WorkerClient client, std::optional<block_pb::WriteCommandOptions> write_options,
    int32_t request_type, bool async_through, int64_t block_id, int64_t space_to_reserve) {
  auto span = ZMX_SPAN(logging::Level::info, "zembrix_sdk::client::worker", "write_block",
                       {"space_to_reserve", space_to_reserve}, {"block_id", block_id});
  std::shared_ptr<State> s;
  {
    // The handle is built while the span is entered, so work done by `write_block` runs inside it.
    auto entered = span.enter();
    s = std::make_shared<State>(client::worker::write_block(client, std::move(write_options), request_type,
                                                            async_through, block_id, space_to_reserve));
  }
  s->block_id = block_id;
  // The client was copied, not moved, into `write_block`, so it is still valid here.
  s->wait_limit = detail::stream_wait_limit(client);
  MetricsRegistry::gauge("Client.BlocksWrittenInProgress").inc();
  s->in_progress = true;
  ZMX_DEBUG(kTarget, "opened GrpcBlockWriter", {"block_id", block_id},
            {"space_to_reserve", space_to_reserve});
  co_return GrpcBlockWriter(std::move(s));
}

rt::Task<Result<void>> GrpcBlockWriter::write(Bytes chunk) {
  // The coroutine holds its own reference, so a writer destroyed during the `co_await` below
  // leaves the state alive.
  const std::shared_ptr<State> s = s_;  // the state outlives a writer dropped meanwhile
  auto& h = s->handle;
  // Checked before the failure, so a writer ended by `close` or `cancel` reports "already closed".
  // A stalled writer keeps its sender and reports the stall instead.
  if (!h.request_sender) {
    co_return std::unexpected(
        SdkError::block_io(fmt::format("write channel already closed for block_id={}", s->block_id)));
  }
  if (s->failure) co_return std::unexpected(*s->failure);
  std::size_t n = chunk.size();
  WriteRequestItem item;
  item.chunk_data = chunk.data();
  item.chunk_size = n;
  // The bytes are referenced, not copied; the owner keeps them alive until the request is sent.
  item.chunk_owner = chunk.owner();
  // A write cancelled while it waits for room loses its chunk, and the block would go on with a
  // gap: the writer is spent then.
  struct Interrupted {
    State& s;
    bool armed = true;
    ~Interrupted() {
      if (armed) {
        s.fail(SdkError::block_io(
            fmt::format("a write was interrupted for block_id={}; the block is incomplete", s.block_id)));
      }
    }
  } interrupted{*s};
  auto sent = co_await s->send(std::move(item), "the Worker took no request");
  // Disarmed once `send` returns, whatever its result; a stall has already been recorded by
  // `stalled`.
  interrupted.armed = false;
  if (!sent) co_return std::unexpected(std::move(sent).error());
  if (!*sent) {
    co_return std::unexpected(
        SdkError::block_io(fmt::format("write channel closed for block_id={}", s->block_id)));
  }
  // Added only after the queue accepted the chunk, so a refused or stalled chunk is not counted.
  s->total_written += n;
  ZMX_TRACE(kTarget, "wrote chunk", {"block_id", s->block_id}, {"chunk_len", n},
            {"total_written", s->total_written});
  co_return Result<void>();
}

rt::Task<Result<int64_t>> GrpcBlockWriter::flush() {
  const std::shared_ptr<State> s = s_;  // the state outlives a writer dropped meanwhile
  auto& h = s->handle;
  if (!h.request_sender) {
    co_return std::unexpected(
        SdkError::block_io(fmt::format("flush channel already closed for block_id={}", s->block_id)));
  }
  if (s->failure) co_return std::unexpected(*s->failure);
  WriteRequestItem item;
  item.command.emplace().set_flush(true);
  ZMX_CO_TRY(bool sent, co_await s->send(std::move(item), "the Worker took no request"));
  if (!sent) {
    co_return std::unexpected(
        SdkError::block_io(fmt::format("flush channel closed for block_id={}", s->block_id)));
  }
  // Takes the oldest queued response, which may be an earlier acknowledgement and not the one for
  // this flush.
  ZMX_CO_TRY(auto next, co_await s->next_response("no flush acknowledgement"));
  if (!next) {
    co_return std::unexpected(
        SdkError::block_io(fmt::format("stream ended before flush ack for block_id={}", s->block_id)));
  }
  if (!next->response) co_return std::unexpected(server_error(s->block_id, next->status));
  // With no offset in the response, three 1 MiB writes make this 3145728.
  int64_t offset =
      next->response->has_offset() ? next->response->offset() : static_cast<int64_t>(s->total_written);
  ZMX_DEBUG(kTarget, "flush acknowledged", {"block_id", s->block_id}, {"ack_offset", offset});
  co_return offset;
}

rt::Task<Result<void>> GrpcBlockWriter::close(std::chrono::steady_clock::duration task_wait) {
  const std::shared_ptr<State> s = s_;  // the state outlives a writer dropped meanwhile
  auto& h = s->handle;
  const int64_t block_id = s->block_id;
  // A spent writer has nothing left to finish: reporting success again would count the block twice.
  if (!h.request_sender && !h.response_receiver && !h.task) {
    co_return std::unexpected(
        SdkError::block_io(fmt::format("write channel already closed for block_id={}", block_id)));
  }
  // Dropping the sender ends the request stream, which tells the Worker that no more data comes.
  h.request_sender.reset();
  std::optional<SdkError> error = s->failure;
  if (!error) {
    ZMX_DEBUG(kTarget, "closed write stream, waiting for server finalize", {"block_id", block_id});
  }
  // With a failure already recorded, the responses are not drained; the error is returned after
  // cleanup.
  if (h.response_receiver && !error) {
    // Drains until the queue closes. Acknowledgements nobody read are discarded, and an item
    // without a response carries the status that ends the call.
    while (true) {
      auto next = co_await s->next_response("no answer to close");
      if (!next) {
        // A stall here has already aborted and cleared the task, so the join below is skipped.
        error = std::move(next).error();
        break;
      }
      if (!*next) break;
      if (!(*next)->response) {
        error = server_error(block_id, (*next)->status);
        break;
      }
      ZMX_DEBUG(kTarget, "received final response from server", {"block_id", block_id});
    }
  }
  if (h.task) {
    rt::JoinHandle<void> task = std::move(*h.task);
    h.task.reset();
    // A task still running after `task_wait` is aborted, which does not make `close` fail.
    auto joined = co_await rt::timeout(task_wait, task.join());
    if (!joined) {
      ZMX_WARN(kTarget, "WriteBlock background task did not finish within 5s after stream drain; aborting",
               {"block_id", block_id});
      WriteBlockHandle::abort(task, h.call());
    } else if (!*joined) {
      const rt::JoinError& failure = joined->error();
      if (!failure.is_aborted())
        ZMX_WARN(kTarget, "WriteBlock background task panicked", {"block_id", block_id});
      // An earlier server or stall error takes precedence over the task's own end.
      if (!error) {
        std::string what = failure.is_aborted() ? "task was cancelled" : failure.message;
        error = SdkError::internal(
            fmt::format("WriteBlock background task ended abnormally for block_id={}: {}", block_id, what));
      }
    }
  }
  // Clearing the receiver, after the sender and task, makes a second `close` hit the "already
  // closed" path.
  h.response_receiver.reset();
  // Runs before the error return, so a failed `close` also ends the writer's gauge count.
  s->end_progress();
  if (error) co_return std::unexpected(std::move(*error));
  // Counted only when `close` fully succeeds, so a stalled or failed block is never counted.
  MetricsRegistry::counter("Client.BlocksWrittenTotal").inc();
  ZMX_DEBUG(kTarget, "closed GrpcBlockWriter", {"block_id", block_id}, {"bytes_written", s->total_written});
  co_return Result<void>();
}

// Aborts the task before dropping both queues, with no waiting. All three handle parts end empty,
// so a later `close` reports "already closed".
void GrpcBlockWriter::cancel() {
  auto& h = s_->handle;
  if (h.task) {
    WriteBlockHandle::abort(*h.task, h.call());
    h.task.reset();
  }
  ZMX_DEBUG(kTarget, "cancelled write stream", {"block_id", s_->block_id});
  h.request_sender.reset();
  h.response_receiver.reset();
  s_->end_progress();
  ZMX_DEBUG(kTarget, "cancelled GrpcBlockWriter", {"block_id", s_->block_id});
}

}  // namespace zembrix_sdk::io
