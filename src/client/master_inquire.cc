/*
 * Finds which configured Master is the primary. endpoint_error screens an address without any
 * network call. probe_master turns one getServiceVersion reply into a ProbeOutcome. The polling
 * client probes its addresses in order, round after round, with capped, jittered, doubling pauses
 * between rounds. A found primary is cached in the shared State under a read-write lock and
 * re-probed on each call; only when it no longer answers as primary does a caller go through the
 * single-flight gate, where the first caller becomes the Leader and runs discover while the rest
 * watch its outcome channel for Found or Failed.
 */
#include "client/master_inquire.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <random>
#include <utility>
#include <variant>

#include "com/vantel/lum/zembrix/grpc/version.pb.h"
#include "generated/version_service.h"
#include "logging/logging.h"
#include "rpc/channel.h"
#include "rt/channel.h"
#include "rt/sync.h"
#include "rt/time.h"

namespace zembrix_sdk::client::master_inquire {
namespace {

// Log target for every event here; the tests capture events under this name at debug level.
constexpr std::string_view kTarget = "zembrix_sdk::client::master_inquire";
// Followers get this message when their leader is destroyed before publishing; the tests match it
// after the "internal error: " prefix.
constexpr std::string_view kCancelled = "primary master poll cancelled before completion";

// Characters a URI authority may hold besides letters and digits.
bool authority_char(unsigned char c) {
  // The parameter is unsigned char so isalnum gets a value in its defined range even for bytes
  // above 127.
  if (std::isalnum(c)) return true;
  return std::string_view("-._~!$&'()*+,;=%:@[]").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string_view code_name(StatusCode code) {
  static constexpr std::string_view kNames[] = {
      "Ok",       "Cancelled",      "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  // The code's numeric value indexes the table, so PermissionDenied is index 7 and gives the name
  // the tests expect; any value past the 17 entries falls back to "Unknown" instead of reading out
  // of bounds.
  auto i = static_cast<std::size_t>(code);
  return i < std::size(kNames) ? kNames[i] : "Unknown";
}

// Uniform in [0, 0.1) from the thread's generator.
double jitter_fraction() {
  // Seeded once per thread from random_device, so discoveries on different threads neither share
  // nor lock one generator.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 0.1)(rng);
}

}  // namespace

// ---- Single ----

rt::Task<Result<std::string>> SingleMasterInquireClient::get_primary_rpc_address() { co_return address_; }

// Nothing is cached, so there is nothing to forget; the single address stays the answer.
rt::Task<void> SingleMasterInquireClient::reset_primary() { co_return; }

// ---- Endpoints and probes ----

std::optional<std::string_view> endpoint_error(std::string_view address) {
  // The length check runs before the per-character scan; an empty address passes it and is caught
  // on the next line.
  if (address.size() + 7 > 65534) return "uri too long";
  if (address.empty()) return "invalid format";
  // Path, query and fragment delimiters are tested before the general character set, so "h/x"
  // gives "invalid authority" rather than "invalid uri character"; "a b:1" fails on the space with
  // "invalid uri character".
  for (unsigned char c : address) {
    if (c == '/' || c == '?' || c == '#') return "invalid authority";
    if (!authority_char(c)) return "invalid uri character";
  }
  // At most one '@'. The host is what follows it, or the whole address when there is none, and the
  // part before it gets no further check.
  if (std::count(address.begin(), address.end(), '@') > 1) return "invalid authority";
  std::string_view host =
      address.substr(address.find('@') == std::string_view::npos ? 0 : address.find('@') + 1);
  std::string_view port;
  // Bracketed literal: for "[::1]:9200" the ']' is at index 4, leaving ":9200", so the port is
  // "9200"; anything after ']' that does not start with ':' is rejected.
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return "invalid authority";
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return "invalid authority";
      port = rest.substr(1);
    }
  } else {
    // Outside brackets a second colon is rejected: "h:1:2" has colons at 1 and 3.
    if (host.find_first_of("[]") != std::string_view::npos) return "invalid authority";
    auto colon = host.find(':');
    if (colon != std::string_view::npos) {
      if (host.find(':', colon + 1) != std::string_view::npos) return "invalid authority";
      port = host.substr(colon + 1);
    }
  }
  // An empty port, as in "host" or "h:", skips these checks. The five-digit limit keeps stoul in
  // range: "h:99999" passes the digit test and fails at 99999 > 65535, while "h:x1" fails the
  // digit test.
  if (!port.empty()) {
    if (port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
      return "invalid port";
    if (std::stoul(std::string(port)) > 65535) return "invalid port";
  }
  return std::nullopt;
}

namespace {

struct VersionReply {
  RpcStatus status;
  std::int64_t version = 0;
};

// One getServiceVersion call on a channel of its own; nothing when the channel cannot be opened.
rt::Task<std::optional<VersionReply>> get_service_version(std::string address,
                                                          std::chrono::nanoseconds timeout) {
  // The timeout is truncated to whole milliseconds and used for both the connect and the request,
  // so one probe can take up to about twice this long.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  rpc::ChannelOptions options;
  options.connect_timeout = ms;
  options.request_timeout = ms;
  auto channel = co_await rpc::connect_channel(address, options);
  // A channel that cannot be opened gives nothing, which probe_master reports as an Unavailable
  // connection failure.
  if (!channel) co_return std::nullopt;
  ::com::vantel::lum::zembrix::grpc::version::GetServiceVersionPRequest request;
  request.set_service_type(7);
  request.set_allowed_on_standby_masters(false);
  generated::ServiceVersionClientServiceClient client{generated::GrpcClient(*channel)};
  auto reply = co_await client.get_service_version(request);
  VersionReply out;
  // On an RPC error the gRPC status is kept and version stays 0. On success the status stays
  // default-constructed, and probe_master reports a primary only when its code is Ok.
  if (!reply) {
    out.status = RpcStatus::from_grpc(reply.error());
  } else {
    out.version = reply->version();
  }
  co_return out;
}

}  // namespace

rt::Task<ProbeOutcome> probe_master(std::string address, std::chrono::nanoseconds probe_timeout) {
  using Kind = ProbeOutcome::Kind;
  // A bad endpoint is classed Unexpected, which ends a discovery round at once, without trying a
  // connect.
  if (auto reason = endpoint_error(address)) {
    co_return ProbeOutcome{Kind::Unexpected, fmt::format("invalid endpoint for {}: {}", address, *reason)};
  }
  auto reply = co_await get_service_version(address, probe_timeout);
  if (!reply) {
    co_return ProbeOutcome{Kind::Unavailable,
                           fmt::format("{}: connection failed: {}", address, TransportError{}.description())};
  }
  if (reply->status.code == StatusCode::Ok) {
    ZMX_DEBUG(kTarget, "primary master detected", {"addr", address}, {"version", reply->version});
    co_return ProbeOutcome{Kind::Primary, {}};
  }
  const RpcStatus& status = reply->status;
  auto text = fmt::format("{}: [{}] {}", address, status_code_description(status.code), status.message);
  // Cancelled, DeadlineExceeded and Unavailable let the round go on to the next address. Every
  // other code is logged as a warning and, as Unexpected, ends the round.
  switch (status.code) {
    case StatusCode::NotFound:
      ZMX_DEBUG(kTarget, "standby master (NotFound)", {"addr", address});
      co_return ProbeOutcome{Kind::Standby, {}};
    case StatusCode::Cancelled:
    case StatusCode::DeadlineExceeded:
    case StatusCode::Unavailable:
      ZMX_DEBUG(kTarget, "master unavailable or timed out", {"addr", address},
                {"code", code_name(status.code)});
      co_return ProbeOutcome{Kind::Unavailable, std::move(text)};
    default:
      ZMX_WARN(kTarget, "unexpected error pinging master", {"addr", address},
               {"code", code_name(status.code)}, {"msg", status.message});
      co_return ProbeOutcome{Kind::Unexpected, std::move(text)};
  }
}

// ---- Polling ----

PollingSettings PollingSettings::from_config(const ZembrixConfig& config) {
  // The saturating cast clamps a very large configured duration instead of overflowing the
  // nanosecond count.
  auto ns = [](Duration span) { return rt::saturating_duration_cast<std::chrono::nanoseconds>(span); };
  return {ns(config.master_inquire_deadline), ns(config.master_inquire_initial_backoff),
          ns(config.master_inquire_max_backoff), ns(config.master_probe_timeout)};
}

namespace {

// The value of one discovery's outcome channel.
struct Pending {};
struct Found {
  std::string address;
};
struct Failed {
  std::string message;
};
using Outcome = std::variant<Pending, Found, Failed>;

}  // namespace

// The client and every running call share this state through shared_ptr, so a running leader or
// follower keeps it alive.
struct PollingMasterInquireClient::State {
  // The last primary found. Readers hold it while they probe the cached address, so a reset and
  // the store of a new primary wait for those probes.
  rt::RwLock cached_lock;
  std::optional<std::string> cached;  // guarded by `cached_lock`
  // The receiver of the running discovery's outcome; empty while no discovery runs. Held only
  // for a few steps, never across a suspension point.
  std::mutex gate_mu;
  std::optional<rt::WatchReceiver<Outcome>> gate;
};

namespace {

// Called only by a leader after its outcome is sent, so later callers find the gate empty and
// start a fresh discovery.
void clear_gate(PollingMasterInquireClient::State& state) {
  std::lock_guard lock(state.gate_mu);
  state.gate.reset();
}

}  // namespace

// The leader of one discovery: the sending end of its outcome channel. Unless it has published an
// outcome, its destruction (the leader's call was cancelled or ended abnormally) fails the
// followers and frees the gate, so the next caller leads a new discovery.
struct PollingMasterInquireClient::Leader {
  Leader(std::shared_ptr<State> s, rt::WatchSender<Outcome> tx)
      : state(std::move(s)), sender(std::move(tx)) {}
  Leader(const Leader&) = delete;
  ~Leader() {
    if (published) return;
    ZMX_WARN(kTarget,
             "singleflight leader cancelled or panicked before completion; notifying followers and releasing "
             "gate");
    // The value is sent before the gate is cleared, so a follower already watching sees Failed,
    // and only a caller arriving afterwards leads anew.
    sender.send(Outcome{Failed{std::string(kCancelled)}});
    clear_gate(*state);
  }
  void publish(Outcome outcome) {
    // discover stores the cache before calling this, so a caller that later finds the gate empty
    // also finds the new primary in step A. Setting published last makes the destructor skip its
    // failure path.
    sender.send(std::move(outcome));
    clear_gate(*state);
    published = true;
  }

