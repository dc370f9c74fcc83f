#pragma once

// A test Worker: a real gRPC server on loopback that serves the block service (ReadBlock,
// WriteBlock, CheckBlocks) from an in-memory block store and the SASL authentication stream,
// records what clients send, and plays scripted faults.
//
// Block bytes are served straight out of the store: every ReadResponse is a small header slice
// followed by a slice that references the stored block, so the fixture costs no copy per byte
// and benchmarks measure the client, not the fixture.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "com/vantel/lum/zembrix/grpc/block.pb.h"
#include "com/vantel/lum/zembrix/grpc/sasl.pb.h"
#include "server.h"

namespace zembrix_sdk::testing {

namespace block_pb = com::vantel::lum::zembrix::grpc::block;
namespace sasl_pb = com::vantel::lum::zembrix::grpc::sasl;

struct FakeWorkerOptions {
  // Require SASL: every block call must carry a "channel-id" announced by a successful
  // authentication on this Worker. Without it the Worker accepts any call (NOSASL).
  bool sasl = true;
  // Root of the UFS directory shared with the Master; UFS streams write below it.
  std::filesystem::path ufs_root;
  // 0 picks a free port.
  int port = 0;
  // Run a server of its own. Without one the Worker serves only the cluster servers it is
  // attached to.
  bool listen = true;
  // The loopback address its own server listens on (127.0.0.2, ... give Workers distinct hosts).
  std::string host = "127.0.0.1";
  // Take block writes and keep none of their bytes: WriteBlock answers as usual (offsets, flushes,
  // the final response) but stores no block, so a write benchmark measures the client, not this
  // Worker's copying. UFS streams are written as usual.
  bool discard_writes = false;
};

// How the authentication stream answers.
enum class WorkerAuthMode {
  kAccept,  // SUCCESS to the first message
  kRefuse,  // ends the stream with UNAUTHENTICATED
  kHang,    // never answers
};

// A fault played by the next ReadBlock call (scripts are consumed first in, first out).
struct ReadFault {
  enum class Kind {
    kEndEarly,     // end the response stream (OK) after `after_bytes`
    kFail,         // end it with `code`/`message` after `after_bytes`
    kOverLong,     // the last chunk carries `extra_bytes` more than asked for
    kEmptyFrames,  // before every data chunk send a response without a chunk and one with empty data
    // The two silences below are not played by a call that a cluster server's script sends to
    // the blocking handler of `attach`.
    kNoHeaders,   // never send the response headers, nor anything else, until cancelled
    kStallAfter,  // send headers and data up to `after_bytes`, then nothing until cancelled
  };
  Kind kind;
  int64_t after_bytes = 0;
  grpc::StatusCode code = grpc::StatusCode::UNAVAILABLE;
  std::string message;
  int64_t extra_bytes = 0;

  static ReadFault end_early(int64_t after) { return {Kind::kEndEarly, after, {}, {}, 0}; }
  static ReadFault fail(int64_t after, grpc::StatusCode code, std::string msg) {
    return {Kind::kFail, after, code, std::move(msg)};
  }
  static ReadFault over_long(int64_t extra) { return {Kind::kOverLong, 0, {}, {}, extra}; }
  static ReadFault empty_frames() { return {Kind::kEmptyFrames, 0, {}, {}, 0}; }
  static ReadFault no_headers() { return {Kind::kNoHeaders, 0, {}, {}, 0}; }
  static ReadFault stall_after(int64_t after) { return {Kind::kStallAfter, after, {}, {}, 0}; }
};

// A behaviour of the next WriteBlock call.
struct WriteFault {
  enum class Kind {
    kFailAtOpen,      // end the call with `code`/`message` as soon as the first command arrives
    kFailAfterBytes,  // end it with `code`/`message` once `after_bytes` data bytes arrived
    kAckEveryChunk,   // answer every data chunk with a WriteResponse (offset so far)
    kNoOffset,        // answer flushes and the end with WriteResponses that carry no offset
    kHangAfterEnd,    // after the client's end of stream, never finish the call
    // The two below are not played by a call that a cluster server's script sends to the
    // blocking handler of `attach`.
    kStopReading,  // take no request after the first command (HTTP/2 flow control stops the client)
    kNoFlushAck,   // answer no flush command
    kFailAtFlush,  // end the call with `code`/`message` when a flush command arrives
    kFailAtClose,  // end it with `code`/`message` at the client's end of stream (nothing is kept)
    kNone,         // behave as without a script (lets the next script reach a later call)
  };
  Kind kind;
  int64_t after_bytes = 0;
  grpc::StatusCode code = grpc::StatusCode::INTERNAL;
  std::string message;

