#pragma once

// Clients of the file-system master service.
//
// A `MasterClient` talks to the primary Master over one authenticated channel held in a channel
// slot. Every operation runs in one call frame: at most three attempts, and before each retry a
// reconnect to the primary the inquire client names now, so a client follows the primary after a
// failover. Only authentication failures, transport failures and DEADLINE_EXCEEDED, ABORTED and
// UNAVAILABLE are retried; nothing waits between attempts. Mutations carry one operation id per
// call, the same on every attempt, so that a Master can recognise a retried request.
//
// `MasterClientPool` is the context's fixed set of master clients, all sharing one inquire
// client; `MasterClientPool::pick` chooses one before every operation.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/authenticator.h"
#include "client/master_inquire.h"
#include "com/vantel/lum/zembrix/grpc/file.pb.h"
#include "config.h"
#include "error.h"
#include "generated/grpc_client.h"
#include "metadata_cache.h"
#include "metrics_registry.h"
#include "rpc/channel.h"
#include "rt/runtime.h"

namespace zembrix_sdk::client::master {

namespace file_pb = ::com::vantel::lum::zembrix::grpc::file;
using file_pb::BlockCommitRecord;
using file_pb::CreateFilePOptions;
using file_pb::FileInfo;
using file_pb::ListStatusPOptions;
using file_pb::MasterOperationId;
using file_pb::PersistPOptions;
using master_inquire::MasterInquireClient;

inline constexpr std::string_view kTarget = "zembrix_sdk::client::master";

// The three flags of a Remove, passed to the Master unchanged.
struct DeleteOptions {
  bool recursive = false;
  bool unchecked = false;
  bool zembrix_only = false;
};

// What `MasterClient::complete_file_with_options` sends; see the CompleteFile request.
struct CompleteFileOptions {
  std::optional<std::int64_t> length;
  std::optional<MasterOperationId> operation_id;
  std::optional<PersistPOptions> persist_options;
  std::vector<BlockCommitRecord> locations;
  std::optional<bool> ufs_persisted;
};

// Whether the call frame retries an attempt that failed with `error`: authentication and
// transport failures always, gRPC errors with DEADLINE_EXCEEDED, ABORTED or UNAVAILABLE.
bool is_retriable(const SdkError& error);

// A fresh operation id: a random version-4 UUID as its two 64-bit halves.
MasterOperationId new_operation_id();

// One authenticated channel to a Master.
struct MasterChannel {
  std::string address;
  // The service client record of the channel; its calls carry `channel_id`.
  generated::GrpcClient client;
  std::string channel_id;
  // Time limit of each call; the channel applies it to unary calls, streams set it themselves.
  std::chrono::milliseconds request_timeout{};
  // Keeps the authentication stream open as long as the channel is used.
  std::shared_ptr<auth::authenticator::SaslStream> sasl;
};

// Opens "http://" + `address` with the configured connect and request time limits, connects it
// now, and authenticates it as configured. An address that is no endpoint fails with
// `SdkError::Config` "invalid master endpoint: <reason>" before any network activity; a channel
// that cannot be opened with `SdkError::Transport`; the authenticator's errors come unchanged.
rt::Task<Result<std::shared_ptr<const MasterChannel>>> connect_master_channel(std::string address,
                                                                              ZembrixConfig config);

// Shared (`connect` returns a shared handle). Its operations are member coroutines that use `this`
// from their start to their end: callers keep a shared handle (their own, or the pool's through
// `MasterClientPool::pick`) until the operation has ended or been dropped. The call frame and
// `reconnect` also hold a reference of their own while they run, for their attempts and swaps.
class MasterClient : public std::enable_shared_from_this<MasterClient> {
 public:
  // Finds the primary and connects to it.
  static rt::Task<Result<std::shared_ptr<MasterClient>>> connect(
      ZembrixConfig config, std::shared_ptr<MasterInquireClient> inquire);

  // Forgets the inquire client's cached primary, asks for the primary again and swaps a new
  // authenticated channel into the slot. A failure leaves the slot as it was. Attempts already
  // under way finish on the channel they took.
  rt::Task<Result<void>> reconnect();

  // ---- Status and listing ----
  // `load_metadata_type`: the wire value of a load type, -1 for none.
  rt::Task<Result<FileInfo>> get_status(std::string path, std::optional<std::int64_t> sync_interval_ms,
                                        std::int32_t load_metadata_type);
  rt::Task<Result<FileInfo>> get_status_with_load_type(std::string path, std::int32_t load_metadata_type,
                                                       std::optional<std::int64_t> sync_interval_ms);
  // One ListStatus call; every entry of every message of the stream, in order.
  rt::Task<Result<std::vector<FileInfo>>> list_status_rpc(std::string path, ListStatusPOptions options);
  // With `recursive`, lists every directory found, breadth first, one call at a time; the result
  // is all or nothing.
  rt::Task<Result<std::vector<FileInfo>>> list_status(std::string path, bool recursive,
                                                      std::int32_t load_metadata_type,
                                                      std::optional<std::int64_t> sync_interval_ms);
  rt::Task<Result<std::vector<FileInfo>>> list_status_with_options(
      std::string path, bool recursive, std::int32_t load_metadata_type,
      std::optional<std::int64_t> sync_interval_ms);

