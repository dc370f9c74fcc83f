#pragma once

// Clients of the Workers' block service: one authenticated channel per `WorkerClient`, the
// context's `WorkerClientPool` of them, and the two block streams that run on a client
// (`read_block`, `write_block` with its background task).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "auth/authenticator.h"
#include "com/vantel/lum/zembrix/grpc/block.pb.h"
#include "config.h"
#include "error.h"
#include "generated/block_service.h"
#include "generated/methods.h"
#include "rpc/call.h"
#include "rpc/channel.h"
#include "rt/channel.h"
#include "rt/runtime.h"
#include "rt/sync.h"

namespace zembrix_sdk::client::worker {

namespace block_pb = ::com::vantel::lum::zembrix::grpc::block;

inline constexpr std::string_view kReadBlockPath = generated::methods::kReadBlock.path;
inline constexpr std::string_view kWriteBlockPath = generated::methods::kWriteBlock.path;

// Capacity of the request queue of every block call.
inline constexpr std::size_t kBlockRequestQueue = 32;
// Capacity of a block writer's response queue.
inline constexpr std::size_t kWriteResponseQueue = 8;

// One authenticated channel to one Worker's block service. Copies are cheap and share the
// channel and its authentication stream; the connection closes, and the stream ends, when the
// last copy is released. Copies may issue calls at the same time from any thread.
class WorkerClient {
 public:
  // Opens "http://" + `addr` with the configured connect and request time limits and
  // authenticates it as configured. Errors: `SdkError::Config` "invalid worker endpoint: {}"
  // for an address that is no endpoint; `SdkError::Transport` when no connection can be made
  // within the connect time limit; the authenticator's own error otherwise. No retry.
  static rt::Task<Result<WorkerClient>> connect(std::string addr, ZembrixConfig config);
  // Connects without authentication (a fresh channel id, no SASL exchange) and without a
  // request time limit.
  static rt::Task<Result<WorkerClient>> connect_simple(std::string addr,
                                                       std::chrono::milliseconds connect_timeout);

  // Cached bytes per block on this Worker, as the Worker answered (ids it does not hold may be
  // missing; a repeated key keeps its last value). An empty list makes no call. The task holds
  // its own handle of the channel, so this client need not outlive it.
  rt::Task<Result<std::unordered_map<int64_t, int64_t>>> check_blocks(std::vector<int64_t> block_ids) const;

  const std::string& addr() const { return addr_; }
  std::uint64_t generation() const { return generation_; }
  const std::string& channel_id() const { return client_.grpc_client().channel_record()->channel_id; }
  const rpc::Channel& channel() const { return client_.grpc_client().channel(); }
  // The block service client over the channel; every call carries the channel id.
  const generated::BlockWorkerClient& block_worker() const { return client_; }
  bool has_sasl_stream() const { return stream_ != nullptr; }

  // The request options of one block call on this channel, through the channel-id interceptor
  // (its refusal ends the call before anything is sent).
  std::expected<rpc::CallOptions, grpc::Status> call_options(rpc::CallOptions options = {}) const;

 private:
  friend class WorkerClientPool;
  WorkerClient(rpc::Channel channel, std::string channel_id, std::string addr,
               std::shared_ptr<auth::authenticator::SaslStream> stream);

  generated::BlockWorkerClient client_;
  std::string addr_;
  std::shared_ptr<auth::authenticator::SaslStream> stream_;
  std::uint64_t generation_ = 0;
};

// "host:port" of a Worker: "127.0.0.1" for an absent host, 9203 for an absent port.
std::string worker_address(const block_pb::WorkerNetAddress& address);

// Whether `host` names this machine: some address it resolves to can be bound here. Blocking.
bool is_local_host(const std::string& host);

// The context's cache of authenticated Worker clients, `pool_size` per Worker, handed out in
// round-robin order. Lookups take no lock: the clients live in an immutable map that writers
// replace whole. Creating or replacing the client of one slot happens under that slot's
// asynchronous lock, so one connect per slot is in flight at a time and concurrent reconnects
// after one failure coalesce into one ("single flight").
//
// Shared (`create` returns a shared handle). Its operations are member coroutines that use `this`:
// callers keep a shared handle until the operation has ended or been dropped; once running, each
// also holds a reference of its own (`shared_from_this`) across its suspensions.
class WorkerClientPool : public std::enable_shared_from_this<WorkerClientPool> {
 public:
  // `pool_size` is the configured Worker connection pool size, raised to 1 when it is 0.
  static std::shared_ptr<WorkerClientPool> create(ZembrixConfig config);

  // The client of the Worker's next round-robin slot, connecting it on first use.
  rt::Task<Result<WorkerClient>> get_or_create(std::string addr);
  // Replaces the client of `key` unless a client newer than `stale` already sits there.
  rt::Task<Result<WorkerClient>> reconnect_single_flight(std::string key, std::string addr,
                                                         std::uint64_t stale);
  // Replaces the pooled client of generation `observed` (callers that saw it fail).
  rt::Task<Result<WorkerClient>> reconnect_stale(std::string addr, std::uint64_t observed);
  // Replaces the client of the Worker's next round-robin slot, whatever its generation.
  rt::Task<Result<WorkerClient>> force_reconnect(std::string addr);
  // Forgets every client, slot lock and round-robin position of the Worker.
  void invalidate(const std::string& addr);