  static WriteFault fail_at_open(grpc::StatusCode code, std::string msg) {
    return {Kind::kFailAtOpen, 0, code, std::move(msg)};
  }
  static WriteFault fail_after(int64_t after, grpc::StatusCode code, std::string msg) {
    return {Kind::kFailAfterBytes, after, code, std::move(msg)};
  }
  static WriteFault ack_every_chunk() { return {Kind::kAckEveryChunk, 0, {}, {}}; }
  static WriteFault no_offset() { return {Kind::kNoOffset, 0, {}, {}}; }
  static WriteFault hang_after_end() { return {Kind::kHangAfterEnd, 0, {}, {}}; }
  static WriteFault stop_reading() { return {Kind::kStopReading, 0, {}, {}}; }
  static WriteFault no_flush_ack() { return {Kind::kNoFlushAck, 0, {}, {}}; }
  static WriteFault none() { return {Kind::kNone, 0, {}, {}}; }
  static WriteFault fail_at_flush(grpc::StatusCode code, std::string msg) {
    return {Kind::kFailAtFlush, 0, code, std::move(msg)};
  }
  static WriteFault fail_at_close(grpc::StatusCode code, std::string msg) {
    return {Kind::kFailAtClose, 0, code, std::move(msg)};
  }
};

// What one ReadBlock call received and sent. `events` lists, in order: "data <from>+<n>",
// "empty", "ack <offset_received>", "half-close", "cancelled", "finish <code>".
struct ReadCallRecord {
  std::string channel_id;
  std::string peer;
  std::string first_raw;  // the first ReadRequest as it arrived on the wire
  block_pb::ReadRequest first;
  std::vector<std::string> later_raw;  // every later request, as it arrived
  std::vector<int64_t> acks;
  std::vector<std::string> events;
  bool request_stream_ended = false;  // half-close or cancellation seen
  bool done = false;
};

// What one WriteBlock call received and sent. `events`: "command" (the first), "chunk <n>",
// "flush", "end" (client's end of stream), "response <offset|none>", "cancelled",
// "finish <code>".
struct WriteCallRecord {
  std::string channel_id;
  std::string peer;
  std::vector<std::string> commands_raw;  // every WriteRequestCommand as it arrived
  block_pb::WriteRequestCommand first;
  int64_t bytes = 0;
  std::vector<std::string> events;
  bool done = false;
};

struct AuthRecord {
  std::string peer;
  std::vector<sasl_pb::SaslMessage> messages;
};

class FakeWorker {
 public:
  explicit FakeWorker(FakeWorkerOptions options = {});
  ~FakeWorker();
  FakeWorker(const FakeWorker&) = delete;
  FakeWorker& operator=(const FakeWorker&) = delete;

  // Serves this Worker's block service and authentication on a server of the test cluster as
  // well: the server's own call records and scripted faults then apply, and the block store,
  // modes, scripts and records here are shared. ReadBlock and WriteBlock calls that no script of
  // the server takes are served by the reactors of the Worker's own server (no thread, no copy
  // per chunk), every other call by blocking handlers. The Worker must outlive the server's calls.
  void attach(ClusterServer& server);

  // "<host>:<port>".
  std::string address() const;
  int port() const { return port_; }

  // Stops serving: new connections are refused and open calls are cancelled.
  void stop();
  // Serves again on the same port.
  void restart();

