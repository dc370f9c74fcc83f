/*
 * Client side of the Master's file-system RPCs. A channel is made by validating an address,
 * connecting with the configured timeouts and authenticating. Each `MasterClient` operation builds
 * its protobuf request once, wraps it in an attempt that takes a channel, and hands that to
 * `run_frame`. `run_frame` loads the current channel from a shared atomic slot, reconnects to the
 * primary and retries on retriable failures, and updates the counters. `MasterClientPool` connects
 * its clients concurrently and `pick` chooses one per call. The `*_with_cache` functions run a
 * namespace change through a picked client while a guard handles metadata cache invalidation.
 */
#include "client/master.h"

// g++ 12 misreads the recycling allocator of asio's coroutine frames in this unit as a
// new/delete mismatch; the frames are allocated and freed by the same class operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <chrono>
#include <deque>
#include <random>
#include <unordered_set>
#include <utility>

#include "client/call_internal.h"
#include "generated/file_service.h"
#include "generated/methods.h"
#include "logging/logging.h"
#include "rt/join_set.h"
#include "rt/time.h"
#include "uuid.h"

namespace zembrix_sdk::client::master {
namespace {

namespace logging = ::zembrix_sdk::logging;

// `run_frame` therefore makes at most three attempts, with a reconnect before the second and the
// third.
constexpr std::uint32_t kMaxRetries = 2;  // attempts 0..2

// Renders an optional number for log fields: 5000 gives "5000", an absent value gives "none".
std::string sync_field(std::optional<std::int64_t> v) { return v ? std::to_string(*v) : std::string("none"); }

using call_internal::unary;
namespace methods = generated::methods;

// A call whose response carries nothing the client reads.
template <typename Resp, typename Req>
rt::Task<Result<void>> unary_void(std::shared_ptr<const MasterChannel> channel,
                                  const generated::Method& method, Req request) {
  auto reply = co_await unary<Resp>(std::move(channel), method, std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply).error());
  co_return Result<void>{};
}

// A call whose reply must carry field 1 `file_info` (GetStatus, CreateFile).
template <typename Resp, typename Req>
rt::Task<Result<FileInfo>> file_info_attempt(std::shared_ptr<const MasterChannel> channel,
                                             const generated::Method& method, Req request) {
  auto reply = co_await unary<Resp>(std::move(channel), method, std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply).error());
  // A successful RPC that lacks `file_info` is still reported as a failure (a missing-field error)
  // rather than yielding an empty `FileInfo`.
  if (!reply->has_file_info()) co_return std::unexpected(SdkError::missing_field("file_info"));
  co_return std::move(*reply->mutable_file_info());
}

// Collects every `file_infos` entry of every streamed message into one vector. A failure to open
// the stream or to read any message discards what was already collected, so a retry by `run_frame`
// starts the listing from scratch.
rt::Task<Result<std::vector<FileInfo>>> list_status_attempt(std::shared_ptr<const MasterChannel> channel,
                                                            file_pb::ListStatusPRequest request) {
  // The channel bounds unary calls; a stream is given its deadline here.
  rpc::CallOptions options;
  // A span beyond the clock's range sets no deadline.
  const auto deadline = rt::saturating_deadline(std::chrono::system_clock::now(), channel->request_timeout);
  if (!rt::is_unbounded(deadline)) options.deadline = deadline;
  auto stream = co_await generated::open_server_stream<file_pb::ListStatusPResponse>(
      channel->client, methods::kListStatus, request, std::move(options));
  if (!stream) co_return std::unexpected(SdkError::from_status(stream.error()));
  std::vector<FileInfo> entries;
  for (;;) {
    // `next` gives an error, an empty optional at the end of the stream, or the next message.
    auto message = co_await stream->next();
    if (!message) co_return std::unexpected(SdkError::from_status(message.error()));
    if (!*message) co_return entries;
    for (auto& info : *(*message)->mutable_file_infos()) entries.push_back(std::move(info));
  }
}

