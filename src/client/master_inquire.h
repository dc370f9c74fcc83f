#pragma once

// How master-facing clients learn the address of the primary Master.
//
// One inquire client is shared by every master client of a context, by the worker-manager client
// and by the metrics client. With one configured Master that Master is the primary, always
// (`SingleMasterInquireClient`, no network call). With several, `PollingMasterInquireClient`
// probes them with the service-version call, caches the primary it found, and lets only one
// discovery run at a time: concurrent callers wait for the running discovery's outcome instead
// of probing themselves.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "error.h"
#include "rt/runtime.h"

namespace zembrix_sdk::client::master_inquire {

// Implementations are shared (`std::shared_ptr`); their member coroutines use `this` while they
// run. Callers keep a shared handle until the operation has ended or been dropped: every master
// client holds one of its inquire client for its whole life.
class MasterInquireClient {
 public:
  virtual ~MasterInquireClient() = default;
  // The primary's "host:port", or the error of a failed discovery.
  virtual rt::Task<Result<std::string>> get_primary_rpc_address() = 0;
  // The configured Master addresses, in configuration order.
  virtual std::vector<std::string> get_master_rpc_addresses() const = 0;
  // Forgets a cached primary so that the next `get_primary_rpc_address` looks again. Affects every
  // user of this inquire client; a discovery already running goes on and stores its result.
  virtual rt::Task<void> reset_primary() = 0;
};

class SingleMasterInquireClient final : public MasterInquireClient {
 public:
  explicit SingleMasterInquireClient(std::string address) : address_(std::move(address)) {}
  rt::Task<Result<std::string>> get_primary_rpc_address() override;
  std::vector<std::string> get_master_rpc_addresses() const override { return {address_}; }
  rt::Task<void> reset_primary() override;

 private:
  const std::string address_;
};

// The reason why "http://" + `address` is no usable endpoint ("invalid uri character",
// "invalid port", ...), or nothing when it is one. Checked before any network activity.
std::optional<std::string_view> endpoint_error(std::string_view address);

// What one probe of one Master found.
struct ProbeOutcome {
  enum class Kind { Primary, Standby, Unavailable, Unexpected };
  Kind kind;
  // For `Unavailable` and `Unexpected`: the entry for the discovery's error list.
  std::string text;
};

// Probes `address` with one getServiceVersion call on a channel of its own (unauthenticated, no
// channel id), opened and called within `probe_timeout` each. Never fails otherwise.
rt::Task<ProbeOutcome> probe_master(std::string address, std::chrono::nanoseconds probe_timeout);

struct PollingSettings {
  std::chrono::nanoseconds deadline = std::chrono::seconds(120);
  std::chrono::nanoseconds initial_backoff = std::chrono::milliseconds(50);
  std::chrono::nanoseconds max_backoff = std::chrono::seconds(3);
  std::chrono::nanoseconds probe_timeout = std::chrono::seconds(30);

  static PollingSettings from_config(const ZembrixConfig& config);
};

// `get_primary_rpc_address` takes a reference of its own (`shared_from_this`) when it starts, and
// the discovery runs inside the call that leads it; `reset_primary` and `cached_primary` hold only
// the shared polling state once started.
class PollingMasterInquireClient final : public MasterInquireClient,
                                         public std::enable_shared_from_this<PollingMasterInquireClient> {
 public:
  // How one address is probed; `probe_master` with the probe timeout unless a test injects one.
  using Prober = std::function<rt::Task<ProbeOutcome>(std::string address)>;

  static std::shared_ptr<PollingMasterInquireClient> create(std::vector<std::string> addresses,
                                                            PollingSettings settings, Prober prober = {});

  // The cached primary when it still answers as primary; otherwise the outcome of a discovery:
  // rounds over the addresses in order, with growing pauses between rounds, until a primary
  // answers or the deadline has passed at the start of a round. Cancelling the call that leads a
  // discovery fails its followers with "primary master poll cancelled before completion".
  rt::Task<Result<std::string>> get_primary_rpc_address() override;
  std::vector<std::string> get_master_rpc_addresses() const override { return addresses_; }
  rt::Task<void> reset_primary() override;

  // The cached primary, for tests and diagnostics.
  rt::Task<std::optional<std::string>> cached_primary();

  struct State;

 private:
  struct Leader;
  PollingMasterInquireClient(std::vector<std::string> addresses, PollingSettings settings, Prober prober);
  // The leader's discovery; `leader` holds the sending end of the outcome channel.
  rt::Task<Result<std::string>> discover(std::shared_ptr<State> state, std::unique_ptr<Leader> leader);

  const std::vector<std::string> addresses_;
  const PollingSettings settings_;
  const Prober prober_;
  const std::shared_ptr<State> state_;
};

// The context's choice: several configured addresses give a polling client over them, in order;
// otherwise a single client over the one address.
std::shared_ptr<MasterInquireClient> make_master_inquire_client(const ZembrixConfig& config);

}  // namespace zembrix_sdk::client::master_inquire
