#pragma once

// Helpers of the tests that connect clients to test Masters.

#include <chrono>
#include <string>
#include <vector>

#include "config.h"

namespace zembrix_sdk::client::testing {

// The defaults pointed at `master_addresses` (one address: `master_addr` alone; several: the
// list), user "alice", with time limits short enough that a fault fails a test quickly instead
// of holding it for the production limits.
inline ZembrixConfig client_config(const std::vector<std::string>& master_addresses) {
  using namespace std::chrono_literals;
  ZembrixConfig config = ZembrixConfig::defaults();
  config.master_addr = master_addresses.front();
  if (master_addresses.size() > 1) config.master_addrs = master_addresses;
  config.auth_username = "alice";
  config.connect_timeout = 2s;
  config.request_timeout = 5s;
  config.auth_timeout = 2s;
  config.master_inquire_deadline = 2s;
  config.master_inquire_initial_backoff = 5ms;
  config.master_inquire_max_backoff = 20ms;
  config.master_probe_timeout = 2s;
  // The metrics heartbeat has tests of its own; elsewhere its channel and reports would only add
  // calls and clock sleepers to what a test counts.
  config.metrics_enabled = false;
  return config;
}

}  // namespace zembrix_sdk::client::testing
