#pragma once

// The control interface of the `zembrix-test-cluster` program: one JSON object per line in, one
// JSON object per line out. Every command names its server ("master", "worker0", ...); byte
// strings travel as lower-case hexadecimal. `times` counts the calls a script applies to
// (default 1; -1: every later call).
//
//   {"cmd": "fail", "server": S, "path": P, "code": 14, "message": "down", "times": 2}
//   {"cmd": "respond", "server": S, "path": P, "messages": ["0a00"], "code": 0, "message": ""}
//   {"cmd": "delay", "server": S, "path": P, "ms": 500}    then the call is served normally
//   {"cmd": "hang", "server": S, "path": P}                 until the client gives up
//   {"cmd": "clear_scripts", "server": S}
//   {"cmd": "calls", "server": S, "path": P (optional)}
//      -> {"ok": true, "calls": [{"path", "metadata": {key: [values]}, "requests": [hex],
//                                 "finished", "code", "message"}]}
//   {"cmd": "wait_calls", "server": S, "count": N, "path": P (optional), "timeout_ms": 10000}
//      -> {"ok": true, "reached": true|false}: whether N calls (of P) had finished in time
//   {"cmd": "clear_calls", "server": S}
//   {"cmd": "addresses"} -> {"ok": true, "master": ..., "workers": [...]}
//   {"cmd": "master_role", "primary": false}     the Master answers as a standby (true: primary)
//   {"cmd": "sasl", "mode": "reject", "challenges": 0}
//      modes: accept, reject, close_early, hang, hang_after_challenge
//   {"cmd": "add_directory", "path": "/d"}        created with its parents
//   {"cmd": "add_file", "path": "/d/f", "length": 10, "block_size": 4}   a completed file
//   Workers (S is "worker0", ...):
//   {"cmd": "put_block", "server": S, "block_id": 7, "data": "6869"}  or "length": N (a fixed pattern)
//   {"cmd": "block", "server": S, "block_id": 7} -> {"ok": true, "data": hex or null}
//   {"cmd": "worker_auth", "server": S, "mode": "accept"|"refuse"|"hang", "require_channel": true}
//   {"cmd": "forget_channel_ids", "server": S}         as after a Worker restart
//   {"cmd": "read_fault", "server": S, "kind": "end_early"|"fail", "after": 3, "code": 14}
//   {"cmd": "quit"}
//
// Answers are {"ok": true, ...} or {"ok": false, "error": "<what was wrong>"}.

#include <string>
#include <string_view>

#include "test_cluster.h"

namespace zembrix_sdk::testing {

struct ControlAnswer {
  std::string line;   // the JSON answer, without a line break
  bool quit = false;  // the command asked the program to stop
};

ControlAnswer handle_control_line(TestCluster& cluster, std::string_view line);

}  // namespace zembrix_sdk::testing