  std::size_t next_slot_index(const std::string& addr);
  static std::string pool_slot_key(std::size_t pool_size, const std::string& addr, std::size_t slot);

  std::size_t pool_size() const { return pool_size_; }
  // A snapshot of the current clients (tests and diagnostics).
  std::unordered_map<std::string, WorkerClient> clients() const;

  // The connect behind every new client; tests replace it to count or fail connects.
  using Connector = std::function<rt::Task<Result<WorkerClient>>(std::string addr, ZembrixConfig config)>;
  void set_connector(Connector connector) { connector_ = std::move(connector); }

  // The slot's lock, created on first use; a lock removed by `invalidate` stays valid for the
  // tasks that hold it.
  std::shared_ptr<rt::Mutex> reconnect_lock(const std::string& key);

 private:
  explicit WorkerClientPool(ZembrixConfig config);
  using ClientMap = std::unordered_map<std::string, WorkerClient>;

  void insert_client(const std::string& key, WorkerClient client);
  void remove_client(const std::string& key);
  rt::Task<Result<WorkerClient>> connect_and_store(std::string key, std::string addr);

  ZembrixConfig config_;
  std::size_t pool_size_;
  Connector connector_;
  std::atomic<std::shared_ptr<const ClientMap>> clients_;
  std::atomic<std::uint64_t> next_generation_{1};
  mutable std::mutex maps_mu_;  // guards the two maps below
  std::unordered_map<std::string, std::shared_ptr<rt::Mutex>> reconnect_locks_;
  std::unordered_map<std::string, std::shared_ptr<std::atomic<std::uint64_t>>> slot_counters_;
};

// ---- Block streams ----

// An open ReadBlock call: the sending end of its request queue (dropping it is the half-close,
// once the queued requests went out) and the call itself, from which the responses are read.
// A task of the call writes the queued requests onto it; when the call is over the queue is
// closed, so later requests are refused. Once a response has arrived the first request has gone
// out, so later requests may also be written straight to the call (`encode_read_request`).
struct ReadBlockCall {
  rt::Sender<block_pb::ReadRequest> requests;
  std::shared_ptr<rpc::Stream> responses;
};

// A ReadRequest as the call sends it.
grpc::ByteBuffer encode_read_request(const block_pb::ReadRequest& request);

// Opens a ReadBlock call on `client` and queues its first request (fields 1 to 4, the UFS
// options when given, the prefetch window when given, `position_short` when asked). The call
// reads up to `read_ahead` responses ahead of its reader. Fails with the call's status
// (`SdkError::from_status`) when the call cannot be opened. A call the Worker ended with OK
// before any response is returned as it is: its reader finds the end of the data at once.
rt::Task<Result<ReadBlockCall>> read_block(WorkerClient client, int64_t block_id, int64_t offset,
                                           int64_t length, int64_t chunk_size,
                                           std::optional<int32_t> prefetch_window,
                                           std::optional<block_pb::OpenUfsBlockOptions> open_ufs_options,
                                           bool position_short = false, std::size_t read_ahead = 4);

// One item of a block writer's response queue: a response, or the status that ended the call.
struct WriteResponseItem {
  std::optional<block_pb::WriteResponse> response;
  grpc::Status status;  // meaningful when `response` is empty
};

// A request of the WriteBlock stream as the writer hands it over: a data chunk or a command.
struct WriteRequestItem {
  std::optional<block_pb::WriteRequestCommand> command;
  std::shared_ptr<const void> chunk_owner;
  const char* chunk_data = nullptr;
  std::size_t chunk_size = 0;
};

// The queues and the task of one WriteBlock call, owned by one block writer. Dropping a handle
// whose task was neither taken by `close` nor by `cancel` aborts the task (and says so).
class WriteBlockHandle {
 public:
  WriteBlockHandle(WriteBlockHandle&&) noexcept;
  WriteBlockHandle& operator=(WriteBlockHandle&&) noexcept;
  ~WriteBlockHandle();

  int64_t block_id() const { return block_id_; }

  std::optional<rt::Receiver<WriteResponseItem>> response_receiver;
  std::optional<rt::Sender<WriteRequestItem>> request_sender;  // empty once closed
  std::optional<rt::JoinHandle<void>> task;                    // empty once taken

  // Stops the task and ends its call from the client's side, without waiting.
  static void abort(const rt::JoinHandle<void>& task, const std::shared_ptr<rpc::Stream>& call);
  const std::shared_ptr<rpc::Stream>& call() const { return call_; }

 private:
  friend WriteBlockHandle write_block(const WorkerClient&, std::optional<block_pb::WriteCommandOptions>,
                                      int32_t, bool, int64_t, int64_t);
  WriteBlockHandle() = default;
  int64_t block_id_ = 0;
  std::shared_ptr<rpc::Stream> call_;
};

// Starts the WriteBlock call of `client` in a background task on the calling task's runtime and
// returns at once. The first command carries the request type, the block id, offset 0, the
// write options when given, the space to reserve and the asynchronous-persistence flag (always
// written). The task ends when the Worker ends the call, when the call fails, when the writer's
// end of the response queue is gone, or when it is aborted.
WriteBlockHandle write_block(const WorkerClient& client,
                             std::optional<block_pb::WriteCommandOptions> write_options, int32_t request_type,
                             bool async_through, int64_t block_id, int64_t space_to_reserve);

}  // namespace zembrix_sdk::client::worker