  // ---- Files and blocks ----
  // Completes `options.common_options` with the configured sync interval and a fresh operation
  // id where the caller gave none.
  rt::Task<Result<FileInfo>> create_file(std::string path, CreateFilePOptions options);
  // An empty `locations` succeeds at once without a request.
  rt::Task<Result<void>> commit_location(std::optional<std::int64_t> inode_id, std::string path,
                                         std::int64_t block_id, std::vector<BlockCommitRecord> locations);
  rt::Task<Result<void>> complete_file_with_options(std::string path, CompleteFileOptions options);
  // An empty list succeeds at once without a request.
  rt::Task<Result<void>> remove_blocks(std::vector<std::int64_t> block_ids);

  // ---- Namespace ----
  rt::Task<Result<void>> delete_with_options(std::string path, DeleteOptions options);
  rt::Task<Result<void>> create_directory(std::string path, bool recursive);
  rt::Task<Result<void>> rename(std::string src, std::string dst);

  // Attempts of this client whose RPC is under way (read by the pool's pick).
  std::uint64_t in_flight() const { return in_flight_->load(std::memory_order_relaxed); }
  // The channel in the slot now.
  std::shared_ptr<const MasterChannel> channel() const { return slot_->load(); }
  const ZembrixConfig& config() const { return config_; }

  struct Counters {
    Counter get_status_ops = MetricsRegistry::counter("Client.GetStatusOps");
    Counter get_status_latency_us = MetricsRegistry::counter("Client.GetStatusLatencyUs");
    Counter list_status_ops = MetricsRegistry::counter("Client.ListStatusOps");
    Counter list_status_latency_us = MetricsRegistry::counter("Client.ListStatusLatencyUs");
    Counter create_file_ops = MetricsRegistry::counter("Client.CreateFileOps");
    Counter create_dir_ops = MetricsRegistry::counter("Client.CreateDirOps");
    Counter delete_ops = MetricsRegistry::counter("Client.DeleteOps");
    Counter rename_ops = MetricsRegistry::counter("Client.RenameOps");
    Counter rpc_errors_total = MetricsRegistry::counter("Client.RpcErrorsTotal");
    Counter rpc_auth_errors = MetricsRegistry::counter("Client.RpcAuthErrors");
    Counter rpc_unavailable_errors = MetricsRegistry::counter("Client.RpcUnavailableErrors");
  };

  MasterClient(ZembrixConfig config, std::shared_ptr<const MasterChannel> channel,
               std::shared_ptr<MasterInquireClient> inquire);

 private:
  // Runs `attempt` (channel -> result) in the call frame. `ops` and `latency_us` are counted once
  // per call that ends (not when the caller drops it); `latency_us` needs a start time.
  template <typename T, typename Attempt>
  rt::Task<Result<T>> run_frame(std::string_view op, Attempt attempt, const Counter* ops,
                                const Counter* latency_us);

  const ZembrixConfig config_;
  const std::shared_ptr<std::atomic<std::shared_ptr<const MasterChannel>>> slot_;
  const std::shared_ptr<MasterInquireClient> inquire_;
  const std::shared_ptr<std::atomic<std::uint64_t>> in_flight_;
  const Counters counters_;
};

class MasterClientPool {
 public:
  // The larger of the configured pool size and 1 clients, all connecting at once, each with its own
  // copy of `config`; the pool keeps them in the order they were started. The first failure fails
  // the pool and drops the connects still running, as does dropping this operation.
  static rt::Task<Result<std::shared_ptr<MasterClientPool>>> connect(
      ZembrixConfig config, std::shared_ptr<MasterInquireClient> inquire);

  // `clients` must not be empty.
  MasterClientPool(std::vector<std::shared_ptr<MasterClient>> clients, MasterPoolSchedule schedule);

  // One client: the only one; `P2c`: of two distinct random clients the one with fewer attempts
  // in flight (ties to the first drawn); `RoundRobin`: the next in turn. Never blocks or fails.
  std::shared_ptr<MasterClient> pick();

  const std::vector<std::shared_ptr<MasterClient>>& clients() const { return clients_; }
  std::size_t round_robin_counter() const { return next_.load(std::memory_order_relaxed); }

 private:
  const std::vector<std::shared_ptr<MasterClient>> clients_;
  const MasterPoolSchedule schedule_;
  std::atomic<std::size_t> next_{0};
};

// The bodies of the file-system front's namespace changes: take a client from `pool`, run the
// RPC on it, then drop what the change made stale from `cache` (when there is one), parents
// before the paths they hold.
//
// A rename or a delete invalidates whatever its outcome, since a failed call may still have
// changed the namespace (the Master applied it and the answer was lost); a rename also drops
// everything cached below both paths, a recursive delete everything below the path. A directory
// creation invalidates unless the Master refused it on its merits (a deadline or a transport
// error may have come after the Master applied it). A change dropped on its way (its task
// aborted) invalidates too: the Master may have applied it. The file writer's CreateFile and
// CompleteFile (io/file_writer.h) invalidate on every outcome, an error included: unlike a
// directory creation, a refused file creation or completion may follow one the Master applied
// and whose answer was lost.
rt::Task<Result<void>> create_directory_with_cache(std::shared_ptr<MasterClientPool> pool,
                                                   std::shared_ptr<MetadataCache> cache, std::string path,
                                                   bool recursive);
rt::Task<Result<void>> rename_with_cache(std::shared_ptr<MasterClientPool> pool,
                                         std::shared_ptr<MetadataCache> cache, std::string src,
                                         std::string dst);
rt::Task<Result<void>> delete_with_cache(std::shared_ptr<MasterClientPool> pool,
                                         std::shared_ptr<MetadataCache> cache, std::string path,
                                         DeleteOptions options);

}  // namespace zembrix_sdk::client::master
