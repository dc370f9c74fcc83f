#pragma once

// Helpers of the tests that connect clients to test Masters.

#include <chrono>
#include <string>
#include <vector>

#include "config.h"

namespace zembrix_sdk::client::testing {

// The defaults pointed at `master_addresses` (one address: `master_addr` alone; several: the
// list), user "alice". The time limits bound only what must succeed (a connect, a handshake, a
// call to a live test Master), so they are generous: a loaded machine running sanitizer builds
// side by side can take seconds for a loopback connect. A test that wants a limit to pass sets a
// short one of its own. Discovery retries quickly.
inline ZembrixConfig client_config(const std::vector<std::string>& master_addresses) {
  using namespace std::chrono_literals;
  ZembrixConfig config = ZembrixConfig::defaults();
  config.master_addr = master_addresses.front();
  if (master_addresses.size() > 1) config.master_addrs = master_addresses;
  config.auth_username = "alice";
  config.connect_timeout = 30s;
  config.request_timeout = 30s;
  config.auth_timeout = 30s;
  config.master_inquire_deadline = 30s;
  config.master_inquire_initial_backoff = 5ms;
  config.master_inquire_max_backoff = 20ms;
  config.master_probe_timeout = 30s;
  // The metrics heartbeat has tests of its own; elsewhere its channel and reports would only add
  // calls and clock sleepers to what a test counts.
  config.metrics_enabled = false;
  return config;
}

}  // namespace zembrix_sdk::client::testing