  // Block store.
  void put_block(int64_t block_id, std::string bytes);
  std::shared_ptr<const std::string> block(int64_t block_id) const;
  // Drops a block from the store (the Master freeing a removed block); false when absent.
  bool remove_block(int64_t block_id);
  // Ids of the stored blocks, ascending.
  std::vector<int64_t> block_ids() const;
  // What a ReadBlock of `req` serves: the stored block, or else, when the request says how to
  // reach the block in the UFS, those bytes of the UFS file (the Worker does not cache them).
  std::shared_ptr<const std::string> block_for_read(const block_pb::ReadRequest& req) const;
  // A block whose bytes are a fixed function of their offset, for large reads.
  static std::string pattern(int64_t size, int64_t seed = 0);

  // Scripts and modes.
  void script_read(ReadFault fault);
  void script_write(WriteFault fault);
  void set_auth_mode(WorkerAuthMode mode);
  // Whether block calls must carry a channel id announced by a successful authentication here
  // (`FakeWorkerOptions::sasl`).
  void require_authenticated_channel(bool require);
  // Forgets every announced channel id, as a restarted Worker would: later block calls on
  // existing channels are answered UNAUTHENTICATED.
  void forget_channel_ids();
  // Answers the next CheckBlocks with these bytes as the response message.
  void script_check_blocks_raw(std::string raw);
  // What CheckBlocks reports when no raw answer is scripted: with a map, exactly its (block id ->
  // cached bytes) entries, whatever was asked; without one (the default), the size of every asked
  // block the store holds.
  void set_check_blocks_report(std::optional<std::map<int64_t, int64_t>> report);

  // Records.
  std::vector<ReadCallRecord> read_calls() const;
  std::vector<WriteCallRecord> write_calls() const;
  // The latest call's record; an empty record before the first call.
  ReadCallRecord last_read_call() const;
  WriteCallRecord last_write_call() const;
  std::vector<std::vector<int64_t>> check_blocks_calls() const;
  std::vector<AuthRecord> auth_calls() const;
  // Distinct client connections (peer addresses) that made any call.
  std::size_t connection_count() const;
  // Calls per method path.
  std::size_t call_count(const std::string& path) const;
  void clear_records();

  // Waits until `pred` holds over the records (re-evaluated on every recorded change).
  bool wait_for(const std::function<bool(const FakeWorker&)>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  class Impl;  // the gRPC service and its reactors

 private:
  void start_server();
  void serve_blocks_with_reactors(ClusterServer& server);

  FakeWorkerOptions options_;
  int port_ = 0;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<PortReservation> reserved_;  // the port while stopped

 public:
  // State shared with the service's reactors (tests use the methods above).
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::map<int64_t, std::shared_ptr<const std::string>> blocks_;
  std::deque<ReadFault> read_faults_;
  std::deque<WriteFault> write_faults_;
  std::deque<std::string> check_blocks_raw_;
  std::optional<std::map<int64_t, int64_t>> check_blocks_report_;
  WorkerAuthMode auth_mode_ = WorkerAuthMode::kAccept;
  std::set<std::string> channel_ids_;
  std::vector<std::shared_ptr<ReadCallRecord>> reads_;
  std::vector<std::shared_ptr<WriteCallRecord>> writes_;
  std::vector<std::vector<int64_t>> checks_;
  std::vector<std::shared_ptr<AuthRecord>> auths_;
  std::set<std::string> peers_;
  std::map<std::string, std::size_t> calls_;
  // The CheckBlocks exchange of both serving paths: records the asked ids of `request` and
  // returns the response message.
  std::string check_blocks_answer(const std::string& request);
};

// A TCP listener that accepts connections at the kernel level but never speaks HTTP/2: a
// channel to it never becomes ready.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  std::string address() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// An address on which nothing listens: a loopback port kept bound, without listening, for the
// rest of the process.
std::string refused_address();

}  // namespace zembrix_sdk::testing
