#pragma once

// `GrpcBlockReader`: reads one block, or a byte range of one block, from one Worker over a
// ReadBlock call. The first request says what to read; every data chunk that arrives is
// acknowledged with the offset received so far; once every byte asked for has arrived the
// request side is closed (the half-close the Worker waits for before it unlocks the block).
//
// A reader either reads the call directly (`open`, `positioned_read`) or through a prefetch
// task that fetches responses ahead into a bounded queue (`open_buffered`).
//
// Guarantees beyond the plain exchange: a Worker that sends more bytes than were asked for
// fails the read with `SdkError::BlockIo` (no extra byte reaches the caller), and a stream that
// ends before the requested length fails it too (never a short success). The gauge
// `Client.BlocksReadInProgress` is raised once when a reader opens and lowered once when it
// ends, whichever way it ends.

#include <cstdint>
#include <memory>
#include <optional>

#include "client/worker.h"
#include "error.h"
#include "io/bytes.h"
#include "rt/runtime.h"

namespace zembrix_sdk::io {

namespace block_pb = ::com::vantel::lum::zembrix::grpc::block;

class GrpcBlockReader {
 public:
  // A sequential reader that reads the call directly. Acknowledges every chunk.
  static rt::Task<Result<GrpcBlockReader>> open(
      const client::worker::WorkerClient& client, int64_t block_id, int64_t offset, int64_t length,
      int64_t chunk_size, std::optional<block_pb::OpenUfsBlockOptions> open_ufs_options = {});

  // A sequential reader whose responses a prefetch task fetches ahead, at most `buffer_messages`
  // (at least 1) of them. The Worker is told `prefetch_window`. An acknowledgement is due when
  // `ack_threshold_bytes` bytes or `ack_threshold_chunks` chunks arrived since the last one.
  static rt::Task<Result<GrpcBlockReader>> open_buffered(
      const client::worker::WorkerClient& client, int64_t block_id, int64_t offset, int64_t length,
      int64_t chunk_size, std::optional<block_pb::OpenUfsBlockOptions> open_ufs_options,
      std::size_t buffer_messages, int64_t ack_threshold_bytes, int32_t prefetch_window,
      uint32_t ack_threshold_chunks);

  // Reads [offset, offset + length) of the block in one go (`position_short` set) and returns it
  // as one buffer of exactly `length` bytes. A stream that ends early fails with
  // `SdkError::Internal` "short positioned read on block {}: received {} of {} bytes (server
  // half-closed early)".
  static rt::Task<Result<Bytes>> positioned_read(
      const client::worker::WorkerClient& client, int64_t block_id, int64_t offset, int64_t length,
      int64_t chunk_size, std::optional<block_pb::OpenUfsBlockOptions> open_ufs_options = {});

  // The next data chunk (shared, not copied), or nothing once all `length` bytes were delivered.
  rt::Task<Result<std::optional<Bytes>>> next_chunk();
  // Everything that remains, as one buffer (each byte copied once, straight from the received
  // messages).
  rt::Task<Result<Bytes>> read_all();

  int64_t block_id() const;
  int64_t length() const;
  int64_t bytes_received() const;

  GrpcBlockReader(GrpcBlockReader&&) noexcept;
  GrpcBlockReader& operator=(GrpcBlockReader&&) noexcept;
  // Dropping a reader half-closes its request side, stops its prefetch task and, when data is
  // still outstanding, cancels the call.
  ~GrpcBlockReader();

  struct State;

 private:
  explicit GrpcBlockReader(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace zembrix_sdk::io