  std::shared_ptr<State> state;
  rt::WatchSender<Outcome> sender;
  bool published = false;
};

PollingMasterInquireClient::PollingMasterInquireClient(std::vector<std::string> addresses,
                                                       PollingSettings settings, Prober prober)
    : addresses_(std::move(addresses)),
      settings_(settings),
      prober_(prober ? std::move(prober) : Prober([timeout = settings.probe_timeout](std::string address) {
        return probe_master(std::move(address), timeout);
      })),
      state_(std::make_shared<State>()) {}

std::shared_ptr<PollingMasterInquireClient> PollingMasterInquireClient::create(
    std::vector<std::string> addresses, PollingSettings settings, Prober prober) {
  // The constructor is private, so make_shared cannot reach it; owning the object in a shared_ptr
  // from the start is what lets shared_from_this work.
  return std::shared_ptr<PollingMasterInquireClient>(
      new PollingMasterInquireClient(std::move(addresses), settings, std::move(prober)));
}

rt::Task<Result<std::string>> PollingMasterInquireClient::get_primary_rpc_address() {
  // Keeps the client alive while the call runs, whatever its caller does with its reference.
  auto self = shared_from_this();
  auto state = state_;
  for (;;) {
    // A. The cached primary, probed under the read lock.
    {
      // The read lock is held across the probe, so reset_primary and a discovery's store of a new
      // primary wait for this probe, while other readers may probe at the same time.
      auto read_guard = co_await state->cached_lock.read();
      if (state->cached) {
        std::string addr = *state->cached;
        auto outcome = co_await prober_(addr);
        if (outcome.kind == ProbeOutcome::Kind::Primary) {
          ZMX_DEBUG(kTarget, "cached primary still valid", {"addr", addr});
          co_return addr;
        }
        // A stale entry stays cached until a discovery replaces it.
        ZMX_DEBUG(kTarget, "cached primary stale, re-polling", {"addr", addr});
      }
    }

    // B. Single flight: the first caller to find the gate empty leads.
    std::optional<rt::WatchReceiver<Outcome>> follow;
    std::unique_ptr<Leader> lead;
    {
      std::lock_guard lock(state->gate_mu);
      // A gate present means a discovery is running, and this caller follows it through that
      // receiver.
      if (state->gate) {
        follow = *state->gate;
      } else {
        // The channel starts at Pending, so a follower that reads before the leader publishes sees
        // neither Found nor Failed and waits.
        auto [sender, receiver] = rt::watch<Outcome>(Outcome{Pending{}});
        state->gate = std::move(receiver);
        lead = std::make_unique<Leader>(state, std::move(sender));
      }
    }
    // The Leader is moved into discover's frame, so cancelling this call destroys it there, and
    // its destructor fails the followers.
    if (lead) co_return co_await discover(state, std::move(lead));

    // D. Follower: wait for the leader's outcome.
    ZMX_DEBUG(kTarget, "singleflight follower: waiting for in-flight poll");
    for (;;) {
      // The value is read before waiting, which catches an outcome published between taking the
      // receiver and reaching this loop.
      Outcome seen = follow->borrow();
      if (auto* found = std::get_if<Found>(&seen)) {
        ZMX_DEBUG(kTarget, "singleflight follower received primary", {"addr", found->address});
        co_return found->address;
      }
      if (auto* failed = std::get_if<Failed>(&seen))
        co_return std::unexpected(SdkError::internal(failed->message));
      // false means the sending side is gone with no newer value, and the outer loop starts over
      // from the cache check.
      if (!co_await follow->changed()) break;
    }
    ZMX_WARN(kTarget, "singleflight leader dropped channel, follower retrying");
  }
}

rt::Task<Result<std::string>> PollingMasterInquireClient::discover(std::shared_ptr<State> state,
                                                                   std::unique_ptr<Leader> leader) {
  ZMX_DEBUG(kTarget, "singleflight leader: starting primary poll");

  const auto start = std::chrono::steady_clock::now();
  auto backoff = settings_.initial_backoff;
  std::uint64_t round = 0;
  std::vector<std::string> errors;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    auto elapsed = now > start ? now - start : std::chrono::steady_clock::duration::zero();
    // The deadline is checked only at the start of a round, so the last round and its pause can
    // run past it.
    if (elapsed >= settings_.deadline) break;
    ++round;
    // Round 1 pauses for initial_backoff, and each later round doubles it up to max_backoff. With
    // 50ms and 3s the pauses are 50, 100, 200, 400, 800 and 1600ms, then 3000ms, because 1600 >
    // 1500 jumps straight to the cap.
    if (round >= 2) backoff = backoff > settings_.max_backoff / 2 ? settings_.max_backoff : backoff * 2;
    // Only the errors of the last round reach the failure message.
    errors.clear();
    for (const auto& address : addresses_) {
      auto outcome = co_await prober_(address);
      if (outcome.kind == ProbeOutcome::Kind::Primary) {
        ZMX_INFO(kTarget, "discovered primary master", {"addr", address}, {"attempts", round});
        {
          // The write lock waits for readers still probing the old cached address, and the cache
          // is filled before followers are told.
          auto write_guard = co_await state->cached_lock.write();
          state->cached = address;
        }
        leader->publish(Outcome{Found{address}});
        co_return address;
      }
      // Standby and Unavailable entries let the round go on. Unexpected ends it, so the next round
      // starts again from the first address.
      if (outcome.kind == ProbeOutcome::Kind::Standby) {
        errors.push_back(fmt::format("{}: standby", address));
        continue;
      }
      errors.push_back(std::move(outcome.text));
      if (outcome.kind == ProbeOutcome::Kind::Unexpected) break;
    }
    // Jitter adds up to 10% of the backoff: a 50ms backoff sleeps somewhere in [50ms, 55ms). Every
    // round without a primary sleeps, the last included.
    auto pause = backoff + std::chrono::duration_cast<std::chrono::nanoseconds>(backoff * jitter_fraction());
    ZMX_DEBUG(kTarget, "no primary found this round, sleeping", {"attempt", round},
              {"sleep_ms", std::chrono::duration_cast<std::chrono::milliseconds>(pause).count()});
    co_await rt::sleep_for(pause);
  }
  auto message = fmt::format(
      "failed to find primary master after {} attempts across {} addresses. Last round "
      "errors: [{}]",
      round, addresses_.size(), fmt::join(errors, "; "));
  // Followers fail with the same message as this call's own error.
  leader->publish(Outcome{Failed{message}});
  co_return std::unexpected(SdkError::internal(std::move(message)));
}

rt::Task<void> PollingMasterInquireClient::reset_primary() {
  auto state = state_;
  // Waits for any reader still probing the cached address before forgetting it.
  auto write_guard = co_await state->cached_lock.write();
  state->cached.reset();
}

rt::Task<std::optional<std::string>> PollingMasterInquireClient::cached_primary() {
  auto state = state_;
  auto read_guard = co_await state->cached_lock.read();
  co_return state->cached;
}

std::shared_ptr<MasterInquireClient> make_master_inquire_client(const ZembrixConfig& config) {
  auto addresses = config.master_addresses();
  // More than one address selects polling; otherwise the first address is used directly, without
  // probes.
  if (addresses.size() > 1) {
    ZMX_DEBUG(kTarget, "using PollingMasterInquireClient", {"addresses", fmt::format("{}", addresses)});
    return PollingMasterInquireClient::create(std::move(addresses), PollingSettings::from_config(config));
  }
  ZMX_DEBUG(kTarget, "using SingleMasterInquireClient", {"addr", addresses.front()});
  return std::make_shared<SingleMasterInquireClient>(addresses.front());
}

}  // namespace zembrix_sdk::client::master_inquire
