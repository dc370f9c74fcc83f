#pragma once

// `GrpcBlockReader`: reads one block, or a byte range of one block, from one Worker over a
// ReadBlock call. The first request says what to read; every data chunk that arrives is
// acknowledged with the offset received so far; once every byte asked for has arrived the
// request side is closed (the half-close the Worker waits for before it unlocks the block).
//
// Every reader takes each response from the call itself and copies or hands out its bytes on
// the thread its arrival woke; its acknowledgements are written to the call from there too. The
// call reads a few responses ahead, the buffered reader's (`open_buffered`) `buffer_messages`
// more.
//
// Time limits: on a channel with a request time limit (every channel but those of
// `connect_simple`), each wait in which the Worker owes an answer is bounded by it: the wait for
// the response headers, and each wait for the next message while bytes are outstanding. A limit
// that passes cancels the call (the Worker sees the cancellation) and fails the operation with
// DEADLINE_EXCEEDED (`SdkError::Grpc`). No limit runs while the caller is not waiting, so a
// consumer that takes its time is never failed.
//
// Cancellation: cancelling `next_chunk` (an aborted task, a losing branch of a select or
// timeout) takes no response and leaves the call open; the reader stays usable.
// A cancelled `read_all` loses the data it had collected, so that reader is only fit to be
// dropped. Cancelling an open while it waits for the response headers cancels the call, yet the
// open can still return a reader (the headers had arrived just before the cancellation): its
// call fails with CANCELLED at a later wait, however little it delivered. Such a reader, like one
// whose wait limit passed, reports `cancelled()` and is only fit to be dropped; a holder that
// keeps a reader from one task to the next checks it before each use. Operations share the
// reader's state, so dropping a reader while one of them is suspended is safe: the drop ends the
// call and the operation fails.
//
// Guarantees beyond the plain exchange: a Worker that sends more bytes than were asked for
// fails the read with `SdkError::BlockIo` (no extra byte reaches the caller), and a stream that
// ends before the requested length fails it too (never a short success). The gauge
// `Client.BlocksReadInProgress` is raised once when a reader opens and lowered once when it
// ends, whichever way it ends.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "client/worker.h"
#include "error.h"
#include "io/bytes.h"
#include "rt/runtime.h"

namespace zembrix_sdk::io {

namespace block_pb = ::com::vantel::lum::zembrix::grpc::block;

// A buffer for `size` bytes that will be written once, front to back. Large buffers (whole
// blocks) are mapped on their own, on huge pages where the system offers them on request, and
// prefaulted in one call (or reused from a small cache of released ones).
std::shared_ptr<char[]> block_buffer(std::size_t size);

class GrpcBlockReader {
 public:
  // A sequential reader that reads the call directly. Acknowledges every chunk.
  static rt::Task<Result<GrpcBlockReader>> open(
      client::worker::WorkerClient client, int64_t block_id, int64_t offset, int64_t length,
      int64_t chunk_size, std::optional<block_pb::OpenUfsBlockOptions> open_ufs_options = {});

  // A sequential reader whose call fetches `buffer_messages` (at least 1) more responses ahead
  // than the others'. The Worker is told `prefetch_window`. An acknowledgement is due when
  // `ack_threshold_bytes` bytes or `ack_threshold_chunks` chunks arrived since the last one.
  static rt::Task<Result<GrpcBlockReader>> open_buffered(
      client::worker::WorkerClient client, int64_t block_id, int64_t offset, int64_t length,
      int64_t chunk_size, std::optional<block_pb::OpenUfsBlockOptions> open_ufs_options,
      std::size_t buffer_messages, int64_t ack_threshold_bytes, int32_t prefetch_window,
      uint32_t ack_threshold_chunks);

  // Reads [offset, offset + length) of the block in one go (`position_short` set) and returns it
  // as one buffer of exactly `length` bytes. A stream that ends early fails with
  // `SdkError::Internal` "short positioned read on block {}: received {} of {} bytes (server
  // half-closed early)".
  static rt::Task<Result<Bytes>> positioned_read(
      client::worker::WorkerClient client, int64_t block_id, int64_t offset, int64_t length,
      int64_t chunk_size, std::optional<block_pb::OpenUfsBlockOptions> open_ufs_options = {});

  // The next data chunk (shared, not copied), or nothing once all `length` bytes were delivered.
  rt::Task<Result<std::optional<Bytes>>> next_chunk();
  // The same, as the pieces of received message it arrived in, in order (shared, none copied):
  // for a consumer that copies the bytes out anyway and so saves gathering them first.
  rt::Task<Result<std::optional<std::vector<Bytes>>>> next_chunk_pieces();
  // Everything that remains, as one buffer (each byte copied once, straight from the received
  // messages).
  rt::Task<Result<Bytes>> read_all();
  // Everything that remains, copied once, straight from the received messages, to `out`, which has
  // room for `length() - bytes_received()` bytes and outlives the task. A stream that ends early
  // fails with `SdkError::Internal` "read stream ended early on block {}: received {} of {} bytes";
  // on any failure `bytes_received()` tells how far `out` was filled.
  rt::Task<Result<void>> read_all_into(char* out);

  int64_t block_id() const;
  int64_t length() const;
  int64_t bytes_received() const;
  // Whether the Worker ended the call cleanly before every byte of the range had arrived (the
  // failure `next_chunk` and `read_all` then report). A caller may reopen the rest of the range.
  bool ended_early() const;
  // Whether this side cancelled the reader's call (see "Cancellation" above): it may fail at the
  // next wait, so nothing more is taken from it.
  bool cancelled() const;

  GrpcBlockReader(GrpcBlockReader&&) noexcept;
  GrpcBlockReader& operator=(GrpcBlockReader&&) noexcept;
  // Dropping a reader half-closes its request side and, when data is still outstanding, cancels
  // the call.
  ~GrpcBlockReader();

  struct State;

 private:
  // Test peer: reaches `cancel_call`.
  friend struct BlockReaderProbe;

  explicit GrpcBlockReader(std::shared_ptr<State> state);
  // Cancels the call as the cancellation of a coroutine awaiting it does.
  void cancel_call();
  // Shared with the operations under way, so that one suspended while the reader is dropped
  // (or moved) still finds its state; the drop has ended the call by then.
  std::shared_ptr<State> s_;
};

}  // namespace zembrix_sdk::io
