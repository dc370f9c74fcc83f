/*
 * Serves the Master side of the test cluster through a ClusterServer. FakeMaster registers
 * handlers for the file-system namespace methods, the worker-list call, the version probe, SASL
 * authentication and metrics heartbeats, and hands the namespace work to a MasterNamespace that
 * every Master of a MasterGroup shares. Namespace and heartbeat calls first pass `admit`, which
 * refuses standbys and, when required, channels that never completed `authenticate`. MasterGroup
 * owns one server and one FakeMaster per index, keeps the group-wide primary, SASL mode and auth
 * requirement, and applies them again to each Master it starts. Per-Master mutable state is
 * guarded by `mu_`.
 */
#include "fake_master.h"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

#include "com/vantel/lum/zembrix/grpc/sasl.pb.h"
#include "com/vantel/lum/zembrix/grpc/version.pb.h"

namespace zembrix_sdk::testing {
namespace {

namespace sasl_pb = ::com::vantel::lum::zembrix::grpc::sasl;
namespace metric_pb = ::com::vantel::lum::zembrix::grpc::metric;
namespace version_pb = ::com::vantel::lum::zembrix::grpc::version;

// Every guarded call on a non-primary Master returns this; the version probe answers NOT_FOUND
// instead.
const grpc::Status kStandby(grpc::StatusCode::UNAVAILABLE, "this master is in standby mode");

// Reads the one request message of a unary or server-streaming call.
template <typename Req>
std::optional<Req> read_request(ServerCall& call) {
  // A stream that ended before any message and a message that does not parse both yield nullopt.
  auto bytes = call.read();
  Req request;
  if (!bytes || !request.ParseFromString(*bytes)) return std::nullopt;
  return request;
}

// The request message of a call answered by a `UnaryHandler`.
template <typename Req>
std::optional<Req> parse_request(const UnaryRequest& call) {
  Req request;
  // A call that carried no message is treated the same as one that does not parse.
  if (!call.message || !request.ParseFromString(*call.message)) return std::nullopt;
  return request;
}

const grpc::Status kBadRequest(grpc::StatusCode::INVALID_ARGUMENT, "request does not parse");

// A unary method of the namespace: parse, apply, answer.
template <typename Req, typename Resp, typename Apply>
UnaryHandler unary_handler(Apply apply) {
  // `apply` is captured by value; a response message is sent only when it returns OK, so a failing
  // call carries just its status.
  return [apply](const UnaryRequest& call, std::vector<std::string>* responses) -> grpc::Status {
    auto request = parse_request<Req>(call);
    if (!request) return kBadRequest;
    Resp response;
    grpc::Status status = apply(*request, &response);
    if (status.ok()) responses->push_back(response.SerializeAsString());
    return status;
  };
}

}  // namespace

// The method name is appended to the service prefix, e.g. "GetStatus" after
// `kFileSystemMasterService`.
std::string master_path(const std::string& method) { return kFileSystemMasterService + method; }

// The installed handlers capture `this`, so the server must stop calling them before this Master
// is destroyed; MasterGroup destroys its servers first.
FakeMaster::FakeMaster(ClusterServer& server, std::shared_ptr<MasterNamespace> ns)
    : server_(server), ns_(std::move(ns)) {
  install();
  install_metrics_service();
}

// `authenticate` copies the mode under the lock when a call starts, so a change affects only calls
// that start afterwards.
void FakeMaster::set_sasl_mode(SaslMode mode, int challenges) {
  std::lock_guard lock(mu_);
  sasl_mode_ = mode;
  challenges_ = challenges;
}

std::set<std::string> FakeMaster::authenticated_channels() const {
  std::lock_guard lock(mu_);
  return channels_;
}

std::vector<std::string> FakeMaster::sasl_usernames() const {
  std::lock_guard lock(mu_);
  return usernames_;
}

// Once cleared, every earlier channel is refused UNAUTHENTICATED (when authentication is required)
// until it authenticates again.
void FakeMaster::forget_channels() {
  std::lock_guard lock(mu_);
  channels_.clear();
}

// The role check comes first, so a standby answers UNAVAILABLE even to an unauthenticated channel;
// a missing "channel-id" key counts as unauthenticated.
grpc::Status FakeMaster::admit(const Metadata& metadata) const {
  if (!primary_) return kStandby;
  if (!require_auth_) return grpc::Status::OK;
  auto id = metadata.find("channel-id");
  std::lock_guard lock(mu_);
  if (id == metadata.end() || !channels_.contains(id->second)) {
    return {grpc::StatusCode::UNAUTHENTICATED, "channel is not authenticated"};
  }
  return grpc::Status::OK;
}

void FakeMaster::install() {
  auto& ns = *ns_;
  // Every namespace call first passes `admit`.
  auto guarded = [this](UnaryHandler handler) {
    return [this, handler = std::move(handler)](const UnaryRequest& call,
                                                std::vector<std::string>* responses) -> grpc::Status {
      if (auto s = admit(call.metadata); !s.ok()) return s;
      return handler(call, responses);
    };
  };
  server_.set_unary_handler(master_path("GetStatus"),
                            guarded(unary_handler<file_pb::GetStatusPRequest, file_pb::GetStatusPResponse>(
                                [&ns](const auto& req, auto* resp) { return ns.get_status(req, resp); })));
  server_.set_unary_handler(master_path("CreateFile"),
                            guarded(unary_handler<file_pb::CreateFilePRequest, file_pb::CreateFilePResponse>(
                                [&ns](const auto& req, auto* resp) { return ns.create_file(req, resp); })));
  server_.set_unary_handler(
      master_path("CompleteFile"),
      guarded(unary_handler<file_pb::CompleteFilePRequest, file_pb::CompleteFilePResponse>(
          [&ns](const auto& req, auto*) { return ns.complete_file(req); })));
  server_.set_unary_handler(
      master_path("CommitLocation"),
      guarded(unary_handler<file_pb::CommitLocationPRequest, file_pb::CommitLocationPResponse>(
          [&ns](const auto& req, auto*) { return ns.commit_location(req); })));
  server_.set_unary_handler(
      master_path("RemoveBlocks"),
      guarded(unary_handler<file_pb::RemoveBlocksPRequest, file_pb::RemoveBlocksPResponse>(
          [&ns](const auto& req, auto*) { return ns.remove_blocks(req); })));
  server_.set_unary_handler(master_path("Remove"),
                            guarded(unary_handler<file_pb::RemovePRequest, file_pb::RemovePResponse>(
                                [&ns](const auto& req, auto*) { return ns.remove(req); })));
  server_.set_unary_handler(
      master_path("CreateDirectory"),
      guarded(unary_handler<file_pb::CreateDirectoryPRequest, file_pb::CreateDirectoryPResponse>(
          [&ns](const auto& req, auto*) { return ns.create_directory(req); })));
  server_.set_unary_handler(master_path("Rename"),
                            guarded(unary_handler<file_pb::RenamePRequest, file_pb::RenamePResponse>(
                                [&ns](const auto& req, auto*) { return ns.rename(req); })));
  // One call yields several messages of at most `list_batch_` entries: 5 entries with a batch of 2
  // give messages of 2, 2 and 1; an empty directory gives no message but an OK status.
  server_.set_unary_handler(
      master_path("ListStatus"),
      guarded([this, &ns](const UnaryRequest& call, std::vector<std::string>* responses) -> grpc::Status {
        auto request = parse_request<file_pb::ListStatusPRequest>(call);
        if (!request) return kBadRequest;
        std::vector<file_pb::FileInfo> entries;
        if (auto s = ns.list_status(*request, &entries); !s.ok()) return s;
        // Read once, so a change during the call does not alter its batching.
        const std::size_t batch = list_batch_;
        for (std::size_t i = 0; i < entries.size(); i += batch) {
          file_pb::ListStatusPResponse message;
          for (std::size_t j = i; j < std::min(entries.size(), i + batch); ++j) {
            *message.add_file_infos() = entries[j];
          }
          responses->push_back(message.SerializeAsString());
        }
        return grpc::Status::OK;
      }));
  server_.set_unary_handler(
      kGetWorkerInfoListPath,
      guarded([&ns](const UnaryRequest& call, std::vector<std::string>* responses) -> grpc::Status {
        if (!parse_request<block_pb::GetWorkerInfoListPRequest>(call)) return kBadRequest;
        // An injected failure is taken before the list is built, so it uses up one of its scripted
        // calls.
        if (auto failure = ns.take_worker_list_failure()) return *failure;
        block_pb::GetWorkerInfoListPResponse response;
        for (auto& w : ns.workers()) *response.add_worker_infos() = w;
        // The timestamp is fixed, whatever the list holds.
        response.set_last_updated_timestamp(1);
        responses->push_back(response.SerializeAsString());
        return grpc::Status::OK;
      }));
  // Not guarded: the probe answers without an authenticated channel, and a standby answers
  // NOT_FOUND rather than UNAVAILABLE.
  server_.set_unary_handler(
      kGetServiceVersionPath,
      [this](const UnaryRequest& call, std::vector<std::string>* responses) -> grpc::Status {
        if (!parse_request<version_pb::GetServiceVersionPRequest>(call)) return kBadRequest;
        if (!primary_) return {grpc::StatusCode::NOT_FOUND, "not the primary master"};
        version_pb::GetServiceVersionPResponse response;
        response.set_version(1);
        responses->push_back(response.SerializeAsString());
        return grpc::Status::OK;
      });
  // A streaming handler, because authentication exchanges several messages on one call.
  server_.set_handler(kAuthenticatePath, [this](ServerCall& call) { return authenticate(call); });
}

grpc::Status FakeMaster::authenticate(ServerCall& call) {
  SaslMode mode;
  int challenges;
  {
    std::lock_guard lock(mu_);
    mode = sasl_mode_;
    challenges = challenges_;
  }
  // The first message must carry the PLAIN bytes and a client id.
  auto first = read_request<sasl_pb::SaslMessage>(call);
  if (!first) return kBadRequest;
  // PLAIN: authorization id, NUL, user name, NUL, password.
  const std::string& plain = first->message();
  // For "\0alice\0secret", nul1 is 0 and nul2 is 6, so the user name is substr(1, 5), "alice".
  auto nul1 = plain.find('\0');
  auto nul2 = nul1 == std::string::npos ? std::string::npos : plain.find('\0', nul1 + 1);
  if (nul2 == std::string::npos || !first->has_client_id()) {
    return {grpc::StatusCode::INVALID_ARGUMENT, "malformed SASL PLAIN message"};
  }
  {
    std::lock_guard lock(mu_);
    // The user name is recorded before the mode is applied, so rejected and hanging attempts are
    // counted too.
    usernames_.push_back(plain.substr(nul1 + 1, nul2 - nul1 - 1));
  }
  // Message type 0 is a challenge; the result is false once the client is gone.
  auto challenge = [&call] {
    sasl_pb::SaslMessage message;
    message.set_message_type(0);
    message.set_message("challenge");
    return call.write(message.SerializeAsString());
  };
  switch (mode) {
    case SaslMode::Reject:
      return {grpc::StatusCode::UNAUTHENTICATED, "authentication failed for this user"};
    // Ends the stream with OK but sends no success message and records no channel.
    case SaslMode::CloseEarly:
      return grpc::Status::OK;
    case SaslMode::HangBeforeHeaders:
      // Polls for cancellation every 100 ms without ever writing, until the client gives up.
      while (!call.wait_cancelled(std::chrono::milliseconds(100))) {
      }
      return grpc::Status::CANCELLED;
    case SaslMode::HangAfterChallenge:
      // Sends one challenge, then waits like the mode above.
      challenge();
      while (!call.wait_cancelled(std::chrono::milliseconds(100))) {
      }
      return grpc::Status::CANCELLED;
    case SaslMode::Accept:
      break;
  }
  // With 0 challenges success follows at once; otherwise each reply must echo the first PLAIN
  // bytes exactly.
  for (int i = 0; i < challenges; ++i) {
    if (!challenge()) return grpc::Status::CANCELLED;
    auto reply = read_request<sasl_pb::SaslMessage>(call);
    if (!reply || reply->message() != plain)
      return {grpc::StatusCode::INVALID_ARGUMENT, "bad challenge reply"};
  }
  {
    std::lock_guard lock(mu_);
    // The channel is recorded before success is written, so a client that sees success can use the
    // channel at once.
    channels_.insert(first->client_id());
  }
  sasl_pb::SaslMessage success;
  // Message type 1 signals success.
  success.set_message_type(1);
  if (!call.write(success.SerializeAsString())) return grpc::Status::CANCELLED;
  // The client keeps the stream open for the life of its channel.
  while (call.read()) {
  }
  return grpc::Status::OK;
}

// ---- Group ----

MasterGroup::MasterGroup(std::size_t masters) : ns_(std::make_shared<MasterNamespace>()) {
  // A group of zero Masters is refused.
  if (masters == 0) throw std::invalid_argument("a master group needs at least one master");
  // These vectors run in parallel, one slot per Master index.
  servers_.resize(masters);
  masters_.resize(masters);
  reserved_.resize(masters);
  addresses_.resize(masters);
  ports_.resize(masters);
  // Port 0 for each first start; the port the server reports is kept in `ports_` for restarts.
  for (std::size_t i = 0; i < masters; ++i) start(i, 0);
}

MasterGroup::~MasterGroup() {
  // A server waits for its handlers, which use their Master: servers go first.
  for (auto& server : servers_) server.reset();
  masters_.clear();
}

void MasterGroup::start(std::size_t i, int port) {
  // The server comes first because the Master registers its handlers on it.
  servers_[i] = std::make_unique<ClusterServer>(port);
  reserved_[i].reset();
  ports_[i] = servers_[i]->port();
  addresses_[i] = servers_[i]->address();
  masters_[i] = std::make_unique<FakeMaster>(*servers_[i], ns_);
  // Group settings are applied again, so a restarted Master matches its group but starts with no
  // channels, user names or heartbeats.
  masters_[i]->set_primary(i == primary_);
  masters_[i]->set_sasl_mode(sasl_mode_, challenges_);
  masters_[i]->set_require_authenticated_channel(require_auth_);
}

std::string MasterGroup::address_list() const {
  std::string list;
  // Comma-joined in index order with no trailing comma, e.g. "a:1,b:2".
  for (const auto& a : addresses_) list += (list.empty() ? "" : ",") + a;
  return list;
}

void MasterGroup::set_primary(std::size_t i) {
  // Stored so a Master started later takes its role; stopped Masters are skipped, and an index
  // past the end leaves every Master a standby.
  primary_ = i;
  for (std::size_t j = 0; j < masters_.size(); ++j) {
    if (masters_[j]) masters_[j]->set_primary(j == i);
  }
}

void MasterGroup::stop(std::size_t i) {
  // Stopping a stopped Master does nothing; `at` throws for an index past the end.
  if (!servers_.at(i)) return;
  // The port stays reserved while the Master is down, and `ports_` keeps it for `restart`.
  reserved_[i] = std::make_unique<PortReservation>(servers_[i]->host(), ports_[i]);
  servers_[i].reset();
  masters_[i].reset();
}

void MasterGroup::restart(std::size_t i) {
  // Restarting a running Master does nothing; otherwise it comes back on its recorded port.
  if (servers_.at(i)) return;
  start(i, ports_[i]);
}

void MasterGroup::set_sasl_mode(SaslMode mode, int challenges) {
  // Kept for Masters started later; stopped Masters get it through `start`.
  sasl_mode_ = mode;
  challenges_ = challenges;
  for (auto& m : masters_) {
    if (m) m->set_sasl_mode(mode, challenges);
  }
}

}  // namespace zembrix_sdk::testing

