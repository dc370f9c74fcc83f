/*
 * Opens connections to a block worker and runs its block calls over gRPC. An address is first
 * checked by endpoint_problem, then a channel is opened and, in connect, authenticated, and
 * WorkerClient wraps that channel with its channel id. WorkerClientPool caches clients in an
 * immutable map that is swapped atomically, keyed by address or address#slot. It pairs that map
 * with one async mutex per key and a pool-wide generation counter, so concurrent creates and
 * reconnects of one key connect only once. read_block and write_block open bidirectional streams
 * whose requests pass through a bounded queue that a spawned pump task writes to the call, and for
 * writes a second task turns responses into a response queue.
 */
#include "client/worker.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cctype>
#include <limits>

#include "generated/decode.h"
#include "logging/logging.h"
#include "metrics_registry.h"
#include "uuid.h"

namespace zembrix_sdk::client::worker {
namespace {

constexpr std::string_view kTarget = "zembrix_sdk::client::worker";
namespace asio = boost::asio;

// Why "http://" + addr is not an endpoint, or nothing when it is one: a host of URI characters
// (or a bracketed IPv6 literal) and an optional decimal port below 65536.
std::optional<std::string> endpoint_problem(std::string_view addr) {
  if (addr.empty()) return "empty host";
  std::string_view host = addr, port;
  // A bracketed host keeps its brackets and anything after the ']' must be ":port", e.g.
  // "[::1]:8080" gives host "[::1]" and port "8080".
  if (addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos) return "unterminated IPv6 literal";
    host = addr.substr(0, close + 1);
    std::string_view rest = addr.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return "invalid authority";
      port = rest.substr(1);
    }
  } else if (auto colon = addr.rfind(':'); colon != std::string_view::npos) {
    // The last colon splits off the port, so "a:b:80" gives host "a:b", which then fails because
    // ':' is only accepted inside brackets.
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  if (host.empty()) return "empty host";
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=%";
  // Brackets are stripped for the character check, and inside them colons are also accepted.
  for (char c : (host.front() == '[' ? host.substr(1, host.size() - 2) : host)) {
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || kAllowed.find(c) != std::string_view::npos ||
              (host.front() == '[' && c == ':');
    if (!ok) return "invalid uri character";
  }
  // The length cap keeps stoul below overflow. An empty port, as in "host:", passes as no port.
  if (port.size() > 5) return "invalid port";
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return "invalid port";
  }
  // Five digits can still be too large: "70000" passes the checks above and is rejected here.
  if (!port.empty() && std::stoul(std::string(port)) > 65535) return "invalid port";
  return std::nullopt;
}

