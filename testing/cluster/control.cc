/*
 * Carries out one line of the test cluster's control protocol. Each line is a JSON object whose
 * "cmd" names an action on a TestCluster: scripting failures, delays or replies on a server,
 * stopping and restarting servers, changing the served Workers, adding files and blocks, or
 * reporting recorded calls and stored state. handle_control_line parses the line and passes the
 * object to run, which dispatches on the name and fills an answer that starts as {"ok": true}.
 * Field helpers throw BadCommand for missing or ill-typed fields, and any exception becomes {"ok":
 * false, "error": text}. Byte strings cross the protocol as hex.
 */
#include "control.h"

#include <algorithm>
#include <map>

// Boost.JSON in header-only form; this is its one compiled instance in the test cluster.
#include <boost/json/src.hpp>
#include <charconv>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace zembrix_sdk::testing {
namespace {

namespace json = boost::json;

// A command the program cannot carry out; its text is the answer's "error".
struct BadCommand : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Two lower-case digits per byte, high nibble first, so the byte 255 becomes "ff".
std::string to_hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Returns -1 for any character that is not a hex digit. Both letter cases are accepted.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string from_hex(std::string_view hex) {
  // Odd lengths are refused up front, because the loop reads characters in pairs.
  if (hex.size() % 2 != 0) throw BadCommand("odd number of hex digits");
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) throw BadCommand("not a hex string");
    // The high digit is worth 16, so "4a" gives 4 * 16 + 10 = 74.
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// A fallback is used only when the field is absent. A field that is present but not a string
// throws even when a fallback is given.
std::string string_field(const json::object& cmd, std::string_view name,
                         std::optional<std::string> fallback = {}) {
  const json::value* v = cmd.if_contains(name);
  if (v == nullptr) {
    if (fallback) return *fallback;
    throw BadCommand("missing \"" + std::string(name) + "\"");
  }
  if (!v->is_string()) throw BadCommand("\"" + std::string(name) + "\" must be a string");
  return std::string(v->as_string());
}

// Only values Boost.JSON stores as int64 pass. A number written as 1.0 is a double and is refused,
// and so is a positive value above the int64 range, which is stored as uint64.
std::int64_t int_field(const json::object& cmd, std::string_view name,
                       std::optional<std::int64_t> fallback = {}) {
  const json::value* v = cmd.if_contains(name);
  if (v == nullptr) {
    if (fallback) return *fallback;
    throw BadCommand("missing \"" + std::string(name) + "\"");
  }
  if (!v->is_int64()) throw BadCommand("\"" + std::string(name) + "\" must be an integer");
  return v->as_int64();
}

// There is no fallback here, so commands that treat a flag as optional check contains() before
// calling it.
bool bool_field(const json::object& cmd, std::string_view name) {
  const json::value* v = cmd.if_contains(name);
  if (v == nullptr || !v->is_bool()) throw BadCommand("\"" + std::string(name) + "\" must be true or false");
  return v->as_bool();
}

// parse_server_name maps a name to a Master or a Worker and its index. Names it does not know are
// refused.
ServerName server_name_of(TestCluster& cluster, const json::object& cmd, std::string_view field = "server") {
  std::string name = string_field(cmd, field);
  auto parsed = cluster.parse_server_name(name);
  if (!parsed) throw BadCommand("unknown server \"" + name + "\"");
  return *parsed;
}

// A running server; an unknown name and a stopped server are refused, each with its own text.
ClusterServer& server_of(TestCluster& cluster, const json::object& cmd) {
  // Called only for its checks, so an unknown name is reported as unknown before cluster.server
  // gets a chance to report it as stopped.
  server_name_of(cluster, cmd);
  std::string name = string_field(cmd, "server");
  ClusterServer* server = cluster.server(name);
  if (server == nullptr) throw BadCommand("server \"" + name + "\" is stopped");
  return *server;
}

// The index of the Worker named by `field`.
std::size_t worker_index_of(TestCluster& cluster, const json::object& cmd,
                            std::string_view field = "server") {
  ServerName name = server_name_of(cluster, cmd, field);
  // A Master name parses fine but is refused here, so Worker commands never receive a Master's
  // index.
  if (name.master) throw BadCommand("\"" + string_field(cmd, field) + "\" is no Worker");
  return name.index;
}

grpc::StatusCode code_field(const json::object& cmd, std::int64_t fallback) {
  std::int64_t code = int_field(cmd, "code", fallback);
  // 0 to 16 is the range of gRPC status codes.
  if (code < 0 || code > 16) throw BadCommand("status code out of range");
  return static_cast<grpc::StatusCode>(code);
}

// An absent "times" means 1.
int times_field(const json::object& cmd) { return static_cast<int>(int_field(cmd, "times", 1)); }

json::object record_to_json(const RecordedCall& call) {
  json::object out;
  out["path"] = call.path;
  json::object metadata;
  // Repeated metadata keys collect into one array per key, in recorded order. operator[] creates a
  // null entry for a new key, which is then replaced by an array.
  for (const auto& [key, value] : call.metadata) {
    auto& values = metadata[key];
    if (!values.is_array()) values = json::array();
    values.as_array().push_back(json::string(value));
  }
  out["metadata"] = std::move(metadata);
  json::array requests;
  for (const auto& r : call.requests) requests.push_back(json::string(to_hex(r)));
  out["requests"] = std::move(requests);
  out["finished"] = call.finished;
  // A call that has not finished reports code -1 and an empty message, so it cannot be mistaken
  // for one that finished with OK (0).
  out["code"] = call.finished ? static_cast<int>(call.status.error_code()) : -1;
  out["message"] = call.finished ? call.status.error_message() : std::string();
  return out;
}

// The Workers named in the list `list` of the command's field `field`, in its order.
std::vector<std::size_t> worker_indices(TestCluster& cluster, const json::value& list,
                                        std::string_view field) {
  const std::string quoted = "\"" + std::string(field) + "\"";
  if (!list.is_array()) throw BadCommand(quoted + " must be a list");
  std::vector<std::size_t> out;
  for (const auto& entry : list.as_array()) {
    if (!entry.is_string()) throw BadCommand(quoted + " must hold Worker names");
    // Each entry is wrapped in a one-field "server" object, so worker_index_of applies the same
    // checks and error texts as it does for a single server field.
    json::object one;
    one["server"] = entry;
    out.push_back(worker_index_of(cluster, one));
  }
  return out;
}

// The test Worker of a Worker server ("worker0", ...), also while its server is stopped.
// The bytes of the UFS file of the cluster path `path`; nothing when there is none.
std::optional<std::string> read_ufs_file(TestCluster& cluster, const std::string& path) {
  // A path that clean_master_path rejects, and the root itself, are refused. The file is looked up
  // under ufs_root() at "ufs" plus the cleaned path, so /d/f maps to <root>/ufs/d/f.
  auto clean = clean_master_path(path);
  if (!clean || *clean == "/") throw BadCommand("not a file path: \"" + path + "\"");
  std::ifstream in(cluster.ufs_root() / ("ufs" + *clean), std::ios::binary);
  // A file that cannot be opened counts as absent rather than as an error.
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the Master knows of `path` and where its blocks are stored: null when absent, else
// {"file_id", "length", "block_size", "completed", "folder", "persisted", "block_ids": [...],
//  "locations": {id: [worker ids the Master records]}, "holders": {id: ["worker0", ...]},
//  "ufs_length": N or null}.
json::value file_to_json(TestCluster& cluster, const std::string& path) {
  // A path the namespace does not know answers JSON null.
  auto info = cluster.ns().find(path);
  if (!info) return nullptr;
  json::object out;
  out["file_id"] = info->file_id();
  out["length"] = info->length();
  out["block_size"] = info->block_size_bytes();
  out["completed"] = info->completed();
  out["folder"] = info->folder();
  out["persisted"] = info->persisted();
  json::array ids;
  json::object locations, holders;
  // "block_ids" and "locations" come from the block records in record order, not from the record's
  // block_ids list.
  for (const auto& block : info->file_block_infos()) {
    const std::int64_t id = block.block_info().block_id();
    ids.push_back(id);
    json::array workers;
    for (const auto& location : block.block_info().locations()) workers.push_back(location.worker_id());
    locations[std::to_string(id)] = std::move(workers);
  }
  // Every Worker holding a block of the file, committed or not (its id carries the file id's
  // high part, or the file took it over from another one and lists it).
  constexpr std::int64_t kIndexBits = (std::int64_t{1} << 24) - 1;
  const auto& listed = info->block_ids();
  // Each Worker index is scanned, and holders are named "worker" plus the index, in index order.
  for (std::size_t i = 0; i < cluster.worker_count(); ++i) {
    for (std::int64_t id : cluster.block_worker(i).block_ids()) {
      if ((id & ~kIndexBits) != info->file_id() &&
          std::find(listed.begin(), listed.end(), id) == listed.end())
        continue;
      auto& list = holders[std::to_string(id)];
      if (!list.is_array()) list = json::array();
      list.as_array().push_back(json::string("worker" + std::to_string(i)));
    }
  }
  out["block_ids"] = std::move(ids);
  out["locations"] = std::move(locations);
  out["holders"] = std::move(holders);
  // Folders are never looked up in the UFS, so their ufs_length is null, as it is for a file
  // without a UFS copy.
  auto ufs = info->folder() ? std::nullopt : read_ufs_file(cluster, path);
  if (ufs) {
    out["ufs_length"] = static_cast<std::int64_t>(ufs->size());
  } else {
    out["ufs_length"] = nullptr;
  }
  return out;
}

FakeWorker& block_worker_of(TestCluster& cluster, const json::object& cmd) {
  return cluster.block_worker(worker_index_of(cluster, cmd));
}

// Locates every block of `file` on the Workers `holders` and stores the block's bytes there: the
// file's content is FakeWorker::pattern(length, seed).
void place_blocks(TestCluster& cluster, const file_pb::FileInfo& file,
                  const std::vector<std::size_t>& holders, std::int64_t seed) {
  // With no holders, the blocks are neither stored nor committed.
  if (holders.empty()) return;
  // The whole content is built once and each block takes its slice: a block at offset 64 with
  // length 64 gets bytes 64 to 127.
  const std::string content = FakeWorker::pattern(file.length(), seed);
  file_pb::CommitLocationPRequest commit;
  commit.set_path(file.path());
  for (const auto& block : file.file_block_infos()) {
    const auto& info = block.block_info();
    auto* record = commit.mutable_options()->add_locations();
    record->set_block_id(info.block_id());
    record->set_offset(block.offset());
    record->set_length(info.length());
    // Each holder both stores the slice and is listed as a replica by its worker id, so the commit
    // records every holder for every block.
    for (std::size_t i : holders) {
      record->add_replicas(cluster.worker_info(i).id());
      cluster.block_worker(i).put_block(
          info.block_id(),
          content.substr(static_cast<std::size_t>(block.offset()), static_cast<std::size_t>(info.length())));
    }
  }
  // A refused commit becomes a BadCommand that carries the status message.
  if (auto status = cluster.ns().commit_location(commit); !status.ok())
    throw BadCommand(status.error_message());
}

json::object run(TestCluster& cluster, const json::object& cmd, bool& quit) {
  // A missing or non-string "cmd" throws before any action is taken.
  const std::string name = string_field(cmd, "cmd");
  json::object answer;
  answer["ok"] = true;
  if (name == "fail") {
    // The default code is 2 (UNKNOWN) and the default message is empty.
    server_of(cluster, cmd)
        .fail_next(string_field(cmd, "path"), times_field(cmd), code_field(cmd, 2),
                   string_field(cmd, "message", ""));
  } else if (name == "respond") {
    std::vector<std::string> messages;
    // "messages" is optional; each entry is a hex string decoded to bytes, and an absent list
    // scripts an answer with no messages.
    if (const json::value* list = cmd.if_contains("messages")) {
      if (!list->is_array()) throw BadCommand("\"messages\" must be a list");
      for (const auto& m : list->as_array()) {
        if (!m.is_string()) throw BadCommand("\"messages\" must hold hex strings");
        messages.push_back(from_hex(m.as_string()));
      }
    }
    // The code defaults to 0 (OK), so a scripted answer succeeds unless told otherwise.
    grpc::Status status(code_field(cmd, 0), string_field(cmd, "message", ""));
    server_of(cluster, cmd)
        .script(string_field(cmd, "path"), ScriptedReply::answer(std::move(messages), status),
                times_field(cmd));
  } else if (name == "delay") {
    server_of(cluster, cmd)
        .delay_next(string_field(cmd, "path"), times_field(cmd),
                    std::chrono::milliseconds(int_field(cmd, "ms")));
  } else if (name == "hang") {
    // "then_handle" may be absent, but when present it must be a boolean.
    const bool then_handle = cmd.contains("then_handle") && bool_field(cmd, "then_handle");
    server_of(cluster, cmd)
        .script(string_field(cmd, "path"),
                then_handle ? ScriptedReply::hang_then_handle() : ScriptedReply::hang_up(), times_field(cmd));
  } else if (name == "clear_scripts") {
    server_of(cluster, cmd).clear_scripts();
  } else if (name == "calls") {
    json::array calls;
    for (const auto& call : server_of(cluster, cmd).calls(string_field(cmd, "path", ""))) {
      calls.push_back(record_to_json(call));
    }
    answer["calls"] = std::move(calls);
  } else if (name == "wait_calls") {
    const std::int64_t count = int_field(cmd, "count");
    if (count < 0) throw BadCommand("\"count\" must not be negative");
    ClusterServer& server = server_of(cluster, cmd);
    // The wait gives up after timeout_ms, 10000 by default. It counts finished calls unless
    // "started" is true, in which case started calls count. An empty path is passed on as given.
    const std::chrono::milliseconds timeout(int_field(cmd, "timeout_ms", 10000));
    const std::string path = string_field(cmd, "path", "");
    const bool started = cmd.contains("started") && bool_field(cmd, "started");
    answer["reached"] = started
                            ? server.wait_for_calls(static_cast<std::size_t>(count), timeout, path)
                            : server.wait_for_finished_calls(static_cast<std::size_t>(count), timeout, path);
  } else if (name == "clear_calls") {
    server_of(cluster, cmd).clear_calls();
  } else if (name == "addresses") {
    // Master 0's address is given on its own under "master", and all addresses are listed under
    // "masters".
    answer["master"] = cluster.masters().address(0);
    json::array masters, workers;
    for (const auto& a : cluster.masters().addresses()) masters.push_back(json::string(a));
    for (const auto& a : cluster.worker_addresses()) workers.push_back(json::string(a));
    answer["masters"] = std::move(masters);
    answer["workers"] = std::move(workers);
  } else if (name == "master_role") {
    // One Master's role (Master 0 unless "server" names another); the others keep theirs.
    json::object named;
    // The name defaults to "master". It must parse, name a Master and be running before the role
    // is set.
    named["server"] = string_field(cmd, "server", "master");
    const ServerName master = server_name_of(cluster, named);
    if (!master.master) throw BadCommand("\"" + string_field(named, "server") + "\" is no Master");
    server_of(cluster, named);  // refuses a stopped Master
    cluster.masters().master(master.index).set_primary(bool_field(cmd, "primary"));
  } else if (name == "primary") {
    const std::int64_t master = int_field(cmd, "master");
    // The index is checked against the number of Masters before set_primary is called.
    if (master < 0 || static_cast<std::size_t>(master) >= cluster.masters().size()) {
      throw BadCommand("no Master " + std::to_string(master));
    }
    cluster.masters().set_primary(static_cast<std::size_t>(master));
  } else if (name == "stop" || name == "restart") {
    // stop and restart need only a known name; unlike most commands they do not refuse a stopped
    // server.
    ServerName server = server_name_of(cluster, cmd);
    const bool stop = name == "stop";
    if (server.master) {
      stop ? cluster.masters().stop(server.index) : cluster.masters().restart(server.index);
    } else {
      stop ? cluster.stop_worker(server.index) : cluster.restart_worker(server.index);
    }
  } else if (name == "worker_list") {
    const json::value* list = cmd.if_contains("servers");
    if (list == nullptr) throw BadCommand("missing \"servers\"");
    // Replaces the served Worker list with the named Workers, in the given order.
    cluster.serve_workers(worker_indices(cluster, *list, "servers"));
  } else if (name == "add_worker" || name == "remove_worker") {
    const std::size_t index = worker_index_of(cluster, cmd);
    std::vector<std::size_t> served = cluster.served_workers();
    // Removing the index first keeps it from appearing twice, and adding puts it at the end:
    // served {0, 1, 2} with add of 1 becomes {0, 2, 1}.
    std::erase(served, index);
    if (name == "add_worker") served.push_back(index);
    cluster.serve_workers(std::move(served));
  } else if (name == "fail_worker_list") {
    // The default code is 14 (UNAVAILABLE).
    cluster.ns().fail_worker_list(grpc::Status(code_field(cmd, 14), string_field(cmd, "message", "")),
                                  times_field(cmd));
  } else if (name == "sasl") {
    static const std::map<std::string, SaslMode, std::less<>> kModes = {
        {"accept", SaslMode::Accept},
        {"reject", SaslMode::Reject},
        {"close_early", SaslMode::CloseEarly},
        {"hang", SaslMode::HangBeforeHeaders},
        {"hang_after_challenge", SaslMode::HangAfterChallenge}};
    auto mode = kModes.find(string_field(cmd, "mode"));
    if (mode == kModes.end()) throw BadCommand("unknown SASL mode");
    // "challenges" defaults to 0 and is passed along with the chosen mode.
    cluster.masters().set_sasl_mode(mode->second, static_cast<int>(int_field(cmd, "challenges", 0)));
  } else if (name == "add_directory") {
    cluster.ns().add_directory(string_field(cmd, "path"));
  } else if (name == "add_file") {
    const std::string path = string_field(cmd, "path");
    const std::int64_t length = int_field(cmd, "length");
    if (length < 0) throw BadCommand("\"length\" must not be negative");
    std::vector<std::size_t> holders;
    if (const json::value* list = cmd.if_contains("workers"))
      holders = worker_indices(cluster, *list, "workers");
    // block_size defaults to 64 << 20 bytes.
    auto file = cluster.ns().add_file(path, length, int_field(cmd, "block_size", std::int64_t{64} << 20));
    // place_blocks runs after add_file, so it sees the block records the namespace assigned. The
    // answer lists the new file's block ids.
    place_blocks(cluster, file, holders, int_field(cmd, "seed", 0));
    json::array ids;
    for (std::int64_t id : file.block_ids()) ids.push_back(id);
    answer["block_ids"] = std::move(ids);
  } else if (name == "put_block") {
    // The block's bytes in hex, or `length` bytes of a fixed pattern.
    std::string bytes = cmd.contains("data")
                            ? from_hex(string_field(cmd, "data"))
                            : FakeWorker::pattern(int_field(cmd, "length"), int_field(cmd, "seed", 0));
    // "data" wins when present. Otherwise "length" is required and the pattern uses "seed", which
    // defaults to 0.
    block_worker_of(cluster, cmd).put_block(int_field(cmd, "block_id"), std::move(bytes));
  } else if (name == "block") {
    // A missing block answers data null rather than an error.
    auto bytes = block_worker_of(cluster, cmd).block(int_field(cmd, "block_id"));
    if (bytes) {
      answer["data"] = to_hex(*bytes);
    } else {
      answer["data"] = nullptr;
    }
  } else if (name == "remove_block") {
    answer["removed"] = block_worker_of(cluster, cmd).remove_block(int_field(cmd, "block_id"));
  } else if (name == "write_fault") {
    const std::string kind = string_field(cmd, "kind");
    const grpc::StatusCode code = code_field(cmd, 14);
    const std::string message = string_field(cmd, "message", "");
    FakeWorker& worker = block_worker_of(cluster, cmd);
    // "after" is read only for fail_after. All kinds share the code, which defaults to 14, and the
    // message.
    if (kind == "fail_at_open") {
      worker.script_write(WriteFault::fail_at_open(code, message));
    } else if (kind == "fail_after") {
      worker.script_write(WriteFault::fail_after(int_field(cmd, "after"), code, message));
    } else if (kind == "fail_at_flush") {
      worker.script_write(WriteFault::fail_at_flush(code, message));
    } else if (kind == "fail_at_close") {
      worker.script_write(WriteFault::fail_at_close(code, message));
    } else if (kind == "none") {
      worker.script_write(WriteFault::none());
    } else {
      throw BadCommand("unknown write fault \"" + kind + "\"");
    }
  } else if (name == "blocks") {
    json::object blocks;
    FakeWorker& worker = block_worker_of(cluster, cmd);
    // Only blocks whose bytes can still be read are reported, as id text mapped to byte count.
    for (std::int64_t id : worker.block_ids()) {
      if (auto bytes = worker.block(id))
        blocks[std::to_string(id)] = static_cast<std::int64_t>(bytes->size());
    }
    answer["blocks"] = std::move(blocks);
  } else if (name == "file") {
    answer["file"] = file_to_json(cluster, string_field(cmd, "path"));
  } else if (name == "ufs_file") {
    auto bytes = read_ufs_file(cluster, string_field(cmd, "path"));
    if (bytes) {
      answer["data"] = to_hex(*bytes);
    } else {
      answer["data"] = nullptr;
    }
  } else if (name == "replace_contents") {
    const std::string path = string_field(cmd, "path");
    // The answer shows the file's record as it stands after the replacement.
    cluster.ns().replace_contents(path, string_field(cmd, "from"));
    answer["file"] = file_to_json(cluster, path);
  } else if (name == "forbid_write") {
    cluster.set_forbid_write(worker_index_of(cluster, cmd), bool_field(cmd, "forbid"));
  } else if (name == "worker_auth") {
    static const std::map<std::string, WorkerAuthMode, std::less<>> kModes = {
        {"accept", WorkerAuthMode::kAccept},
        {"refuse", WorkerAuthMode::kRefuse},
        {"hang", WorkerAuthMode::kHang}};
    auto mode = kModes.find(string_field(cmd, "mode"));
    if (mode == kModes.end()) throw BadCommand("unknown Worker authentication mode");
    FakeWorker& worker = block_worker_of(cluster, cmd);
    worker.set_auth_mode(mode->second);
    // "require_channel" is optional and is applied after the authentication mode is set.
    if (const json::value* require = cmd.if_contains("require_channel")) {
      if (!require->is_bool()) throw BadCommand("\"require_channel\" must be true or false");
      worker.require_authenticated_channel(require->as_bool());
    }
  } else if (name == "check_blocks") {
    const json::value* blocks = cmd.if_contains("blocks");
    if (blocks == nullptr) throw BadCommand("missing \"blocks\"");
    std::optional<std::map<std::int64_t, std::int64_t>> report;
    // A null "blocks" passes an empty optional, while an object becomes a map from block id to
    // cached bytes.
    if (!blocks->is_null()) {
      if (!blocks->is_object()) throw BadCommand("\"blocks\" must map block ids to cached bytes, or be null");
      report.emplace();
      for (const auto& [key, bytes] : blocks->as_object()) {
        std::int64_t id = 0;
        // from_chars must consume the whole key: "12" passes, while "12a" and "" are refused.
        auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
        if (key.empty() || ec != std::errc() || end != key.data() + key.size()) {
          throw BadCommand("\"" + std::string(key) + "\" is no block id");
        }
        if (!bytes.is_int64()) throw BadCommand("cached bytes must be integers");
        (*report)[id] = bytes.as_int64();
      }
    }
    block_worker_of(cluster, cmd).set_check_blocks_report(std::move(report));
  } else if (name == "check_blocks_calls") {
    json::array calls;
    // One array of block ids per recorded call, in call order.
    for (const auto& ids : block_worker_of(cluster, cmd).check_blocks_calls()) {
      json::array one;
      for (std::int64_t id : ids) one.push_back(id);
      calls.push_back(std::move(one));
    }
    answer["calls"] = std::move(calls);
  } else if (name == "forget_channel_ids") {
    block_worker_of(cluster, cmd).forget_channel_ids();
  } else if (name == "read_fault") {
    // The next ReadBlock call of the Worker: "end_early" or "fail" after `after` bytes, or
    // "stall_after" them (nothing more until the client cancels).
    const std::string kind = string_field(cmd, "kind");
    // "after" defaults to 0, so a fault applies from the first byte.
    const std::int64_t after = int_field(cmd, "after", 0);
    FakeWorker& worker = block_worker_of(cluster, cmd);
    if (kind == "end_early") {
      worker.script_read(ReadFault::end_early(after));
    } else if (kind == "fail") {
      worker.script_read(ReadFault::fail(after, code_field(cmd, 14), string_field(cmd, "message", "")));
    } else if (kind == "stall_after") {
      worker.script_read(ReadFault::stall_after(after));
    } else {
      throw BadCommand("unknown read fault \"" + kind + "\"");
    }
  } else if (name == "quit") {
    // quit only sets the caller's flag; the answer is still {"ok": true}.
    quit = true;
  } else {
    throw BadCommand("unknown command \"" + name + "\"");
  }
  return answer;
}

}  // namespace

ControlAnswer handle_control_line(TestCluster& cluster, std::string_view line) {
  ControlAnswer result;
  json::object answer;
  try {
    boost::system::error_code ec;
    // A parse failure is turned into a BadCommand whose text starts with "not JSON:".
    json::value parsed = json::parse(line, ec);
    if (ec) throw BadCommand("not JSON: " + ec.message());
    if (!parsed.is_object()) throw BadCommand("a command must be a JSON object");
    answer = run(cluster, parsed.as_object(), result.quit);
  } catch (const std::exception& e) {
    answer = json::object();
    answer["ok"] = false;
    answer["error"] = e.what();
  }
  // The answer is serialised into one line of JSON text.
  result.line = json::serialize(answer);
  return result;
}

}  // namespace zembrix_sdk::testing