namespace zembrix_sdk::testing {

// ---- Metrics service ----

void FakeMaster::install_metrics_service() {
  server_.set_unary_handler(
      kMetricsHeartbeatPath,
      [this](const UnaryRequest& call, std::vector<std::string>* responses) -> grpc::Status {
        // Heartbeats pass the same role and channel checks as namespace calls.
        if (auto s = admit(call.metadata); !s.ok()) return s;
        auto request = parse_request<metric_pb::MetricsHeartbeatPRequest>(call);
        if (!request) return kBadRequest;
        {
          std::lock_guard lock(mu_);
          heartbeats_.push_back(request->options());
        }
        // Waiters in `wait_for_heartbeats` are woken only after the options are stored.
        heartbeat_arrived_.notify_all();
        responses->push_back(metric_pb::MetricsHeartbeatPResponse().SerializeAsString());
        return grpc::Status::OK;
      });
}

std::vector<metric_pb::MetricsHeartbeatPOptions> FakeMaster::heartbeats() const {
  std::lock_guard lock(mu_);
  return heartbeats_;
}

bool FakeMaster::wait_for_heartbeats(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Counts every heartbeat since this Master was created, earlier ones included, so a count of 0
  // returns true at once.
  return heartbeat_arrived_.wait_for(lock, timeout, [&] { return heartbeats_.size() >= count; });
}

}  // namespace zembrix_sdk::testing

namespace zembrix_sdk::testing {

void MasterGroup::set_require_authenticated_channel(bool require) {
  // Kept for Masters started later; only running Masters are updated now.
  require_auth_ = require;
  for (auto& m : masters_) {
    if (m) m->set_require_authenticated_channel(require);
  }
}

}  // namespace zembrix_sdk::testing