grpc::ByteBuffer to_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// Protobuf base-128 varint, low 7 bits first, with the high bit set on every byte but the last,
// e.g. 300 gives 0xAC 0x02.
void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Counts the bytes put_varint would write for v: 127 takes 1 and 128 takes 2.
std::size_t varint_len(uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Destroy callback of a chunk slice: deletes the heap-held shared_ptr, dropping the reference that
// kept the chunk's memory alive while gRPC used it.
void release_owner(void* p) { delete static_cast<std::shared_ptr<const void>*>(p); }

// One WriteRequest on the wire. A chunk is a small header slice followed by a slice over the
// caller's buffer, so its bytes are not copied.
grpc::ByteBuffer encode_write_request(WriteRequestItem& item) {
  // A command message goes through normal protobuf serialization. Only data chunks take the
  // hand-built path below.
  if (item.command) {
    block_pb::WriteRequest req;
    *req.mutable_command() = *item.command;
    return to_buffer(req.SerializeAsString());
  }
  // The header frames the chunk as protobuf does: an outer length-delimited field whose body is
  // one inner tag byte, the varint chunk length and the data. For chunk_size 300 the inner body is
  // 1 + 2 + 300 = 303 bytes, so the header is 0x12, 0xAF 0x02, 0x0a, 0xAC 0x02.
  std::string header;
  header.push_back(0x12);
  put_varint(header, 1 + varint_len(item.chunk_size) + item.chunk_size);
  header.push_back(0x0a);
  put_varint(header, item.chunk_size);
  // With no data there is nothing to reference, so the header alone is the message.
  if (item.chunk_size == 0) return to_buffer(header);
  // The data slice points at the caller's memory, and the moved-out chunk_owner rides along as the
  // slice's user data, so the memory outlives the write. This is why item is taken by non-const
  // reference.
  grpc::Slice slices[2] = {grpc::Slice(header),
                           grpc::Slice(const_cast<char*>(item.chunk_data), item.chunk_size, release_owner,
                                       new std::shared_ptr<const void>(std::move(item.chunk_owner)))};
  return grpc::ByteBuffer(slices, 2);
}

// Writes the queued requests of one call onto it and half-closes it once the queue's senders are
// gone. A failed write means the call is over; returning drops the receiving end, so that later
// requests are refused.
template <typename Item, typename Encode>
rt::Task<void> pump_requests(rt::Receiver<Item> queue, std::shared_ptr<rpc::Stream> stream, Encode encode) {
  // recv yields nothing once every sender is gone and the queue is drained, which ends the loop
  // normally.
  while (auto item = co_await queue.recv()) {
    if (!co_await stream->write(encode(*item))) co_return;
  }
  // Reached only when the queue ran out, never after a failed write.
  co_await stream->writes_done();
}

// The connect failure of `addr` as a transport error whose detail (shown in logs, never in the
// error's text) keeps gRPC's own code and message.
SdkError connect_failure(const std::string& addr, const grpc::Status& status) {
  const std::string why = RpcStatus::from_grpc(status).to_string();
  ZMX_DEBUG(kTarget, "connecting to Zembrix Worker failed", {"addr", addr}, {"status", why});
  return SdkError::from_transport(TransportError{TransportError::Kind::Connection, addr + ": " + why});
}

grpc::Status received_status(grpc::Status status) {
  return generated::internal::caller_status(std::move(status));
}

}  // namespace

// ---- WorkerClient ----

WorkerClient::WorkerClient(rpc::Channel channel, std::string channel_id, std::string addr,
                           std::shared_ptr<auth::authenticator::SaslStream> stream)
    : client_(generated::GrpcClient(
          std::move(channel),
          std::make_shared<const generated::ChannelRecord>(generated::ChannelRecord{std::move(channel_id)}))),
      addr_(std::move(addr)),
      stream_(std::move(stream)) {}

// Runs the options through the interceptor with this client's channel record. An error means the
// call must not be started, and callers turn it into an SdkError or a queued refusal.
std::expected<rpc::CallOptions, grpc::Status> WorkerClient::call_options(rpc::CallOptions options) const {
  return generated::intercepted_call(std::move(options), *client_.grpc_client().channel_record());
}

rt::Task<Result<WorkerClient>> WorkerClient::connect(std::string addr, ZembrixConfig config) {
  // The address is validated before any network work, so a malformed endpoint is a config error
  // rather than a transport one.
  if (auto problem = endpoint_problem(addr)) {
    co_return std::unexpected(SdkError::config("invalid worker endpoint: " + *problem));
  }
  rpc::ChannelOptions options;
  options.connect_timeout = config.connect_timeout;
  options.request_timeout = config.request_timeout;
  auto channel = co_await rpc::connect_channel(addr, options);
  if (!channel) co_return std::unexpected(connect_failure(addr, channel.error()));
  // The authenticated channel, its channel id and the SASL stream replace the raw channel in the
  // client, so failed authentication yields no client at all.
  auto authenticator = auth::authenticator::Authenticator::from_config(config);
  ZMX_CO_TRY(auto authed, co_await authenticator.authenticate(*channel));
  ZMX_DEBUG(kTarget, "connected to Zembrix Worker", {"addr", addr},
            {"auth_type", display_name(config.auth_type)});
  co_return WorkerClient(std::move(authed.channel), std::move(authed.channel_id), std::move(addr),
                         std::move(authed.stream));
}

