#pragma once

// The control interface of the `zembrix-test-cluster` program: one JSON object per line in, one
// JSON object per line out. Commands name their server: "master" (Master 0), "master0",
// "master1", ..., "worker0", "worker1", ...; byte strings travel as lower-case hexadecimal.
// `times` counts the calls a script applies to (default 1; -1: every later call).
//
//   {"cmd": "fail", "server": S, "path": P, "code": 14, "message": "down", "times": 2}
//   {"cmd": "respond", "server": S, "path": P, "messages": ["0a00"], "code": 0, "message": ""}
//   {"cmd": "delay", "server": S, "path": P, "ms": 500}    then the call is served normally
//   {"cmd": "hang", "server": S, "path": P}                 until the client gives up
//      with "then_handle": true the call is then served all the same, its answer going nowhere
//      (the server applies a request whose client let go of it)
//   {"cmd": "clear_scripts", "server": S}
//   {"cmd": "calls", "server": S, "path": P (optional)}
//      -> {"ok": true, "calls": [{"path", "metadata": {key: [values]}, "requests": [hex],
//                                 "finished", "code", "message"}]}
//   {"cmd": "wait_calls", "server": S, "count": N, "path": P (optional), "timeout_ms": 10000,
//    "started": false} -> {"ok": true, "reached": true|false}: whether N calls (of P) had
//      finished (with "started": true, had started) in time
//   {"cmd": "clear_calls", "server": S}
//   {"cmd": "addresses"} -> {"ok": true, "master": <Master 0>, "masters": [...], "workers": [...]}
//   {"cmd": "stop", "server": S}       its port refuses connections; a Worker stays in the list
//   {"cmd": "restart", "server": S}    on the same address; a Master has forgotten its channels
//   Masters (they share one namespace and worker list):
//   {"cmd": "primary", "master": 1}              Master 1 primary, every other Master a standby
//   {"cmd": "master_role", "primary": false, "server": "master2"}    one Master's role only
//      (default Master 0); a standby answers the probe NOT_FOUND and everything else UNAVAILABLE
//   {"cmd": "sasl", "mode": "reject", "challenges": 0}      every Master
//      modes: accept, reject, close_early, hang, hang_after_challenge
//   {"cmd": "add_directory", "path": "/d"}        created with its parents
//   {"cmd": "add_file", "path": "/d/f", "length": 10, "block_size": 4, "workers": ["worker1"],
//    "seed": 0} -> {"ok": true, "block_ids": [...]}: a completed file; with "workers", each
//      block is located on those Workers and stored there, the file's bytes being the Workers'
//      fixed pattern of `length` bytes for `seed`
//   {"cmd": "worker_list", "servers": ["worker2", "worker0"]}   the list the Masters serve, in
//      this order ([] for none); at the start every Worker in index order
//   {"cmd": "add_worker", "server": S}  {"cmd": "remove_worker", "server": S}   at the list's end
//   {"cmd": "fail_worker_list", "code": 14, "message": "", "times": 1}   the next worker-list
//      calls fail (times 0: stop failing them)
//   Workers (S is "worker0", ...):
//   {"cmd": "put_block", "server": S, "block_id": 7, "data": "6869"}  or "length": N (a fixed pattern)
//   {"cmd": "block", "server": S, "block_id": 7} -> {"ok": true, "data": hex or null}
//   {"cmd": "remove_block", "server": S, "block_id": 7} -> {"ok": true, "removed": true|false}:
//      drops a stored block, e.g. one written straight to the Worker by a benchmark
//   {"cmd": "check_blocks", "server": S, "blocks": {"7": 4096, "8": 0}}   CheckBlocks reports
//      exactly these (block id: cached bytes), whatever is asked; "blocks": null: the asked blocks
//      the Worker's store holds (the default)
//   {"cmd": "check_blocks_calls", "server": S} -> {"ok": true, "calls": [[7, 8], ...]}: the ids
//      each CheckBlocks call asked for
//   {"cmd": "worker_auth", "server": S, "mode": "accept"|"refuse"|"hang", "require_channel": true}
//   {"cmd": "forget_channel_ids", "server": S}         as after a Worker restart
//   {"cmd": "read_fault", "server": S, "kind": "end_early"|"fail", "after": 3, "code": 14}
//   Stored data (the Workers keep cache blocks in memory and write UFS streams into the cluster's
//   UFS directory; the Master frees removed blocks on every Worker):
//   {"cmd": "write_fault", "server": S, "kind": "fail_at_open"|"fail_after"|"fail_at_flush"|
//    "fail_at_close"|"none", "after": N, "code": 14, "message": ""}   the next WriteBlock call of
//      the Worker ("none" lets a later fault reach a later call; "fail_after": once N bytes came)
//   {"cmd": "blocks", "server": S} -> {"ok": true, "blocks": {"<block id>": <bytes>, ...}}
//   {"cmd": "file", "path": P} -> {"ok": true, "file": null or {"file_id", "length",
//      "block_size", "completed", "folder", "persisted", "block_ids": [...], "locations":
//      {"<block id>": [worker ids the Master records]}, "holders": {"<block id>": ["worker0", ...]}
//      (every Worker storing a block of the file), "ufs_length": N or null}}
//   {"cmd": "ufs_file", "path": P} -> {"ok": true, "data": hex or null}: the file's UFS bytes
//   {"cmd": "replace_contents", "path": "/a", "from": "/b"} -> {"ok": true, "file": <as "file">}:
//      /a keeps its file id and takes /b's length, block size, blocks with their locations and
//      UFS file, with a later modification time; /b is gone (its blocks are /a's now) and /a's
//      former blocks are freed, as after an overwrite in place (both must be completed files)
//   {"cmd": "forbid_write", "server": S, "forbid": true}   the Worker's record in the list says
//      it takes no AsyncThrough blocks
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