// Keeps the client's in-flight count raised while one attempt's RPC is under way, also when the
// caller drops the operation in the middle of it.
class InFlight {
 public:
  explicit InFlight(std::atomic<std::uint64_t>& count) : count_(count) {
    count_.fetch_add(1, std::memory_order_relaxed);
  }
  InFlight(const InFlight&) = delete;
  // The decrement lives in the destructor, so it also runs when the coroutine frame is destroyed
  // while the RPC is still awaited.
  ~InFlight() { count_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  // A reference to the client's shared counter; `run_frame` keeps the client, and with it the
  // counter, alive for the guard's whole scope.
  std::atomic<std::uint64_t>& count_;
};

std::int64_t elapsed_us(std::chrono::steady_clock::time_point start) {
  auto now = std::chrono::steady_clock::now();
  // Clamps to zero rather than producing a negative duration.
  if (now < start) return 0;
  return std::chrono::duration_cast<std::chrono::microseconds>(now - start).count();
}

// One trailing "/" removed from a path of two characters or more.
std::string listing_key(std::string_view path) {
  // For example, "/a/b/" becomes "/a/b" and "a//" becomes "a/", while "/" stays "/" because it is
  // a single character. The recursive listing keys its visited set this way, so "/x" and "/x/" are
  // listed once.
  if (path.size() >= 2 && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

// One client of a connecting pool, with its place in the pool.
using PoolSlot = std::pair<std::size_t, Result<std::shared_ptr<MasterClient>>>;

// Pairs each connect's result with its index, so the pool can store every client at its own
// position whatever order the connects are joined in.
rt::Task<PoolSlot> connect_slot(std::size_t index, ZembrixConfig config,
                                std::shared_ptr<MasterInquireClient> inquire) {
  co_return PoolSlot(index, co_await MasterClient::connect(std::move(config), std::move(inquire)));
}

// Each call gets a fresh operation id. The request is built once and reused by every retry of
// `run_frame`, so all attempts of one operation carry the same id.
file_pb::MasterCommonPOptions common_options(const ZembrixConfig& config) {
  file_pb::MasterCommonPOptions common;
  common.set_sync_interval_ms(config.file_metadata_sync_interval_ms);
  *common.mutable_operation_id() = new_operation_id();
  return common;
}

// An answer in which the Master refused a request on its merits: the kinds a status of the
// Master's own becomes. A deadline, a transport failure, an unavailable Master or an abort is not
// one: the request may have been applied without its answer reaching us.
bool refused_by_master(const SdkError& error) {
  switch (error.kind()) {
    case SdkError::Kind::NotFound:
    case SdkError::Kind::AlreadyExists:
    case SdkError::Kind::PermissionDenied:
    case SdkError::Kind::InvalidArgument:
    case SdkError::Kind::InvalidPath:
    case SdkError::Kind::FileIncomplete:
    case SdkError::Kind::DirectoryNotEmpty:
    case SdkError::Kind::IsADirectory:
      return true;
    default:
      return false;
  }
}

}  // namespace

// `AuthenticationFailed` and `Transport` are always retried. A `Grpc` error is retried only when
// it carries a code `n` no greater than 14 whose bit `n` is set in the mask. A `Grpc` error
// without a code is not retried, and neither is any other kind.
bool is_retriable(const SdkError& error) {
  switch (error.kind()) {
    case SdkError::Kind::AuthenticationFailed:
    case SdkError::Kind::Transport:
      return true;
    case SdkError::Kind::Grpc: {
      auto code = error.grpc_code();
      if (!code) return false;
      auto n = static_cast<unsigned>(*code);
      return n <= 14 && ((0x4410u >> n) & 1u) != 0;
    }
    default:
      return false;
  }
}

// Splits a random version-4 UUID into its high and low 64-bit halves.
MasterOperationId new_operation_id() {
  Uuid uuid = Uuid::random_v4();
  MasterOperationId id;
  id.set_high(uuid.high());
  id.set_low(uuid.low());
  return id;
}

// ---- Channel ----

rt::Task<Result<std::shared_ptr<const MasterChannel>>> connect_master_channel(std::string address,
                                                                              ZembrixConfig config) {
  // A malformed address fails as a configuration error before any connection is tried.
  if (auto reason = master_inquire::endpoint_error(address)) {
    co_return std::unexpected(SdkError::config(fmt::format("invalid master endpoint: {}", *reason)));
  }
  rpc::ChannelOptions options;
  options.connect_timeout = config.connect_timeout;
  options.request_timeout = config.request_timeout;
  auto channel = co_await rpc::connect_channel(address, options);
  // A connection failure becomes a `Connection` transport error whose text starts with the
  // address, as in "address: message".
  if (!channel) {
    co_return std::unexpected(SdkError::from_transport(TransportError{
        TransportError::Kind::Connection, fmt::format("{}: {}", address, channel.error().error_message())}));
  }
  const auto authenticator = auth::authenticator::Authenticator::from_config(config);
  // Authentication consumes the raw channel and returns the channel, its channel id and a stream;
  // all three move into the `MasterChannel`.
  auto authenticated = co_await authenticator.authenticate(std::move(*channel));
  if (!authenticated) co_return std::unexpected(std::move(authenticated).error());
  // The record holds the channel id that the generated client attaches to its calls.
  auto record =
      std::make_shared<const generated::ChannelRecord>(generated::ChannelRecord{authenticated->channel_id});
  co_return std::make_shared<const MasterChannel>(MasterChannel{
      std::move(address), generated::GrpcClient(std::move(authenticated->channel), std::move(record)),
      std::move(authenticated->channel_id), config.request_timeout, std::move(authenticated->stream)});
}

// ---- Client ----

MasterClient::MasterClient(ZembrixConfig config, std::shared_ptr<const MasterChannel> channel,
                           std::shared_ptr<MasterInquireClient> inquire)
    : config_(std::move(config)),
      slot_(std::make_shared<std::atomic<std::shared_ptr<const MasterChannel>>>(std::move(channel))),
      inquire_(std::move(inquire)),
      in_flight_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

// Asks the inquire client for the primary's address, then connects and authenticates there. A
// failure of either step is returned unchanged. The new client starts with its own channel slot
// and an in-flight count of zero.
rt::Task<Result<std::shared_ptr<MasterClient>>> MasterClient::connect(
    ZembrixConfig config, std::shared_ptr<MasterInquireClient> inquire) {
  auto address = co_await inquire->get_primary_rpc_address();
  if (!address) co_return std::unexpected(std::move(address).error());
  auto channel = co_await connect_master_channel(*address, config);
  if (!channel) co_return std::unexpected(std::move(channel).error());
  ZMX_DEBUG(kTarget, "connected to Zembrix Master", {"addr", *address},
            {"auth_type", display_name(config.auth_type)});
  co_return std::make_shared<MasterClient>(std::move(config), std::move(*channel), std::move(inquire));
}

// `self` keeps the client alive across the suspensions. `reset_primary` comes first, so the
// following lookup can report a different primary after a failover. Storing into the atomic slot
// makes every later attempt use the new channel. An attempt that already loaded the old channel
// keeps it through its own `shared_ptr`.
rt::Task<Result<void>> MasterClient::reconnect() {
  auto self = shared_from_this();
  co_await inquire_->reset_primary();
  auto address = co_await inquire_->get_primary_rpc_address();
  if (!address) co_return std::unexpected(std::move(address).error());
  auto channel = co_await connect_master_channel(*address, config_);
  if (!channel) co_return std::unexpected(std::move(channel).error());
  slot_->store(std::move(*channel));
  ZMX_DEBUG(kTarget, "reconnected to Zembrix Master after failover", {"addr", *address});
  co_return Result<void>{};
}

// Runs `attempt` for `index` 0 to `kMaxRetries` and stops at the first success or non-retriable
// error. A retriable error on the last index is returned as it is. For example, three retriable
// failures continue at indexes 0 and 1, and at index 2 `index < kMaxRetries` is false, so the
// third error becomes the outcome. A failed reconnect uses up its attempt without calling the RPC.
// The `ops` and `latency_us` counters are updated once per call, for failures as well as
// successes. Either counter may be null.
template <typename T, typename Attempt>
rt::Task<Result<T>> MasterClient::run_frame(std::string_view op, Attempt attempt, const Counter* ops,
                                            const Counter* latency_us) {
  auto self = shared_from_this();
  const auto start = std::chrono::steady_clock::now();
  std::optional<Result<T>> outcome;
  std::optional<SdkError> last_error;
  for (std::uint32_t index = 0; index <= kMaxRetries && !outcome; ++index) {
    if (index > 0) {
      auto reconnected = co_await reconnect();
      if (!reconnected) {
        std::string text = reconnected.error().to_string();
        ZMX_WARN(kTarget, "reconnect failed; will retry reconnect on next attempt", {"op", op},
                 {"attempt", index + 1}, {"error", text});
        last_error = SdkError::internal(fmt::format("master reconnect failed: {}", text));
        // If every remaining reconnect also fails, the loop ends with no outcome, and the caller
        // gets this internal reconnect error instead of the RPC error that triggered the retry.
        continue;
      }
    }
    // The channel is loaded once per attempt, so a reconnect made by another call during the RPC
    // does not affect this attempt.
    std::shared_ptr<const MasterChannel> channel = slot_->load();
    std::optional<Result<T>> result;
    {
      // The braces end the guard before the cancellation point, so the count drops whether or not
      // the call is then ended.
      InFlight in_flight(*in_flight_);
      result = co_await attempt(std::move(channel));
    }
    // A dropped call ends here: its attempt came back with the cancellation's failure, which is
    // neither counted nor retried.
    co_await rt::cancellation_point();
    if (*result) {
      outcome = std::move(*result);
      break;
    }
    SdkError error = std::move(*result).error();
    // Every failed attempt is counted here, retried ones included. The unavailable counter takes
    // both transport errors and a gRPC `Unavailable` status.
    counters_.rpc_errors_total.add(1);
    if (error.kind() == SdkError::Kind::AuthenticationFailed) counters_.rpc_auth_errors.add(1);
    if (error.kind() == SdkError::Kind::Transport || error.grpc_code() == StatusCode::Unavailable) {
      counters_.rpc_unavailable_errors.add(1);
    }
    if (is_retriable(error) && index < kMaxRetries) {
      ZMX_WARN(kTarget, "retriable error; will reconnect and retry", {"op", op}, {"attempt", index + 1},
               {"max", kMaxRetries}, {"error", error.to_string()});
      last_error = std::move(error);
      continue;
    }
    outcome = std::unexpected(std::move(error));
  }
  // Each path that continues without an outcome sets `last_error` first, so it is filled whenever
  // this line applies.
  if (!outcome) outcome = std::unexpected(std::move(*last_error));
  if (ops) ops->add(1);
  // Latency runs from before the first attempt, so it includes every retry and reconnect.
  if (latency_us) latency_us->add(elapsed_us(start));
  co_return std::move(*outcome);
}

// ---- Status and listing ----

rt::Task<Result<FileInfo>> MasterClient::get_status(std::string path,
                                                    std::optional<std::int64_t> sync_interval_ms,
                                                    std::int32_t load_metadata_type) {
  file_pb::GetStatusPRequest request;
  request.set_path(std::string(path));
  auto* options = request.mutable_options();
  // A load type of -1 leaves the option unset here; `list_status` instead falls back to the
  // configured type.
  if (load_metadata_type != -1) options->set_load_metadata_type(load_metadata_type);
  if (sync_interval_ms) options->mutable_common_options()->set_sync_interval_ms(*sync_interval_ms);
  // The request is moved into the lambda once and copied into each attempt, so every retry sends
  // the same request.
  auto attempt = [request = std::move(request)](std::shared_ptr<const MasterChannel> channel) {
    return file_info_attempt<file_pb::GetStatusPResponse>(std::move(channel), methods::kGetStatus, request);
  };
  auto frame = run_frame<FileInfo>("get_status", std::move(attempt), &counters_.get_status_ops,
                                   &counters_.get_status_latency_us);
  co_return co_await std::move(frame);
}

// Wraps `get_status` in an info span. This function takes the load type before the sync interval,
// the reverse of `get_status`.
rt::Task<Result<FileInfo>> MasterClient::get_status_with_load_type(
    std::string path, std::int32_t load_metadata_type, std::optional<std::int64_t> sync_interval_ms) {
  auto span = ZMX_SPAN(logging::Level::info, kTarget, "get_status_with_load_type", {"path", path},
                       {"load_metadata_type", load_metadata_type},
                       {"sync_interval_ms", sync_field(sync_interval_ms)});
  auto task = get_status(path, sync_interval_ms, load_metadata_type);
  co_return co_await rt::instrument(std::move(span), std::move(task));
}

// One non-recursive listing of one path through `run_frame`, with the listing counters. A retry
// reopens the whole stream.
rt::Task<Result<std::vector<FileInfo>>> MasterClient::list_status_rpc(std::string path,
                                                                      ListStatusPOptions options) {
  file_pb::ListStatusPRequest request;
  request.set_path(std::string(path));
  *request.mutable_options() = std::move(options);
  auto attempt = [request = std::move(request)](std::shared_ptr<const MasterChannel> channel) {
    return list_status_attempt(std::move(channel), request);
  };
  auto frame = run_frame<std::vector<FileInfo>>("list_status", std::move(attempt), &counters_.list_status_ops,
                                                &counters_.list_status_latency_us);
  co_return co_await std::move(frame);
}

rt::Task<Result<std::vector<FileInfo>>> MasterClient::list_status(
    std::string path, bool recursive, std::int32_t load_metadata_type,
    std::optional<std::int64_t> sync_interval_ms) {
  ListStatusPOptions options;
  options.set_load_metadata_type(load_metadata_type != -1
                                     ? load_metadata_type
                                     : static_cast<std::int32_t>(config_.file_metadata_load_type));
  if (sync_interval_ms) options.mutable_common_options()->set_sync_interval_ms(*sync_interval_ms);
  // A non-recursive listing is one RPC. Otherwise the directories are walked breadth-first, one
  // RPC per directory, each with its own retries and counters.
  if (!recursive) co_return co_await list_status_rpc(path, options);

  std::deque<std::string> queue;
  std::unordered_set<std::string> visited;
  std::vector<FileInfo> results;
  std::string start = listing_key(path);
  visited.insert(start);
  queue.push_back(std::move(start));
  // Each listed directory's entries, subdirectories included, are appended in the order the
  // directories are visited. For example, if "/" yields folder "/a" and file "/f", the results are
  // [/a, /f] and "/a" is listed next. The first failing listing fails the whole call and drops the
  // results gathered so far.
  while (!queue.empty()) {
    std::string dir = std::move(queue.front());
    queue.pop_front();
    auto entries = co_await list_status_rpc(dir, options);
    if (!entries) co_return std::unexpected(std::move(entries).error());
    for (auto& entry : *entries) {
      // Only entries marked as folders with a non-empty path are descended into. The `child !=
      // dir` test keeps a listing that returns its own directory from queueing it again.
      if (entry.has_folder() && entry.folder() && entry.has_path() && !entry.path().empty()) {
        std::string child = listing_key(entry.path());
        if (child != dir && visited.insert(child).second) queue.push_back(std::move(child));
      }
      results.push_back(std::move(entry));
    }
  }
  co_return results;
}

// Wraps `list_status` in an info span carrying its arguments.
rt::Task<Result<std::vector<FileInfo>>> MasterClient::list_status_with_options(
    std::string path, bool recursive, std::int32_t load_metadata_type,
    std::optional<std::int64_t> sync_interval_ms) {
  auto span = ZMX_SPAN(logging::Level::info, kTarget, "list_status_with_options", {"path", path},
                       {"recursive", recursive}, {"load_metadata_type", load_metadata_type},
                       {"sync_interval_ms", sync_field(sync_interval_ms)});
  auto task = list_status(path, recursive, load_metadata_type, sync_interval_ms);
  co_return co_await rt::instrument(std::move(span), std::move(task));
}

// ---- Files and blocks ----

rt::Task<Result<FileInfo>> MasterClient::create_file(std::string path, CreateFilePOptions options) {
  auto span = ZMX_SPAN(logging::Level::info, kTarget, "create_file", {"path", path});
  auto* common = options.mutable_common_options();
  // Options the caller already set are kept; only the missing sync interval and operation id are
  // filled in. The id is fixed before any attempt, so retries reuse it.
  if (!common->has_sync_interval_ms()) common->set_sync_interval_ms(config_.file_metadata_sync_interval_ms);
  if (!common->has_operation_id()) *common->mutable_operation_id() = new_operation_id();
  file_pb::CreateFilePRequest request;
  request.set_path(std::string(path));
  *request.mutable_options() = std::move(options);
  auto attempt = [request = std::move(request)](std::shared_ptr<const MasterChannel> channel) {
    return file_info_attempt<file_pb::CreateFilePResponse>(std::move(channel), methods::kCreateFile, request);
  };
  // File creation is counted but its latency is not recorded.
  auto frame = run_frame<FileInfo>("create_file", std::move(attempt), &counters_.create_file_ops, nullptr);
  co_return co_await rt::instrument(std::move(span), std::move(frame));
}

rt::Task<Result<void>> MasterClient::commit_location(std::optional<std::int64_t> inode_id, std::string path,
                                                     std::int64_t block_id,
                                                     std::vector<BlockCommitRecord> locations) {
  // An empty location list succeeds at once, with no RPC and no span.
  if (locations.empty()) co_return Result<void>{};
  auto span = ZMX_SPAN(logging::Level::info, kTarget, "commit_location", {"inode_id", sync_field(inode_id)},
                       {"path", path}, {"block_id", block_id}, {"location_count", locations.size()});
  file_pb::CommitLocationPRequest request;
  request.set_path(std::string(path));
  if (inode_id) request.set_inode_id(*inode_id);
  request.set_block_id(block_id);
  auto* records = request.mutable_options()->mutable_locations();
  for (auto& record : locations) *records->Add() = std::move(record);
  auto attempt = [request = std::move(request)](std::shared_ptr<const MasterChannel> channel) {
    return unary_void<file_pb::CommitLocationPResponse>(std::move(channel), methods::kCommitLocation,
                                                        request);
  };
  auto frame = run_frame<void>("commit_location", std::move(attempt), nullptr, nullptr);
  co_return co_await rt::instrument(std::move(span), std::move(frame));
}

rt::Task<Result<void>> MasterClient::complete_file_with_options(std::string path,
                                                                CompleteFileOptions options) {
  auto span = ZMX_SPAN(logging::Level::info, kTarget, "complete_file_with_options", {"path", path},
                       {"location_count", options.locations.size()});
  file_pb::CompleteFilePRequest request;
  request.set_path(std::string(path));
  auto* opts = request.mutable_options();
  if (options.length) opts->set_length(*options.length);
  if (options.persist_options) *opts->mutable_persist_options() = std::move(*options.persist_options);
  // The configured sync interval is always set here. An operation id is sent only when the caller
  // supplies one, and length, persist options and `ufs_persisted` only when present.
  opts->mutable_common_options()->set_sync_interval_ms(config_.file_metadata_sync_interval_ms);
  if (options.operation_id) *opts->mutable_common_options()->mutable_operation_id() = *options.operation_id;
  for (auto& record : options.locations) *opts->add_locations() = std::move(record);
  if (options.ufs_persisted) opts->set_ufs_persisted(*options.ufs_persisted);
  auto attempt = [request = std::move(request)](std::shared_ptr<const MasterChannel> channel) {
    return unary_void<file_pb::CompleteFilePResponse>(std::move(channel), methods::kCompleteFile, request);
  };
  auto frame = run_frame<void>("complete_file", std::move(attempt), nullptr, nullptr);
  co_return co_await rt::instrument(std::move(span), std::move(frame));
}

rt::Task<Result<void>> MasterClient::remove_blocks(std::vector<std::int64_t> block_ids) {
  // No block ids means success without an RPC.
  if (block_ids.empty()) co_return Result<void>{};
  auto span = ZMX_SPAN(logging::Level::info, kTarget, "remove_blocks", {"block_count", block_ids.size()});
  file_pb::RemoveBlocksPRequest request;
  for (auto id : block_ids) request.add_block_ids(id);
  auto attempt = [request = std::move(request)](std::shared_ptr<const MasterChannel> channel) {
    return unary_void<file_pb::RemoveBlocksPResponse>(std::move(channel), methods::kRemoveBlocks, request);
  };
  auto frame = run_frame<void>("remove_blocks", std::move(attempt), nullptr, nullptr);
  co_return co_await rt::instrument(std::move(span), std::move(frame));
}

// ---- Namespace ----

rt::Task<Result<void>> MasterClient::delete_with_options(std::string path, DeleteOptions options) {
  auto span = ZMX_SPAN(logging::Level::info, kTarget, "delete_with_options", {"path", path});
  file_pb::RemovePRequest request;
  request.set_path(std::string(path));
  auto* opts = request.mutable_options();
  opts->set_recursive(options.recursive);
  opts->set_zembrix_only(options.zembrix_only);
  opts->set_unchecked(options.unchecked);
  *opts->mutable_common_options() = common_options(config_);
  auto attempt = [request = std::move(request)](std::shared_ptr<const MasterChannel> channel) {
    return unary_void<file_pb::RemovePResponse>(std::move(channel), methods::kRemove, request);
  };
  auto frame = run_frame<void>("delete_with_options", std::move(attempt), &counters_.delete_ops, nullptr);
  co_return co_await rt::instrument(std::move(span), std::move(frame));
}

rt::Task<Result<void>> MasterClient::create_directory(std::string path, bool recursive) {
  auto span =
      ZMX_SPAN(logging::Level::info, kTarget, "create_directory", {"recursive", recursive}, {"path", path});
  file_pb::CreateDirectoryPRequest request;
  request.set_path(std::string(path));
  auto* opts = request.mutable_options();
  opts->set_recursive(recursive);
  // Allowing an existing directory makes a retry succeed even when the first attempt's answer was
  // lost after the Master created the directory.
  opts->set_allow_exists(true);
  opts->mutable_mode()->set_owner_bits(8);
  opts->mutable_mode()->set_group_bits(6);
  opts->mutable_mode()->set_other_bits(6);
  *opts->mutable_common_options() = common_options(config_);
  auto attempt = [request = std::move(request)](std::shared_ptr<const MasterChannel> channel) {
    return unary_void<file_pb::CreateDirectoryPResponse>(std::move(channel), methods::kCreateDirectory,
                                                         request);
  };
  auto frame = run_frame<void>("create_directory", std::move(attempt), &counters_.create_dir_ops, nullptr);
  co_return co_await rt::instrument(std::move(span), std::move(frame));
}

rt::Task<Result<void>> MasterClient::rename(std::string src, std::string dst) {
  auto span = ZMX_SPAN(logging::Level::info, kTarget, "rename", {"src", src}, {"dst", dst});
  file_pb::RenamePRequest request;
  request.set_src(std::string(src));
  request.set_dst(std::string(dst));
  *request.mutable_options()->mutable_common_options() = common_options(config_);
  // Whether the rename also persists is taken from the configuration.
  request.mutable_options()->set_persist(config_.file_persist_on_rename);
  auto attempt = [request = std::move(request)](std::shared_ptr<const MasterChannel> channel) {
    return unary_void<file_pb::RenamePResponse>(std::move(channel), methods::kRename, request);
  };
  auto frame = run_frame<void>("rename", std::move(attempt), &counters_.rename_ops, nullptr);
  co_return co_await rt::instrument(std::move(span), std::move(frame));
}

// ---- Pool ----

rt::Task<Result<std::shared_ptr<MasterClientPool>>> MasterClientPool::connect(
    ZembrixConfig config, std::shared_ptr<MasterInquireClient> inquire) {
  // A configured pool size of 0 still yields one client.
  const std::size_t size = std::max<std::uint64_t>(config.master_connection_pool_size, 1);
  // The connects are tasks of this set, owned by this coroutine: leaving it early (a failure, or
  // this operation dropped) aborts the ones still running, which then release their channels.
  rt::JoinSet<PoolSlot> connects;
  // Each connect gets its own copy of the config and shares the one inquire client.
  for (std::size_t i = 0; i < size; ++i) connects.spawn(connect_slot(i, config, inquire));
  std::vector<std::shared_ptr<MasterClient>> clients(size);
  while (auto joined = co_await connects.join_next()) {
    // A joined value that is an error means the connect task itself ended abnormally, as opposed
    // to a connect that returned a failure; either kind ends the whole pool connect at once.
    if (!*joined) {
      co_return std::unexpected(
          SdkError::internal(fmt::format("master connect ended: {}", joined->error().message)));
    }
    auto& [index, client] = **joined;
    if (!client) co_return std::unexpected(std::move(client).error());
    // The index places each client in the slot it was started for, not in joining order.
    clients[index] = std::move(*client);
  }
  ZMX_DEBUG(kTarget, "MasterClientPool connected", {"pool_size", size});
  co_return std::make_shared<MasterClientPool>(std::move(clients), config.master_pool_schedule);
}

MasterClientPool::MasterClientPool(std::vector<std::shared_ptr<MasterClient>> clients,
                                   MasterPoolSchedule schedule)
    : clients_(std::move(clients)), schedule_(schedule) {}

std::shared_ptr<MasterClient> MasterClientPool::pick() {
  const std::size_t size = clients_.size();
  // One client needs no choice. This shortcut also keeps the power-of-two-choices branch from
  // looping, because with a single client `draw` only ever gives 0 and `b` could never differ from
  // `a`.
  if (size == 1) return clients_.front();
  if (schedule_ == MasterPoolSchedule::P2c) {
    // One generator per thread, seeded once, so threads never share generator state.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> draw(0, size - 1);
    std::size_t a = draw(rng);
    std::size_t b = draw(rng);
    while (b == a) b = draw(rng);
    auto a_inflight = clients_[a]->in_flight();
    auto b_inflight = clients_[b]->in_flight();
    // The client with fewer calls in flight wins, and ties go to `a`. For example, `a` = 3 with 5
    // in flight and `b` = 1 with 2 in flight picks 1.
    std::size_t picked = a_inflight > b_inflight ? b : a;
    ZMX_DEBUG(kTarget, "P2C pick", {"a_idx", a}, {"b_idx", b}, {"a_inflight", a_inflight},
              {"b_inflight", b_inflight}, {"picked", picked});
    return clients_[picked];
  }
  // Round robin: successive calls with three clients get indexes 0, 1, 2, 0 and so on.
  return clients_[next_.fetch_add(1, std::memory_order_relaxed) % size];
}

// ---- Namespace changes with the metadata cache ----

rt::Task<Result<void>> create_directory_with_cache(std::shared_ptr<MasterClientPool> pool,
                                                   std::shared_ptr<MetadataCache> cache, std::string path,
                                                   bool recursive) {
  // The guard is a local of this frame, declared after the parameters it refers to by reference,
  // so those parameters outlive it.
  InvalidationGuard guard(
      [&cache, &path, recursive] { invalidate_after_create(cache.get(), path, recursive); });
  auto client = pool->pick();
  auto created = co_await client->create_directory(path, recursive);
  // Only the Master's own refusal proves that nothing was made: the request allows an existing
  // directory, so even a retry of a creation whose first answer was lost succeeds. Any other
  // failure (a deadline, a transport error, an unavailable Master) may have come after the Master
  // applied the creation.
  if (!created && refused_by_master(created.error())) guard.skip();
  co_return created;
}

rt::Task<Result<void>> rename_with_cache(std::shared_ptr<MasterClientPool> pool,
                                         std::shared_ptr<MetadataCache> cache, std::string src,
                                         std::string dst) {
  // Unlike directory creation, rename and delete never skip the invalidation, whatever the RPC's
  // result.
  InvalidationGuard guard([&cache, &src, &dst] { invalidate_after_rename(cache.get(), src, dst); });
  auto client = pool->pick();
  co_return co_await client->rename(src, dst);
}

rt::Task<Result<void>> delete_with_cache(std::shared_ptr<MasterClientPool> pool,
                                         std::shared_ptr<MetadataCache> cache, std::string path,
                                         DeleteOptions options) {
  InvalidationGuard guard(
      [&cache, &path, &options] { invalidate_after_delete(cache.get(), path, options.recursive); });
  auto client = pool->pick();
  co_return co_await client->delete_with_options(path, options);
}

}  // namespace zembrix_sdk::client::master