// Unauthenticated variant: only the connect timeout is set, the channel id is a fresh random v4
// UUID and the client holds no SASL stream.
rt::Task<Result<WorkerClient>> WorkerClient::connect_simple(std::string addr,
                                                            std::chrono::milliseconds connect_timeout) {
  if (auto problem = endpoint_problem(addr)) {
    co_return std::unexpected(SdkError::config("invalid worker endpoint: " + *problem));
  }
  rpc::ChannelOptions options;
  options.connect_timeout = connect_timeout;
  auto channel = co_await rpc::connect_channel(addr, options);
  if (!channel) co_return std::unexpected(connect_failure(addr, channel.error()));
  ZMX_DEBUG(kTarget, "connected to Zembrix Worker (no auth)", {"addr", addr});
  co_return WorkerClient(std::move(*channel), Uuid::random_v4().to_string(), std::move(addr), nullptr);
}

namespace {

rt::Task<Result<std::unordered_map<int64_t, int64_t>>> check_blocks_on(generated::BlockWorkerClient service,
                                                                       std::vector<int64_t> block_ids) {
  std::unordered_map<int64_t, int64_t> out;
  // An empty list returns an empty map without an RPC.
  if (block_ids.empty()) co_return out;
  block_pb::CheckBlocksRequest request;
  for (int64_t id : block_ids) request.add_block_ids(id);
  auto response = co_await service.check_blocks(request);
  if (!response) co_return std::unexpected(SdkError::from_status(response.error()));
  // The map holds only the ids the worker reported, with their cached byte counts; ids missing
  // from the response are missing here.
  for (const auto& [id, bytes] : response->block_cached_bytes()) out[id] = bytes;
  co_return out;
}

}  // namespace

rt::Task<Result<std::unordered_map<int64_t, int64_t>>> WorkerClient::check_blocks(
    std::vector<int64_t> block_ids) const {
  // The task holds its own handle of the service: the caller's client may go before it runs.
  return check_blocks_on(client_.clone(), std::move(block_ids));
}

std::string worker_address(const block_pb::WorkerNetAddress& address) {
  std::string host = address.has_host() ? address.host() : "127.0.0.1";
  int32_t port = address.has_rpc_port() ? address.rpc_port() : 9203;
  return host + ":" + std::to_string(port);
}

