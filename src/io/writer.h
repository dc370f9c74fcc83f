#pragma once

// `GrpcBlockWriter`: writes one block, or a file's UFS stream, to one Worker over a WriteBlock
// call driven by a background task (`client::worker::write_block`). `write` queues one chunk
// (waiting only for room among 32 queued requests), `flush` waits for the Worker's
// acknowledgement, `close` ends the stream and waits for the Worker to finish (and for the task,
// at most `kCloseTaskWait`), `cancel` stops at once without waiting.
//
// Time limits: on a channel with a request time limit (every channel but those of
// `connect_simple`), each wait for the Worker is bounded by it: a `write` or `flush` waiting for
// room in the request queue (the Worker stopped taking messages), `flush` waiting for its
// acknowledgement, and `close` waiting for each remaining response and the end of the call. A
// limit that passes cancels the call (the Worker sees the cancellation) and fails the operation
// with DEADLINE_EXCEEDED (`SdkError::Grpc`); every later operation, `close` included, fails with
// the same error. A writer that has nothing to send waits for nobody and is never failed.
//
// Cancellation: a `write` cancelled while it waits for room loses its chunk, so it spends the
// writer: later operations fail with `SdkError::BlockIo` (the block is incomplete). Operations
// share the writer's state, so dropping a writer while one of them is suspended is safe.
//
// After `close` or `cancel` the writer is spent: later calls fail with the "already closed"
// errors. A writer dropped without either aborts its task. The gauge
// `Client.BlocksWrittenInProgress` is raised once by `open` and lowered once when the writer
// ends, whichever way it ends (close, failed close, cancel, drop).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "client/worker.h"
#include "error.h"
#include "io/bytes.h"
#include "rt/runtime.h"

namespace zembrix_sdk::io {

namespace block_pb = ::com::vantel::lum::zembrix::grpc::block;

// How long `close` waits for the background task once the responses are drained.
inline constexpr std::chrono::seconds kCloseTaskWait{5};

class GrpcBlockWriter {
 public:
  // Starts the call without waiting for the Worker: a Worker that refuses it shows up as a failed
  // `write`, `flush` or `close`. Does not fail.
  static rt::Task<Result<GrpcBlockWriter>> open(client::worker::WorkerClient client,
                                                std::optional<block_pb::WriteCommandOptions> write_options,
                                                int32_t request_type, bool async_through, int64_t block_id,
                                                int64_t space_to_reserve);

  // Queues one chunk; its bytes are referenced, not copied.
  rt::Task<Result<void>> write(Bytes chunk);
  // Sends a flush command and returns the offset of the next response (the bytes written so far
  // when it carries none).
  rt::Task<Result<int64_t>> flush();
  // Ends the stream, takes every remaining response and waits for the task at most `task_wait`
  // (a task still running then is aborted; that is not an error).
  rt::Task<Result<void>> close(std::chrono::steady_clock::duration task_wait = kCloseTaskWait);
  // Aborts the call without waiting. Never fails.
  void cancel();

  int64_t block_id() const;
  uint64_t total_written() const;

  GrpcBlockWriter(GrpcBlockWriter&&) noexcept;
  GrpcBlockWriter& operator=(GrpcBlockWriter&&) noexcept;
  ~GrpcBlockWriter();

  struct State;

 private:
  explicit GrpcBlockWriter(std::shared_ptr<State> state);
  // Shared with the operations under way, so that one suspended while the writer is dropped (or
  // moved) still finds its state; the task is aborted once the last of them lets go.
  std::shared_ptr<State> s_;
};

}  // namespace zembrix_sdk::io
