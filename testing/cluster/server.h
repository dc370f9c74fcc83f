#pragma once

// One real gRPC server of the test cluster on a loopback address (127.0.0.1 unless given) with an
// ephemeral port. Every method path
// reaches it (a generic service sees raw message bytes), so tests can observe and script any call
// whatever the service:
//
// - every call is recorded: its path, its request metadata, each request message as raw bytes, and
//   the status it ended with;
// - a handler (a "behaviour": a fake Master or Worker) may be registered per path and answers calls
//   with ordinary blocking code on a thread of its own (`ServerCall`), or, for methods of one
//   request answered at once, on gRPC's threads through a reactor (`UnaryHandler`);
// - scripts per path take precedence over the handler: fail the next N calls with a status, answer
//   with given raw messages and a status (also OK without any message), delay before answering,
//   hang until the client gives up (and then, if asked, run the handler all the same), or run the
//   handler and then lose its answer (the handler's effects happen, the client sees only a given
//   error status). A path without script or handler answers UNIMPLEMENTED.
//
// Thread-safe. Destroying the server cancels the calls still running and waits for their handlers
// to return.

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zembrix_sdk::testing {

using Metadata = std::multimap<std::string, std::string>;

// The server side of one call, handed to a handler. All operations block the handler's thread.
class ServerCall {
 public:
  virtual ~ServerCall() = default;
  virtual const std::string& path() const = 0;
  // The client's request metadata (keys in lower case).
  virtual const Metadata& metadata() const = 0;
  // The next request message; nothing once the client closed its side or the call is gone.
  virtual std::optional<std::string> read() = 0;
  // A request message that has already arrived, without waiting.
  virtual std::optional<std::string> try_read() = 0;
  // Sends one response message; false when the call is gone.
  virtual bool write(const std::string& message) = 0;
  // True once the client cancelled the call or the server is shutting down.
  virtual bool cancelled() const = 0;
  // Waits up to `timeout` for cancellation; true when cancelled.
  virtual bool wait_cancelled(std::chrono::milliseconds timeout) = 0;
};

// Answers one call; the returned status ends it.
using Handler = std::function<grpc::Status(ServerCall&)>;

// What a script does with one call.
struct ScriptedReply {
  // Waited before anything else (cut short when the call is cancelled).
  std::chrono::milliseconds delay{0};
  // When set, run on the call's thread after `delay`, once the request (the first message) is in,
  // before the call goes on: a test blocks in it to hold the call back until it lets it go (a
  // gate), not for a time. The client's cancellation does not cut it short, so a held call that
  // goes on to the handler is applied even when its client has let go meanwhile.
  std::function<void()> gate;
  // Never answer; the call ends only when the client cancels it or its deadline passes. With
  // `respond` false the handler then runs all the same, its answer going nowhere: a server that
  // applies a request whose client has let go of it.
  bool hang = false;
  // When set, the call is answered with these messages and then `status`; when not, it goes on to
  // the path's handler after the delay.
  bool respond = true;
  std::vector<std::string> messages;
  grpc::Status status = grpc::Status::OK;
  // With `respond` false: the handler runs to its end, but every message it writes is dropped
  // (its writes still report success) and the call ends with `status` instead of the handler's
  // own status. Models a server that applied a request and then lost the connection.
  bool lose_answer = false;

  static ScriptedReply fail(grpc::StatusCode code, std::string message = {});
  static ScriptedReply answer(std::vector<std::string> messages, grpc::Status status = grpc::Status::OK);
  static ScriptedReply delay_then_handle(std::chrono::milliseconds delay);
  static ScriptedReply hang_up();
  static ScriptedReply hang_then_handle();
  static ScriptedReply handle_then_fail(grpc::StatusCode code, std::string message = {});
};

// What a call served by a reactor (`ClusterServer::set_reactor`) reports to its server's record of
// it. Thread-safe; the reactor may use it until its OnDone.
class CallRecorder {
 public:
  virtual ~CallRecorder() = default;
  // One request message as it arrived. A large message is kept by reference to the received
  // bytes, not copied, until the records are read.
  virtual void request(const grpc::ByteBuffer& message) = 0;
  // The status the call ends with, just before the reactor finishes it.
  virtual void finished(const grpc::Status& status) = 0;
};

// One call of a unary method as `UnaryHandler` sees it. Valid during the handler's run.
struct UnaryRequest {
  const std::string& path;
  // The client's request metadata (keys in lower case).
  const Metadata& metadata;
  // The request message; null when the client sent none.
  const std::string* message;
};

// Answers one call of a method with a single request (unary or server-streaming) at once, without
// blocking: appends the response messages to `responses` and returns the status that ends the
// call after them.
using UnaryHandler =
    std::function<grpc::Status(const UnaryRequest& call, std::vector<std::string>* responses)>;

// Makes the reactor that serves one call (gRPC owns it), or returns nullptr to leave the call to
// the path's handler.
using ReactorFactory = std::function<grpc::ServerGenericBidiReactor*(grpc::GenericCallbackServerContext*,
                                                                     std::shared_ptr<CallRecorder>)>;

struct RecordedCall {
  std::string path;
  Metadata metadata;
  std::vector<std::string> requests;  // raw message bytes, in arrival order
  bool finished = false;
  grpc::Status status;  // valid once finished
};

// Keeps the port of a server that a test stopped, to start it again there, from every other
// server until then: tests run side by side, and a server of another test binding a free port
// could get it, after which both would listen there (gRPC servers share ports) and a restart
// would split the connections between two clusters. The reservation is a socket bound to the
// address without listening, so connections are refused as from a stopped server. Made while the
// server still listens, so the port is never free in between.
class PortReservation {
 public:
  PortReservation(const std::string& host, int port);
  ~PortReservation();
  PortReservation(const PortReservation&) = delete;
  PortReservation& operator=(const PortReservation&) = delete;

 private:
  int fd_ = -1;
};

class ClusterServer {
 public:
  // Starts listening at once on `host` (an IPv4 literal; Linux routes all of 127/8 to the
  // loopback interface, so 127.0.0.2, 127.0.0.3, ... give servers distinct hosts).
  // `port` 0 lets the system choose; a given port lets a test start a server again where an
  // earlier one listened (a Master restarted on its address).
  explicit ClusterServer(int port = 0, std::string host = "127.0.0.1");
  ~ClusterServer();
  ClusterServer(const ClusterServer&) = delete;
  ClusterServer& operator=(const ClusterServer&) = delete;

  // "<host>:<port>".
  const std::string& address() const { return address_; }
  const std::string& host() const { return host_; }
  int port() const { return port_; }

  // The behaviour for `path` ("/package.Service/Method"); replaces an earlier one, a reactor
  // factory or unary handler included.
  void set_handler(const std::string& path, Handler handler);
  // The behaviour for `path`, a method with a single request: its unscripted calls are answered
  // by reactors on gRPC's own threads (no thread per call), so that a server of many small calls
  // does not bound a benchmark; scripted calls that go on to a handler get `handler` in blocking
  // form. Replaces an earlier behaviour.
  void set_unary_handler(const std::string& path, UnaryHandler handler);
  // Removes the path's behaviour, its reactor factory included.
  void remove_handler(const std::string& path);
  // Serves the calls of `path` that no script takes with reactors made by `factory` instead of
  // the handler: no thread and no copy of each message per call, so that a data path does not
  // bound a benchmark. Scripted calls are played as before, the handler serving those that go on
  // to it; the records are kept alike.
  void set_reactor(const std::string& path, ReactorFactory factory);

  // The next `times` calls of `path` get `reply`, after scripts queued earlier for the path
  // (`times` < 0: every later call).
  void script(const std::string& path, ScriptedReply reply, int times = 1);
  void fail_next(const std::string& path, int times, grpc::StatusCode code, std::string message = {});
  void delay_next(const std::string& path, int times, std::chrono::milliseconds delay);
  void hang_next(const std::string& path, int times);
  // The next `times` calls of `path` run the handler, then fail with `code` (see `lose_answer`).
  void lose_answer_next(const std::string& path, int times, grpc::StatusCode code, std::string message = {});
  void clear_scripts();

  // Records of the calls so far, in the order they started (of one path when given).
  std::vector<RecordedCall> calls(const std::string& path = {}) const;
  // Waits until at least `count` calls (of `path` when given) have finished; false on timeout.
  bool wait_for_finished_calls(std::size_t count, std::chrono::milliseconds timeout,
                               const std::string& path = {}) const;
  // Waits until at least `count` calls (of `path` when given) have started; false on timeout.
  bool wait_for_calls(std::size_t count, std::chrono::milliseconds timeout,
                      const std::string& path = {}) const;
  void clear_calls();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::string host_;
  std::string address_;
  int port_ = 0;
};

}  // namespace zembrix_sdk::testing