// Resolves host and tries to bind a UDP socket to each resolved address. A bind succeeds only for
// an address of this machine, so one success means local, and a failed lookup means not local.
bool is_local_host(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  // Service "0" leaves the port to the system, so the bind tests only the address.
  if (::getaddrinfo(host.c_str(), "0", &hints, &found) != 0 || found == nullptr) return false;
  bool local = false;
  // The loop stops at the first address that binds, and sockets that fail to open are skipped.
  for (addrinfo* a = found; a != nullptr && !local; a = a->ai_next) {
    int fd = ::socket(a->ai_family, SOCK_DGRAM, 0);
    if (fd < 0) continue;
    local = ::bind(fd, a->ai_addr, a->ai_addrlen) == 0;
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return local;
}

// ---- WorkerClientPool ----

std::shared_ptr<WorkerClientPool> WorkerClientPool::create(ZembrixConfig config) {
  // Built only behind a shared_ptr because the async methods call shared_from_this to keep the
  // pool alive across suspensions.
  return std::shared_ptr<WorkerClientPool>(new WorkerClientPool(std::move(config)));
}

// A configured pool size of 0 is treated as 1. connector_ defaults to WorkerClient::connect, and
// the client map starts as an empty immutable snapshot.
WorkerClientPool::WorkerClientPool(ZembrixConfig config)
    : config_(std::move(config)),
      pool_size_(std::max<std::uint64_t>(config_.worker_connection_pool_size, 1)),
      connector_([](std::string addr, ZembrixConfig config) {
        return WorkerClient::connect(std::move(addr), std::move(config));
      }),
      clients_(std::make_shared<const ClientMap>()) {}

// For pool size 3, "h:9203" and slot 2 give "h:9203#2"; with size 1 the key is the bare address.
// invalidate and reconnect_stale rebuild keys the same way, so all key users must agree.
std::string WorkerClientPool::pool_slot_key(std::size_t pool_size, const std::string& addr,
                                            std::size_t slot) {
  if (pool_size > 1) return addr + "#" + std::to_string(slot);
  return addr;
}

// Round-robin slot per address: with pool size 3, successive calls yield 0, 1, 2, 0. The counter
// is copied out so fetch_add runs outside maps_mu_.
std::size_t WorkerClientPool::next_slot_index(const std::string& addr) {
  if (pool_size_ < 2) return 0;
  std::shared_ptr<std::atomic<std::uint64_t>> counter;
  {
    std::lock_guard lock(maps_mu_);
    auto& slot = slot_counters_[addr];
    if (!slot) slot = std::make_shared<std::atomic<std::uint64_t>>(0);
    counter = slot;
  }
  return static_cast<std::size_t>(counter->fetch_add(1) % pool_size_);
}

// One async mutex per key, created on first use. The returned shared_ptr keeps it usable even if
// invalidate later erases it from the map.
std::shared_ptr<rt::Mutex> WorkerClientPool::reconnect_lock(const std::string& key) {
  std::lock_guard lock(maps_mu_);
  auto& slot = reconnect_locks_[key];
  if (!slot) slot = std::make_shared<rt::Mutex>();
  return slot;
}

// Copy-on-write: readers hold snapshots that are never mutated. A failed or spurious
// compare_exchange reloads current, and the loop rebuilds from the fresh map.
void WorkerClientPool::insert_client(const std::string& key, WorkerClient client) {
  auto current = clients_.load();
  while (true) {
    auto next = std::make_shared<ClientMap>(*current);
    next->insert_or_assign(key, client);
    if (clients_.compare_exchange_weak(current, std::shared_ptr<const ClientMap>(std::move(next)))) return;
  }
}

void WorkerClientPool::remove_client(const std::string& key) {
  auto current = clients_.load();
  while (true) {
    // Nothing to swap when the key is already gone, including when another thread removed it
    // first.
    if (!current->contains(key)) return;
    auto next = std::make_shared<ClientMap>(*current);
    next->erase(key);
    if (clients_.compare_exchange_weak(current, std::shared_ptr<const ClientMap>(std::move(next)))) return;
  }
}

// Returns a copy of the current snapshot, so later pool changes do not show in it.
std::unordered_map<std::string, WorkerClient> WorkerClientPool::clients() const { return *clients_.load(); }

rt::Task<Result<WorkerClient>> WorkerClientPool::connect_and_store(std::string key, std::string addr) {
  auto connected = co_await connector_(addr, config_);
  if (!connected) co_return connected;
  // Generations come from one pool-wide counter, so every stored client has a distinct, increasing
  // number, which the reconnect code uses to tell stale from fresh. A failed connect stores
  // nothing.
  connected->generation_ = next_generation_.fetch_add(1);
  insert_client(key, *connected);
  co_return connected;
}

rt::Task<Result<WorkerClient>> WorkerClientPool::get_or_create(std::string addr) {
  auto self = shared_from_this();
  // Each call advances the slot counter, so repeated calls for one address spread across its
  // slots.
  std::string key = pool_slot_key(pool_size_, addr, next_slot_index(addr));
  {
    auto map = clients_.load();
    if (auto it = map->find(key); it != map->end()) {
      ZMX_DEBUG(kTarget, "reusing cached WorkerClient", {"key", key},
                {"generation", it->second.generation()});
      co_return it->second;
    }
  }
  // Slow path: callers missing the same key queue on its lock, and the re-check below lets only
  // the first one connect while the rest return its client.
  auto lock = reconnect_lock(key);
  auto guard = co_await lock->lock();
  {
    auto map = clients_.load();
    if (auto it = map->find(key); it != map->end()) co_return it->second;
  }
  ZMX_DEBUG(kTarget, "creating new WorkerClient for pool", {"key", key}, {"addr", addr});
  co_return co_await connect_and_store(key, addr);
}

// stale is the generation the caller saw fail. Under the key lock, a stored client with a newer
// generation means another task already reconnected, so it is returned instead of connecting
// again.
rt::Task<Result<WorkerClient>> WorkerClientPool::reconnect_single_flight(std::string key, std::string addr,
                                                                         std::uint64_t stale) {
  auto self = shared_from_this();
  auto lock = reconnect_lock(key);
  auto guard = co_await lock->lock();
  {
    auto map = clients_.load();
    // E.g. two tasks see generation 4 fail; the first installs generation 7, and the second then
    // finds 7 > 4 and reuses it. A missing key falls through to a reconnect.
    if (auto it = map->find(key); it != map->end() && it->second.generation() > stale) {
      ZMX_DEBUG(kTarget, "reconnect coalesced \u2014 another task already refreshed this channel",
                {"key", key}, {"observed", stale}, {"current", it->second.generation()});
      MetricsRegistry::counter("Client.WorkerReconnectsCoalesced").inc();
      co_return it->second;
    }
  }
  ZMX_DEBUG(kTarget, "performing single-flight reconnect", {"key", key}, {"stale_generation", stale});
  MetricsRegistry::counter("Client.WorkerReconnectsTotal").inc();
  // The old client is dropped before connecting, so a failed reconnect leaves the key empty and
  // the next get_or_create connects afresh.
  remove_client(key);
  auto connected = co_await connect_and_store(key, addr);
  if (connected) {
    ZMX_DEBUG(kTarget, "single-flight reconnect installed fresh WorkerClient", {"key", key},
              {"new_generation", connected->generation()});
  }
  co_return connected;
}

rt::Task<Result<WorkerClient>> WorkerClientPool::reconnect_stale(std::string addr, std::uint64_t observed) {
  auto self = shared_from_this();
  // With one slot the key is the address itself.
  if (pool_size_ == 1) co_return co_await reconnect_single_flight(addr, addr, observed);
  auto map = clients_.load();
  for (std::size_t slot = 0; slot < pool_size_; ++slot) {
    std::string key = pool_slot_key(pool_size_, addr, slot);
    // Since generations are distinct, at most one slot can hold the observed one.
    if (auto it = map->find(key); it != map->end() && it->second.generation() == observed) {
      co_return co_await reconnect_single_flight(key, addr, observed);
    }
  }
  // No slot holds it: it was already replaced or invalidated, so any current client for the
  // address is used.
  ZMX_DEBUG(kTarget, "reconnect coalesced \u2014 no slot matches stale generation (already refreshed)",
            {"addr", addr}, {"observed", observed});
  MetricsRegistry::counter("Client.WorkerReconnectsCoalesced").inc();
  co_return co_await get_or_create(addr);
}

rt::Task<Result<WorkerClient>> WorkerClientPool::force_reconnect(std::string addr) {
  auto self = shared_from_this();
  std::string key = pool_slot_key(pool_size_, addr, next_slot_index(addr));
  // The maximum generation can never be exceeded, so the coalescing check never matches and the
  // next round-robin slot is always reconnected.
  co_return co_await reconnect_single_flight(key, addr, std::numeric_limits<std::uint64_t>::max());
}

// Every slot key of the address is removed in one swap. When none is present the loop breaks
// without swapping, and removed is rebuilt on each retry so the log reflects the swap that
// succeeded.
void WorkerClientPool::invalidate(const std::string& addr) {
  std::vector<std::string> keys;
  for (std::size_t slot = 0; slot < pool_size_; ++slot) keys.push_back(pool_slot_key(pool_size_, addr, slot));
  auto current = clients_.load();
  std::vector<std::string> removed;
  while (true) {
    auto next = std::make_shared<ClientMap>(*current);
    removed.clear();
    for (const auto& key : keys) {
      if (next->erase(key) > 0) removed.push_back(key);
    }
    if (removed.empty()) break;
    if (clients_.compare_exchange_weak(current, std::shared_ptr<const ClientMap>(std::move(next)))) break;
  }
  for (const auto& key : removed) ZMX_DEBUG(kTarget, "invalidated WorkerClient from pool", {"key", key});
  // Dropping the locks and the slot counter restarts slot numbering. Tasks already holding a lock
  // keep their own shared_ptr to it.
  std::vector<std::string> unlocked;
  {
    std::lock_guard lock(maps_mu_);
    for (const auto& key : keys) {
      if (reconnect_locks_.erase(key) > 0) unlocked.push_back(key);
    }
    if (pool_size_ > 1) slot_counters_.erase(addr);
  }
  for (const auto& key : unlocked)
    ZMX_DEBUG(kTarget, "removed reconnect lock for invalidated worker", {"key", key});
}

// ---- ReadBlock ----

namespace {

rt::Task<Result<ReadBlockCall>> open_read_block(WorkerClient client, int64_t block_id, int64_t offset,
                                                int64_t length, int64_t chunk_size,
                                                std::optional<int32_t> prefetch_window,
                                                std::optional<block_pb::OpenUfsBlockOptions> open_ufs_options,
                                                bool position_short, std::size_t read_ahead) {
  // The first request is queued before the call opens, so the pump writes it first.
  auto [requests, pending] = rt::channel<block_pb::ReadRequest>(kBlockRequestQueue);
  block_pb::ReadRequest first;
  first.set_block_id(block_id);
  first.set_offset(offset);
  first.set_length(length);
  first.set_chunk_size(chunk_size);
  if (open_ufs_options) *first.mutable_open_ufs_block_options() = std::move(*open_ufs_options);
  if (position_short) first.set_position_short(true);
  if (prefetch_window) first.set_prefetch_window(*prefetch_window);
  if (!co_await requests.send(std::move(first))) {
    co_return std::unexpected(SdkError::block_io(position_short
                                                     ? "failed to send initial positioned ReadRequest"
                                                     : "failed to send initial ReadRequest"));
  }
  // read_ahead sets the call's read buffer.
  rpc::CallOptions wanted;
  wanted.read_buffer = read_ahead;
  auto options = client.call_options(std::move(wanted));
  if (!options) co_return std::unexpected(SdkError::from_status(options.error()));
  auto stream = std::make_shared<rpc::Stream>(
      rpc::open_bidi_stream(client.channel(), std::string(kReadBlockPath), std::move(*options)));
  // Detached: it ends after the half-close, or when the call is over.
  rt::spawn(pump_requests(std::move(pending), stream, encode_read_request));
  // A call that ends before sending headers is finished here to learn why.
  if (!co_await stream->headers()) {
    grpc::Status status = received_status(co_await stream->finish());
    // Ended with OK before any response: a stream that delivered nothing, which its reader finds
    // at once (and reports as a short read), not a failure that claims success.
    if (!status.ok()) co_return std::unexpected(SdkError::from_status(status));
  }
  co_return ReadBlockCall{std::move(requests), std::move(stream)};
}

}  // namespace

// Plain serialization, also used as the pump's encoder for every read request.
grpc::ByteBuffer encode_read_request(const block_pb::ReadRequest& request) {
  return to_buffer(request.SerializeAsString());
}

rt::Task<Result<ReadBlockCall>> read_block(WorkerClient client, int64_t block_id, int64_t offset,
                                           int64_t length, int64_t chunk_size,
                                           std::optional<int32_t> prefetch_window,
                                           std::optional<block_pb::OpenUfsBlockOptions> open_ufs_options,
                                           bool position_short, std::size_t read_ahead) {
  // The call is prepared first; only unpositioned reads get wrapped in an info span carrying the
  // block, range and window, with "none" for no window.
  auto opening = open_read_block(std::move(client), block_id, offset, length, chunk_size, prefetch_window,
                                 std::move(open_ufs_options), position_short, read_ahead);
  // Positioned reads open their call without the span.
  if (position_short) return opening;
  auto span =
      ZMX_SPAN(logging::Level::info, kTarget, "read_block", {"chunk_size", chunk_size},
               {"prefetch_window", prefetch_window ? std::to_string(*prefetch_window) : std::string("none")},
               {"block_id", block_id}, {"offset", offset}, {"length", length});
  return rt::instrument(std::move(span), std::move(opening));
}

// ---- WriteBlock ----

namespace {

// Turns the response stream into queue items: each decoded response goes with an empty status, and
// failures go as an item without a response. An OK end sends nothing, so the queue closing marks a
// clean end.
rt::Task<void> forward_responses(std::shared_ptr<rpc::Stream> stream, rt::Sender<WriteResponseItem> responses,
                                 rt::Receiver<WriteRequestItem> requests, int64_t block_id) {
  // Ending before headers sends its status as a failure item, whatever that status is.
  if (!co_await stream->headers()) {
    grpc::Status status = received_status(co_await stream->finish());
    ZMX_WARN(kTarget, "WriteBlock RPC failed", {"block_id", block_id}, {"status", status.error_message()});
    WriteResponseItem failed{std::nullopt, status};
    co_await responses.send(std::move(failed));
  } else {
    while (true) {
      auto message = co_await stream->read();
      if (!message) {
        grpc::Status status = received_status(co_await stream->finish());
        if (status.ok()) {
          ZMX_DEBUG(kTarget, "server closed response stream", {"block_id", block_id});
        } else {
          ZMX_WARN(kTarget, "server response error", {"block_id", block_id},
                   {"status", status.error_message()});
          WriteResponseItem failed{std::nullopt, status};
          co_await responses.send(std::move(failed));
        }
        break;
      }
      block_pb::WriteResponse response;
      if (grpc::Status status = generated::decode_message(*message, response); !status.ok()) {
        ZMX_WARN(kTarget, "server response error", {"block_id", block_id},
                 {"status", status.error_message()});
        // A response that cannot be decoded cancels the call, so the server stops too.
        stream->cancel();
        WriteResponseItem failed{std::nullopt, status};
        co_await responses.send(std::move(failed));
        break;
      }
      WriteResponseItem item{std::move(response), {}};
      // A false send means the writer dropped its receiver, so reading stops.
      if (!co_await responses.send(std::move(item))) {
        ZMX_DEBUG(kTarget, "response receiver dropped", {"block_id", block_id});
        break;
      }
    }
  }
  // The call is over: nothing more can be written. Returning drops the sending end of the
  // response queue, so the writer learns that no more responses come.
  requests.close();
}

rt::Task<void> write_block_task(block_pb::WriteRequestCommand first, rt::Receiver<WriteRequestItem> requests,
                                WorkerClient client, rt::Sender<WriteResponseItem> responses,
                                std::string addr, int64_t block_id, std::shared_ptr<rpc::Stream> stream) {
  using namespace asio::experimental::awaitable_operators;
  ZMX_DEBUG(kTarget, "WriteBlock gRPC task started", {"block_id", block_id}, {"addr", addr});
  // The first command travels ahead of the queue and does not take one of its places.
  auto send_all = [](std::shared_ptr<rpc::Stream> stream, block_pb::WriteRequestCommand first,
                     rt::Receiver<WriteRequestItem> requests) -> rt::Task<void> {
    WriteRequestItem head;
    head.command = std::move(first);
    if (!co_await stream->write(encode_write_request(head))) co_return;
    co_await pump_requests(std::move(requests), stream,
                           [](WriteRequestItem& item) { return encode_write_request(item); });
  };
  // The response side closes the request queue when the call is over, so it holds a receiver too.
  auto sending = send_all(stream, std::move(first), requests);
  auto receiving = forward_responses(stream, std::move(responses), std::move(requests), block_id);
  // Waits for both sides: the sending side ends after the half-close or a failed write, and the
  // receiving side ends when the call ends or the writer drops its receiver.
  co_await (std::move(sending) && std::move(receiving));
  ZMX_DEBUG(kTarget, "WriteBlock gRPC task finished", {"block_id", block_id});
}

}  // namespace

WriteBlockHandle::WriteBlockHandle(WriteBlockHandle&&) noexcept = default;
WriteBlockHandle& WriteBlockHandle::operator=(WriteBlockHandle&&) noexcept = default;

// Stops the task and also cancels the call, so the call ends even before the abort takes effect
// inside the task.
void WriteBlockHandle::abort(const rt::JoinHandle<void>& task, const std::shared_ptr<rpc::Stream>& call) {
  task.abort();
  // Cancelled directly as well, so the call ends even before the abort reaches the task.
  if (call) call->cancel();
}

// Only a handle still holding a valid task aborts it on destruction.
WriteBlockHandle::~WriteBlockHandle() {
  if (task && task->valid()) {  // (a moved-from handle holds an empty one)
    ZMX_DEBUG(kTarget, "WriteBlockHandle dropped without close()/cancel(); aborting background task",
              {"block_id", block_id_});
    abort(*task, call_);
  }
}

WriteBlockHandle write_block(const WorkerClient& client,
                             std::optional<block_pb::WriteCommandOptions> write_options, int32_t request_type,
                             bool async_through, int64_t block_id, int64_t space_to_reserve) {
  auto [requests, pending] = rt::channel<WriteRequestItem>(kBlockRequestQueue);
  // Every write starts at offset 0 with the given request type, reservation and async-persist
  // flag.
  block_pb::WriteRequestCommand first;
  first.set_request_type(request_type);
  first.set_block_id(block_id);
  first.set_offset(0);
  if (write_options) *first.mutable_ufs_stream_options() = std::move(*write_options);
  first.set_space_to_reserve(space_to_reserve);
  first.set_async_persist(async_through);
  auto [responses, received] = rt::channel<WriteResponseItem>(kWriteResponseQueue);
  WriteBlockHandle handle;
  handle.block_id_ = block_id;
  handle.request_sender = std::move(requests);
  handle.response_receiver = std::move(received);
  auto options = client.call_options();
  // With no task spawned, responses and the request receiver go out of scope on return, so after
  // the refusal the response queue closes and later request sends fail.
  if (!options) {
    // The interceptor refused the call: nothing is sent, and the writer learns it from the queue.
    WriteResponseItem refused{std::nullopt, options.error()};
    responses.try_send(std::move(refused));
    return handle;
  }
  // The call starts at once; the task drives it and the handle keeps it to cancel it.
  handle.call_ = std::make_shared<rpc::Stream>(
      rpc::open_bidi_stream(client.channel(), std::string(kWriteBlockPath), std::move(*options)));
  // The task gets its own copy of the client and shares the call with the handle, so both can end
  // it.
  handle.task = rt::spawn(write_block_task(std::move(first), std::move(pending), client, std::move(responses),
                                           client.addr(), block_id, handle.call_));
  ZMX_DEBUG(kTarget, "WriteBlock handle created", {"block_id", block_id});
  return handle;
}

}  // namespace zembrix_sdk::client::worker
