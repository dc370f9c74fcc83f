// The test cluster's servers as a client sees them over real gRPC: recording, scripts, handlers
// and the control lines.

#include "cluster/server.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cluster/control.h"
#include "cluster/test_cluster.h"

namespace zembrix_sdk::testing {
namespace {

using namespace std::chrono_literals;

// The path most server tests call. The generic service accepts any path, so this one only has to
// be well-formed; the cluster tests rely on it being the Worker's ReadBlock path.
const std::string kPath = "/com.vantel.lum.zembrix.grpc.block.BlockWorker/ReadBlock";

// Joins the slices of a received buffer, in order, into one string. If Dump fails, the test
// records a failure and gets an empty string, because no slices were filled.
std::string to_string(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  EXPECT_TRUE(buffer.Dump(&slices).ok());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// Wraps the bytes in a one-slice buffer for a generic Write. The slice takes its own copy of the
// string, so the buffer does not depend on `bytes` living on.
grpc::ByteBuffer to_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// Everything a call returns to the client: each response message in arrival order, then the status
// that ended it.
struct StreamResult {
  std::vector<std::string> responses;
  grpc::Status status;
};

// A blocking streaming call of raw messages over the completion-queue API: sends `requests`,
// closes the request side, reads every response and the status. The default deadline only bounds
// a call that should succeed: a few MiB through a blocking handler under the thread sanitizer on a
// loaded machine take tens of seconds.
StreamResult call(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                  std::vector<std::string> requests,
                  std::vector<std::pair<std::string, std::string>> metadata = {},
                  std::chrono::milliseconds timeout = 120s) {
  // A generic stub sends raw ByteBuffers to any path, so no generated service code is needed, and
  // paths the server has no behaviour for can be called too.
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  // The deadline is absolute. With the 120s default only a stuck call reaches it; tests that want
  // DEADLINE_EXCEEDED pass a short timeout instead.
  context.set_deadline(std::chrono::system_clock::now() + timeout);
  for (auto& [k, v] : metadata) context.AddMetadata(k, v);
  grpc::CompletionQueue cq;
  void* tag = nullptr;
  bool ok = false;
  // Each operation below is followed by exactly one Next, so the event taken is always the one
  // just started and its tag need not be checked. Only `ok` is used, and Next itself returns false
  // only after Shutdown.
  auto next = [&] { EXPECT_TRUE(cq.Next(&tag, &ok)); };
  auto rw = stub.PrepareCall(&context, path, &cq);
  // If the call cannot start (for example, the server refuses the connection), `ok` is false. The
  // writes are then skipped, but Read and Finish still run so the status is collected.
  rw->StartCall(reinterpret_cast<void*>(1));
  next();
  StreamResult result;
  bool alive = ok;
  // Writing stops at the first failed write. A scripted failure can end the call without reading,
  // and every later write would fail as well.
  for (auto& r : requests) {
    if (!alive) break;
    rw->Write(to_buffer(r), reinterpret_cast<void*>(2));
    next();
    alive = ok;
  }
  // The request side is half-closed only on a live stream. This is what lets a handler that loops
  // on read() see the end of the requests.
  if (alive) {
    rw->WritesDone(reinterpret_cast<void*>(3));
    next();
  }
  // Reads until `ok` turns false, which happens at the end of the response stream or when the call
  // breaks. For example, the answer {"m1", "m2", ""} gives three responses and then a failed read.
  for (;;) {
    grpc::ByteBuffer in;
    rw->Read(&in, reinterpret_cast<void*>(4));
    next();
    if (!ok) break;
    // A zero-length message is still kept as a response, so an empty answer stays distinguishable
    // from no answer.
    result.responses.push_back(to_string(in));
  }
  // Called once the reads are drained. It yields the server's status, or a client-side one such as
  // DEADLINE_EXCEEDED or UNAVAILABLE.
  rw->Finish(&result.status, reinterpret_cast<void*>(5));
  next();
  // gRPC requires a completion queue to be shut down and drained until Next returns false before
  // it is destroyed.
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  return result;
}

// The same on a channel of its own, which connects within the call's deadline.
StreamResult call(const std::string& address, const std::string& path, std::vector<std::string> requests,
                  std::vector<std::pair<std::string, std::string>> metadata = {},
                  std::chrono::milliseconds timeout = 120s) {
  // Opens a new channel per call. Its connection setup counts against the call's deadline, so
  // tests that need a short deadline connect a channel of their own first.
  return call(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()), path, std::move(requests),
              std::move(metadata), timeout);
}

TEST(ClusterServerTest, RecordsPathMetadataAndRawRequests) {
  ClusterServer server;
  // Reads the whole request stream before answering, so every request is recorded.
  server.set_handler(kPath, [](ServerCall& call) {
    // Drains the requests until the client half-closes. Only after that are all of them recorded,
    // before the status goes out.
    while (call.read()) {
    }
    return grpc::Status::OK;
  });
  // The second message contains an embedded NUL, which checks that requests are recorded as raw
  // bytes at their full length.
  auto result = call(server.address(), kPath, {"a", std::string("\0b", 2)}, {{"channel-id", "abc"}});
  EXPECT_TRUE(result.status.ok()) << result.status.error_message();
  // The client can see its status before the server has marked the record finished, so the test
  // waits on the server's side.
  ASSERT_TRUE(server.wait_for_finished_calls(1, 10s));
  auto calls = server.calls(kPath);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, kPath);
  // The key is looked up in lower case, the form in which request metadata is recorded.
  EXPECT_EQ(calls[0].metadata.find("channel-id")->second, "abc");
  EXPECT_EQ(calls[0].requests, (std::vector<std::string>{"a", std::string("\0b", 2)}));
  EXPECT_TRUE(calls[0].finished);
  // Records are filtered by path, and a path never called has none.
  EXPECT_TRUE(server.calls("/other").empty());
}

TEST(ClusterServerTest, ScriptsGoFirstThenTheHandler) {
  ClusterServer server;
  server.set_handler(kPath, [](ServerCall& call) {
    auto request = call.read();
    call.write("echo:" + request.value_or("<none>"));
    return grpc::Status::OK;
  });
  // Two failures are queued ahead of the handler. Each call takes one, and the third call falls
  // through to the handler.
  server.fail_next(kPath, 2, grpc::StatusCode::UNAVAILABLE, "down");
  for (int i = 0; i < 2; ++i) {
    auto failed = call(server.address(), kPath, {"x"});
    EXPECT_EQ(failed.status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(failed.status.error_message(), "down");
    // A scripted failure with no messages sends nothing before its status.
    EXPECT_TRUE(failed.responses.empty());
  }
  // With the scripts used up, the handler answers and echoes the request.
  auto served = call(server.address(), kPath, {"x"});
  EXPECT_TRUE(served.status.ok());
  EXPECT_EQ(served.responses, std::vector<std::string>{"echo:x"});
}

TEST(ClusterServerTest, StreamOfMessagesThenAnErrorStatus) {
  ClusterServer server;
  // The empty third message checks that a zero-length message is sent rather than dropped. The
  // non-OK status follows after all three messages.
  server.script(kPath,
                ScriptedReply::answer({"m1", "m2", ""}, grpc::Status(grpc::StatusCode::DATA_LOSS, "lost")));
  auto result = call(server.address(), kPath, {"req"});
  EXPECT_EQ(result.responses, (std::vector<std::string>{"m1", "m2", ""}));
  EXPECT_EQ(result.status.error_code(), grpc::StatusCode::DATA_LOSS);
  EXPECT_EQ(result.status.error_message(), "lost");
}

TEST(ClusterServerTest, OkWithoutAnyMessage) {
  ClusterServer server;
  // An empty answer with OK: the call succeeds with no responses, which differs from the
  // UNIMPLEMENTED of a path with no behaviour.
  server.script(kPath, ScriptedReply::answer({}));
  auto result = call(server.address(), kPath, {"req"});
  EXPECT_TRUE(result.status.ok());
  EXPECT_TRUE(result.responses.empty());
}

TEST(ClusterServerTest, UnscriptedPathIsUnimplemented) {
  ClusterServer server;
  // With neither a script nor a handler, the path answers UNIMPLEMENTED.
  EXPECT_EQ(call(server.address(), kPath, {"req"}).status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

TEST(ClusterServerTest, HangLastsUntilTheClientGivesUp) {
  ClusterServer server;
  server.hang_next(kPath, 1);
  // Connected first, so the short deadline is the call's alone: one that passed while the channel
  // was still connecting would end the call before the server ever saw it.
  auto channel = grpc::CreateChannel(server.address(), grpc::InsecureChannelCredentials());
  // Waits up to 60s for the connection, so that the 300ms deadline below covers only the hanging
  // call itself.
  ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 60s));
  // The 300ms deadline passes while the server hangs, and the client sees DEADLINE_EXCEEDED.
  auto result = call(channel, kPath, {"req"}, {}, 300ms);
  EXPECT_EQ(result.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  ASSERT_TRUE(server.wait_for_finished_calls(1, 10s));
  // On the server side, a call ended by the client's deadline is recorded as CANCELLED, not as
  // DEADLINE_EXCEEDED.
  EXPECT_EQ(server.calls()[0].status.error_code(), grpc::StatusCode::CANCELLED);
}

TEST(ClusterServerTest, DelayThenTheHandlerAnswers) {
  ClusterServer server;
  // The handler returns a distinctive message, so the test can tell that the handler answered
  // after the delay and not the script.
  server.set_handler(kPath,
                     [](ServerCall& call) { return grpc::Status(grpc::StatusCode::ABORTED, "handled"); });
  server.delay_next(kPath, 1, 200ms);
  auto start = std::chrono::steady_clock::now();
  auto result = call(server.address(), kPath, {"req"});
  // Only a lower bound is checked. A loaded machine can add any amount of time on top of the
  // scripted delay.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(result.status.error_message(), "handled");
}

TEST(ClusterServerTest, LostAnswerRunsTheHandlerButTheClientSeesOnlyTheScriptedFailure) {
  ClusterServer server;
  std::atomic<int> handled{0};
  std::atomic<bool> write_reported_ok{false};
  server.set_handler(kPath, [&](ServerCall& call) {
    auto request = call.read();
    ++handled;
    // Keeps what the write returned. Under a lost answer the message is dropped, yet the write
    // still reports success.
    write_reported_ok = call.write("echo:" + request.value_or("<none>"));
    return grpc::Status::OK;
  });
  // One lost answer: the handler runs to its end, and the client gets UNAVAILABLE with this
  // message instead of the handler's echo and OK.
  server.lose_answer_next(kPath, 1, grpc::StatusCode::UNAVAILABLE, "connection lost");
  auto lost = call(server.address(), kPath, {"x"});
  EXPECT_EQ(lost.status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(lost.status.error_message(), "connection lost");
  EXPECT_TRUE(lost.responses.empty()) << "the handler's answer must not reach the client";
  // Waiting until the server marks the call finished guarantees the handler has returned, so its
  // counters are final before they are checked.
  ASSERT_TRUE(server.wait_for_finished_calls(1, 10s));
  EXPECT_EQ(handled, 1);
  EXPECT_TRUE(write_reported_ok) << "the handler cannot tell its answer was lost";
  // The record holds the scripted status that the client saw, not the handler's own OK.
  EXPECT_EQ(server.calls()[0].status.error_code(), grpc::StatusCode::UNAVAILABLE);

  // The script applied once only, so the next call is echoed normally and the handler has run
  // twice.
  auto served = call(server.address(), kPath, {"y"});
  EXPECT_TRUE(served.status.ok());
  EXPECT_EQ(served.responses, std::vector<std::string>{"echo:y"});
  EXPECT_EQ(handled, 2);
}

// A unary handler answers unscripted calls from gRPC's threads and scripted ones that go on to
// a handler in blocking form, alike: the same messages and status, the same records. A handler
// set later replaces it.
TEST(ClusterServerTest, UnaryHandlersServeReactorsAndScriptedCallsAlike) {
  ClusterServer server;
  std::atomic<int> handled{0};
  // Counts its runs, refuses a call without a message, and otherwise writes two messages and then
  // a non-OK status. That way the messages and the status are both compared however the call was
  // served.
  server.set_unary_handler(kPath, [&](const UnaryRequest& call, std::vector<std::string>* responses) {
    ++handled;
    // `message` is null when the client half-closed without sending anything.
    if (!call.message) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request");
    auto id = call.metadata.find("channel-id");
    responses->push_back(call.path + ":" + *call.message);
    responses->push_back(id == call.metadata.end() ? "-" : id->second);
    return grpc::Status(grpc::StatusCode::ABORTED, "after two");
  });
  // The expected responses: "<path>:x", then the channel-id value "abc".
  const std::vector<std::string> answer = {kPath + ":x", "abc"};
  // A 1ms delay script takes only the first call, which goes on to the unary handler in blocking
  // form. The second call is unscripted and is served by a reactor, matching the loop's order of
  // "scripted" then "reactor".
  server.delay_next(kPath, 1, 1ms);
  for (const char* how : {"scripted", "reactor"}) {
    SCOPED_TRACE(how);
    auto result = call(server.address(), kPath, {"x"}, {{"channel-id", "abc"}});
    EXPECT_EQ(result.responses, answer);
    EXPECT_EQ(result.status.error_code(), grpc::StatusCode::ABORTED);
    EXPECT_EQ(result.status.error_message(), "after two");
  }
  // No request messages at all, so the handler sees a null message and answers INVALID_ARGUMENT.
  auto empty = call(server.address(), kPath, {});
  EXPECT_EQ(empty.status.error_message(), "no request");
  EXPECT_TRUE(empty.responses.empty());
  // The lost answer goes through the blocking form of the unary handler. Its two messages are
  // dropped and the scripted status replaces ABORTED.
  server.lose_answer_next(kPath, 1, grpc::StatusCode::UNAVAILABLE, "lost");
  auto lost = call(server.address(), kPath, {"y"});
  EXPECT_EQ(lost.status.error_message(), "lost");
  EXPECT_TRUE(lost.responses.empty());
  // Four runs in total: scripted, reactor, the empty call, and the lost answer.
  EXPECT_EQ(handled, 4);

  ASSERT_TRUE(server.wait_for_finished_calls(4, 10s));
  auto calls = server.calls(kPath);
  ASSERT_EQ(calls.size(), 4u);
  // The first two records are identical whichever way the call was served: same request, same
  // metadata, same status.
  for (std::size_t i : {0u, 1u}) {
    EXPECT_EQ(calls[i].requests, std::vector<std::string>{"x"});
    EXPECT_EQ(calls[i].metadata.find("channel-id")->second, "abc");
    EXPECT_EQ(calls[i].status.error_code(), grpc::StatusCode::ABORTED);
  }
  // A call that sent no message has no requests in its record.
  EXPECT_TRUE(calls[2].requests.empty());
  EXPECT_EQ(calls[3].status.error_code(), grpc::StatusCode::UNAVAILABLE);

  // set_handler replaces the unary handler, and the unchanged count below shows the old one no
  // longer runs.
  server.set_handler(kPath,
                     [](ServerCall&) { return grpc::Status(grpc::StatusCode::NOT_FOUND, "replaced"); });
  EXPECT_EQ(call(server.address(), kPath, {"z"}).status.error_message(), "replaced");
  EXPECT_EQ(handled, 4);
}

// Records share the path and metadata of earlier calls where they are the same: each call must
// still find its own in its record and in its handler, whatever came just before it.
TEST(ClusterServerTest, EveryCallKeepsItsOwnPathAndMetadata) {
  ClusterServer server;
  const std::string other = "/test.Service/Other";
  // Echoes the call's own path and channel-id ("-" when there is none), so any path or metadata
  // carried over from another call would show in the answer.
  auto echo_id = [](const UnaryRequest& call, std::vector<std::string>* responses) {
    auto id = call.metadata.find("channel-id");
    responses->push_back(call.path + " " + (id == call.metadata.end() ? "-" : id->second));
    return grpc::Status::OK;
  };
  server.set_unary_handler(kPath, echo_id);
  server.set_unary_handler(other, echo_id);
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string path;
    Headers metadata;
  };
  // Consecutive cases change only one thing at a time: the value, the path, the presence of the
  // header, or an extra header. A record or handler that reused the previous call's path or
  // metadata would therefore show a mismatch.
  const std::vector<Case> cases = {
      {kPath, {{"channel-id", "a"}}},
      {kPath, {{"channel-id", "b"}}},  // same keys and sizes, another value
      {other, {{"channel-id", "b"}}},
      {kPath, {}},
      {kPath, {{"channel-id", "b"}, {"x-extra", "1"}}},
      {other, {{"channel-id", "b"}}},
  };
  for (const auto& c : cases) {
    // The expected id is the first header's value, which is always channel-id in these cases, or
    // "-" when there are no headers.
    auto id = c.metadata.empty() ? std::string("-") : c.metadata[0].second;
    EXPECT_EQ(call(server.address(), c.path, {"q"}, c.metadata).responses,
              std::vector<std::string>{c.path + " " + id});
  }
  ASSERT_TRUE(server.wait_for_finished_calls(cases.size(), 10s));
  auto calls = server.calls();
  ASSERT_EQ(calls.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].path, cases[i].path);
    // Compares every value under each key. A key the call did not send must give no values, which
    // catches x-extra showing up in a record of a call that never sent it.
    for (const char* key : {"channel-id", "x-extra"}) {
      std::vector<std::string> want, got;
      for (const auto& [k, v] : cases[i].metadata) {
        if (k == key) want.push_back(v);
      }
      // equal_range collects all values of the key from the multimap, in the order they were
      // inserted.
      auto [from, to] = calls[i].metadata.equal_range(key);
      for (auto it = from; it != to; ++it) got.push_back(it->second);
      EXPECT_EQ(got, want) << key;
    }
  }
}

// A unary handler gives way to whatever is set for its path later, as any behaviour does.
TEST(ClusterServerTest, AReactorOrARemovalReplacesAUnaryHandler) {
  ClusterServer server;
  std::atomic<int> unary{0}, factory{0};
  server.set_unary_handler(kPath, [&](const UnaryRequest&, std::vector<std::string>* responses) {
    ++unary;
    responses->push_back("unary");
    return grpc::Status::OK;
  });
  // The first call, unscripted, is answered by the unary handler through a reactor.
  EXPECT_EQ(call(server.address(), kPath, {"q"}).responses, std::vector<std::string>{"unary"});
  // The factory declines, so the call goes on to the path's handler: the unary one in blocking
  // form, which still answers.
  server.set_reactor(kPath,
                     [&](grpc::GenericCallbackServerContext*,
                         std::shared_ptr<CallRecorder>) -> grpc::ServerGenericBidiReactor* {
                       ++factory;
                       // Returning nullptr declines the call. The server then passes it to the
                       // path's handler, which here is still the unary one in blocking form.
                       return nullptr;
                     });
  EXPECT_EQ(call(server.address(), kPath, {"q"}).responses, std::vector<std::string>{"unary"});
  // The factory was asked exactly once, for the single call made after it was set.
  EXPECT_EQ(factory, 1);
  EXPECT_EQ(unary, 2);

  // A new unary handler is set only to check that remove_handler below discards it as well.
  server.set_unary_handler(kPath, [&](const UnaryRequest&, std::vector<std::string>*) {
    ++unary;
    return grpc::Status::OK;
  });
  // Removal drops the handler and the reactor factory. The call is UNIMPLEMENTED, and neither the
  // unary count nor the factory count moves.
  server.remove_handler(kPath);
  EXPECT_EQ(call(server.address(), kPath, {"q"}).status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(unary, 2);
  EXPECT_EQ(factory, 1);
}

TEST(ClusterServerTest, DestroyingTheServerEndsHangingCalls) {
  // Held in a unique_ptr so the test can destroy the server while a call is still running.
  auto server = std::make_unique<ClusterServer>();
  server->hang_next(kPath, 1);
  // The call blocks until the server ends it, so it runs on its own thread. The address is copied
  // into the lambda so nothing touches the server after reset.
  auto pending = std::async(std::launch::async, [address = server->address()] {
    return call(address, kPath, {"req"}, {}, 30s).status;
  });
  // Waits until the server has taken the call, so destruction meets a live hang rather than a call
  // still connecting.
  ASSERT_TRUE(server->wait_for_calls(1, 10s));
  server.reset();
  auto status = pending.get();
  EXPECT_FALSE(status.ok());
  // The call ended because the server was destroyed, not because its 30s deadline ran out.
  EXPECT_NE(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
}

// A hang that goes on to the handler applies the request once its client has let go of it: the
// handler runs only after the cancel and reads the request the client sent before it.
TEST(ClusterServerTest, HangThenHandleAppliesTheRequestAfterTheClientLetGo) {
  ClusterServer server;
  std::mutex mu;
  std::vector<std::string> applied;
  // The handler runs on a server thread while the test thread reads `applied`, so both sides take
  // the mutex.
  server.set_handler(kPath, [&](ServerCall& call) {
    auto request = call.read();
    std::lock_guard lock(mu);
    applied.push_back(request.value_or("<none>"));
    return grpc::Status::OK;
  });
  // Returns a copy taken under the lock, so comparisons never race with the handler.
  auto applied_now = [&] {
    std::lock_guard lock(mu);
    return applied;
  };
  server.script(kPath, ScriptedReply::hang_then_handle());

  auto channel = grpc::CreateChannel(server.address(), grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  grpc::CompletionQueue cq;
  grpc::ByteBuffer response;
  grpc::Status status;
  // The call is driven by hand rather than through call(), so the test can cancel it at the moment
  // of its choosing, once the request is in.
  auto rpc = stub.PrepareUnaryCall(&context, kPath, to_buffer("req"), &cq);
  rpc->StartCall();
  // Finish is the only operation queued, so the next event on `cq` is its completion.
  rpc->Finish(&response, &status, nullptr);
  // Cancelled once the request is in, as by a client that lets go of a request it has sent.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  // Polls the records until the first request has arrived. Cancelling before that point would
  // leave the handler nothing to read.
  for (auto calls = server.calls(kPath); calls.empty() || calls[0].requests.empty();
       calls = server.calls(kPath)) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the request never arrived";
    std::this_thread::sleep_for(1ms);
  }
  // While the call hangs, the handler has not run yet.
  EXPECT_TRUE(applied_now().empty()) << "applied before the client let go";
  context.TryCancel();
  void* tag = nullptr;
  bool ok = false;
  // Returns the completion of Finish, which fills in `status`.
  ASSERT_TRUE(cq.Next(&tag, &ok));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED);
  // The record is finished only after the handler has returned, so `applied` is final afterwards.
  ASSERT_TRUE(server.wait_for_finished_calls(1, 60s, kPath));
  // The handler read the request that was sent before the cancel.
  EXPECT_EQ(applied_now(), std::vector<std::string>{"req"});
  // Shuts the queue down and drains it before it is destroyed.
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
}

TEST(ControlTest, ScriptsAndRecordsThroughControlLines) {
  // Two Workers, addressed in control lines as "worker0" and "worker1".
  TestCluster cluster({.workers = 2});
  // Messages in a control line are written as hex. Code 5 is NOT_FOUND, and times -1 makes the
  // script answer every later call.
  auto answer = handle_control_line(
      cluster, R"({"cmd": "respond", "server": "worker1", "path": ")" + kPath +
                   R"(", "messages": ["0a00", ""], "code": 5, "message": "gone", "times": -1})");
  EXPECT_EQ(answer.line, R"({"ok":true})");
  // Two calls show that a times -1 script is not used up.
  for (int i = 0; i < 2; ++i) {
    auto result =
        call(cluster.worker(1).address(), kPath, {std::string("\x08\x01", 2)}, {{"channel-id", "c"}});
    // "0a00" arrives as two bytes, and "" arrives as an empty message.
    EXPECT_EQ(result.responses, (std::vector<std::string>{std::string("\x0a\x00", 2), ""}));
    EXPECT_EQ(result.status.error_code(), grpc::StatusCode::NOT_FOUND);
  }
  ASSERT_TRUE(cluster.worker(1).wait_for_finished_calls(2, 10s));
  auto calls = handle_control_line(cluster, R"({"cmd": "calls", "server": "worker1"})");
  // The "calls" answer lists each record's requests in hex, metadata as key-to-list pairs, and the
  // status code with its message.
  EXPECT_NE(calls.line.find(R"("requests":["0801"])"), std::string::npos) << calls.line;
  EXPECT_NE(calls.line.find(R"("channel-id":["c"])"), std::string::npos) << calls.line;
  EXPECT_NE(calls.line.find(R"("code":5,"message":"gone")"), std::string::npos) << calls.line;
  // The script was set on worker1 alone, so worker0 has no records.
  EXPECT_TRUE(cluster.worker(0).calls().empty());
  EXPECT_TRUE(handle_control_line(cluster, R"({"cmd": "quit"})").quit);
}

// Runs one control line and returns its answer; fails the test when the command was refused.
std::string control(TestCluster& cluster, const std::string& line) {
  // Marks the test failed if the answer lacks "ok":true, but still returns the answer for further
  // checks.
  auto answer = handle_control_line(cluster, line).line;
  EXPECT_NE(answer.find(R"("ok":true)"), std::string::npos) << line << " -> " << answer;
  return answer;
}

// The error text of a refused control line.
std::string refusal(TestCluster& cluster, const std::string& line) {
  auto answer = handle_control_line(cluster, line).line;
  // Looks for the error field. An answer without one is returned prefixed with "accepted: " so a
  // mismatch shows the full answer.
  auto at = answer.find(R"("error":")");
  if (at == std::string::npos) return "accepted: " + answer;
  // The offset 9 skips the nine characters of "error":" and the text runs up to the last quote.
  // For example, {"ok":false,"error":"no Master 3"} yields "no Master 3". Escaped quotes stay
  // escaped, which is why the expected texts contain \".
  return answer.substr(at + 9, answer.rfind('"') - at - 9);
}

grpc::StatusCode probe(const std::string& master) {
  // Sends GetServiceVersion with one empty message. These tests take OK as the sign of a primary.
  return call(master, kGetServiceVersionPath, {""}).status.error_code();
}

TEST(ControlTest, WaitsForCallsThatStartedOrFinished) {
  TestCluster cluster({.workers = 1});
  // Every later call of the path on worker0 hangs.
  control(cluster, R"({"cmd": "hang", "server": "worker0", "path": ")" + kPath + R"("})");
  auto held = std::async(std::launch::async, [address = cluster.worker(0).address()] {
    return call(address, kPath, {"x"}, {}, 30s);
  });
  // The shared start of the wait line. Each use closes the path's string and adds its own options.
  const std::string wait = R"({"cmd": "wait_calls", "server": "worker0", "count": 1, "path": ")" + kPath;
  // With started true, calls that have started are counted, and the held call has started.
  EXPECT_EQ(control(cluster, wait + R"(", "started": true})"), R"({"ok":true,"reached":true})");
  // Without started, finished calls are counted. The held call never finishes, so after 20ms the
  // answer is reached:false, and it is still ok:true.
  EXPECT_EQ(control(cluster, wait + R"(", "timeout_ms": 20})"), R"({"ok":true,"reached":false})");
  // Stopping the server ends the held call.
  control(cluster, R"({"cmd": "stop", "server": "worker0"})");
  // Stopping the Worker ends the held call with an error well before its 30s deadline.
  EXPECT_FALSE(held.get().status.ok());
}

TEST(ControlTest, PrimarySwitchesAmongThreeMastersOverOneNamespace) {
  TestCluster cluster({.masters = 3});
  ASSERT_EQ(cluster.masters().size(), 3u);
  // A copy of the addresses, still usable after a Master is stopped.
  const auto masters = cluster.masters().addresses();
  // The JSON lists the Masters in index order.
  EXPECT_NE(cluster.addresses_json().find(R"("masters": [")" + masters[0] + R"(", ")" + masters[1]),
            std::string::npos)
      << cluster.addresses_json();
  // Probes every Master, in index order.
  auto primaries = [&] {
    std::vector<bool> out;
    for (const auto& m : masters) out.push_back(probe(m) == grpc::StatusCode::OK);
    return out;
  };
  // Master 0 starts as the only primary.
  EXPECT_EQ(primaries(), (std::vector<bool>{true, false, false}));

  // The directory is created before the switch, to show that the Masters share one namespace.
  control(cluster, R"({"cmd": "add_directory", "path": "/d"})");
  control(cluster, R"({"cmd": "primary", "master": 2})");
  EXPECT_EQ(primaries(), (std::vector<bool>{false, false, true}));
  file_pb::GetStatusPRequest request;
  request.set_path("/d");
  // A standby refuses GetStatus with UNAVAILABLE.
  auto standby = call(masters[0], master_path("GetStatus"), {request.SerializeAsString()});
  EXPECT_EQ(standby.status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_TRUE(call(masters[2], master_path("GetStatus"), {request.SerializeAsString()}).status.ok())
      << "the new primary serves the namespace the old one had";

  // master_role sets one Master's role and leaves the others unchanged, so two primaries can
  // coexist.
  control(cluster, R"({"cmd": "master_role", "server": "master1", "primary": true})");
  EXPECT_EQ(primaries(), (std::vector<bool>{false, true, true}));
  control(cluster, R"({"cmd": "master_role", "primary": true})");  // Master 0 by default
  EXPECT_EQ(primaries(), (std::vector<bool>{true, true, true}));

  // A stopped Master refuses connections and comes back on its address with the group's role.
  control(cluster, R"({"cmd": "primary", "master": 1})");
  // Master 1 is made the group's primary and then stopped.
  control(cluster, R"({"cmd": "stop", "server": "master1"})");
  // A stopped Master refuses connections, which the client sees as UNAVAILABLE.
  EXPECT_EQ(probe(masters[1]), grpc::StatusCode::UNAVAILABLE);
  // Accessing a stopped Master through the cluster throws.
  EXPECT_THROW(cluster.masters().master(1), std::logic_error);
  EXPECT_EQ(refusal(cluster, R"({"cmd": "master_role", "server": "master1", "primary": true})"),
            R"(server \"master1\" is stopped)");
  EXPECT_EQ(refusal(cluster, R"({"cmd": "clear_calls", "server": "master1"})"),
            R"(server \"master1\" is stopped)");
  // Master 1 comes back on its own address as the group's primary, and the others go back to
  // standby.
  control(cluster, R"({"cmd": "restart", "server": "master1"})");
  EXPECT_EQ(primaries(), (std::vector<bool>{false, true, false}));

  // Masters are numbered 0 to 2, so 3 is refused.
  EXPECT_EQ(refusal(cluster, R"({"cmd": "primary", "master": 3})"), "no Master 3");
  EXPECT_EQ(refusal(cluster, R"({"cmd": "master_role", "server": "worker0", "primary": true})"),
            R"(\"worker0\" is no Master)");
  EXPECT_EQ(refusal(cluster, R"({"cmd": "stop", "server": "master3"})"), R"(unknown server \"master3\")");
}

// The worker list a Master serves, as (id, "host:port").
std::vector<std::pair<std::int64_t, std::string>> worker_list(const std::string& master,
                                                              grpc::Status* status) {
  // GetWorkerInfoList takes one empty request message.
  auto result = call(master, kGetWorkerInfoListPath, {""});
  *status = result.status;
  std::vector<std::pair<std::int64_t, std::string>> out;
  block_pb::GetWorkerInfoListPResponse response;
  // Anything other than exactly one parsable response gives an empty list; `status` then tells
  // why.
  if (result.responses.size() != 1 || !response.ParseFromString(result.responses[0])) return out;
  for (const auto& w : response.worker_infos()) {
    // Builds "host:port" from the registered address, in the same form as worker_addresses.
    out.emplace_back(w.id(), w.address().host() + ":" + std::to_string(w.address().rpc_port()));
  }
  return out;
}

TEST(ControlTest, WorkerListChangesAndFailsForEveryMaster) {
  TestCluster cluster({.workers = 3, .masters = 2, .distinct_worker_hosts = true});
  const auto workers = cluster.worker_addresses();
  // With distinct hosts, Worker i listens on 127.0.0.(i+2); for example, Worker 2 is on 127.0.0.4.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(workers[i],
              "127.0.0." + std::to_string(i + 2) + ":" + std::to_string(cluster.worker(i).port()));
    EXPECT_EQ(cluster.worker(i).address(), workers[i]) << "registered where it listens";
  }
  const std::string master = cluster.master().address();
  grpc::Status status;
  using List = std::vector<std::pair<std::int64_t, std::string>>;
  // Worker ids start at 1, in Worker order.
  EXPECT_EQ(worker_list(master, &status), (List{{1, workers[0]}, {2, workers[1]}, {3, workers[2]}}));

  struct Case {
    const char* line;
    List expected;
  };
  // Each case builds on the list left by the one before. worker_list sets the list in the order
  // given; removing twice leaves it as it was; add_worker appends at the end, so worker0 added
  // after worker1 comes last; an empty list is allowed.
  for (const auto& c : std::vector<Case>{
           {R"({"cmd": "worker_list", "servers": ["worker2", "worker0"]})",
            {{3, workers[2]}, {1, workers[0]}}},
           {R"({"cmd": "remove_worker", "server": "worker2"})", {{1, workers[0]}}},
           {R"({"cmd": "remove_worker", "server": "worker2"})", {{1, workers[0]}}},
           {R"({"cmd": "add_worker", "server": "worker1"})", {{1, workers[0]}, {2, workers[1]}}},
           {R"({"cmd": "add_worker", "server": "worker0"})", {{2, workers[1]}, {1, workers[0]}}},
           {R"({"cmd": "worker_list", "servers": []})", {}},
       }) {
    control(cluster, c.line);
    EXPECT_EQ(worker_list(master, &status), c.expected) << c.line;
    EXPECT_TRUE(status.ok()) << c.line;
  }

  control(cluster, R"({"cmd": "worker_list", "servers": ["worker1"]})");
  // The next two calls fail with code 14, which the checks below read as UNAVAILABLE.
  control(cluster, R"({"cmd": "fail_worker_list", "code": 14, "message": "list down", "times": 2})");
  control(cluster, R"({"cmd": "primary", "master": 1})");
  const std::string second = cluster.masters().address(1);
  // A standby answers as a standby without using up a failure meant for the primary.
  worker_list(master, &status);
  EXPECT_EQ(status.error_message(), "this master is in standby mode");
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(worker_list(second, &status).empty());
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), "list down");
  }
  // With the two failures used up, the new primary serves the list set before them.
  EXPECT_EQ(worker_list(second, &status), (List{{2, workers[1]}}));
  // The message is omitted and the code is 2 (UNKNOWN) for every later call. Only the second of
  // the two calls is checked.
  control(cluster, R"({"cmd": "fail_worker_list", "code": 2, "times": -1})");
  worker_list(second, &status);
  worker_list(second, &status);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  // times 0 clears the failures, and the list is served again.
  control(cluster, R"({"cmd": "fail_worker_list", "times": 0})");
  EXPECT_EQ(worker_list(second, &status).size(), 1u);

  // Only Workers may appear in a list, and "servers" must be an array.
  EXPECT_EQ(refusal(cluster, R"({"cmd": "worker_list", "servers": ["master"]})"),
            R"(\"master\" is no Worker)");
  EXPECT_EQ(refusal(cluster, R"({"cmd": "worker_list", "servers": "worker0"})"),
            R"(\"servers\" must be a list)");
  EXPECT_EQ(refusal(cluster, R"({"cmd": "add_worker", "server": "worker3"})"),
            R"(unknown server \"worker3\")");
}

// The (block id, cached bytes) pairs a Worker answers CheckBlocks with.
std::map<std::int64_t, std::int64_t> check_blocks(const std::string& worker, std::vector<std::int64_t> ids) {
  // The request carries every id to check.
  block_pb::CheckBlocksRequest request;
  for (auto id : ids) request.add_block_ids(id);
  auto result = call(worker, "/com.vantel.lum.zembrix.grpc.block.BlockWorker/CheckBlocks",
                     {request.SerializeAsString()});
  // A failed call shows its message in the test output.
  EXPECT_TRUE(result.status.ok()) << result.status.error_message();
  block_pb::CheckBlocksResponse response;
  if (result.responses.size() != 1 || !response.ParseFromString(result.responses[0])) return {};
  // Copies the response's map of block id to cached bytes. A missing or unparsable response gives
  // an empty map.
  return {response.block_cached_bytes().begin(), response.block_cached_bytes().end()};
}

TEST(ControlTest, CheckBlocksAnswersFromTheStoreOrFromAReport) {
  TestCluster cluster({.workers = 2, .distinct_worker_hosts = true});
  const auto workers = cluster.worker_addresses();
  using Answer = std::map<std::int64_t, std::int64_t>;
  // Stores a 10-byte block 7 on worker0 alone.
  control(cluster, R"({"cmd": "put_block", "server": "worker0", "block_id": 7, "length": 10})");
  // Only ids the Worker holds are answered, so 8 is absent.
  EXPECT_EQ(check_blocks(workers[0], {7, 8}), (Answer{{7, 10}}));
  EXPECT_EQ(check_blocks(workers[1], {7, 8}), Answer{});

  // A report replaces the store's answer. It is returned as it stands, whatever ids are asked,
  // including a negative id and a zero byte count.
  control(cluster, R"({"cmd": "check_blocks", "server": "worker1", "blocks": {"8": 5, "9": 0, "-1": 3}})");
  // Only 7 was asked, yet the whole report comes back.
  EXPECT_EQ(check_blocks(workers[1], {7}), (Answer{{-1, 3}, {8, 5}, {9, 0}})) << "the report as it stands";
  EXPECT_EQ(check_blocks(workers[0], {7}), (Answer{{7, 10}})) << "reports are per Worker";
  control(cluster, R"({"cmd": "check_blocks", "server": "worker1", "blocks": {}})");
  EXPECT_EQ(check_blocks(workers[1], {7, 8}), Answer{});
  control(cluster, R"({"cmd": "put_block", "server": "worker1", "block_id": 8, "length": 3})");
  // null removes the report, and the Worker answers from its store again, where block 8 now holds
  // 3 bytes.
  control(cluster, R"({"cmd": "check_blocks", "server": "worker1", "blocks": null})");
  EXPECT_EQ(check_blocks(workers[1], {7, 8}), (Answer{{8, 3}}));

  // Lists the ids asked by each CheckBlocks call that reached worker1, in order: the check before
  // the report, the one while the report stood, the one with the empty report, and the one after
  // null.
  EXPECT_EQ(control(cluster, R"({"cmd": "check_blocks_calls", "server": "worker1"})"),
            R"({"ok":true,"calls":[[7,8],[7],[7,8],[7,8]]})");
  // Report keys must be integer ids, and values must be integers.
  EXPECT_EQ(refusal(cluster, R"({"cmd": "check_blocks", "server": "worker0", "blocks": {"x7": 1}})"),
            R"(\"x7\" is no block id)");
  EXPECT_EQ(refusal(cluster, R"({"cmd": "check_blocks", "server": "worker0", "blocks": {"7": "1"}})"),
            "cached bytes must be integers");
  EXPECT_EQ(refusal(cluster, R"({"cmd": "check_blocks", "server": "worker0"})"), R"(missing \"blocks\")");
}

TEST(ControlTest, AStoppedWorkerRefusesConnectionsAndComesBackWithItsBlocks) {
  TestCluster cluster({.workers = 2, .distinct_worker_hosts = true});
  const auto workers = cluster.worker_addresses();
  control(cluster, R"({"cmd": "put_block", "server": "worker1", "block_id": 4, "length": 2})");
  // worker1 holds block 4 when it is stopped.
  control(cluster, R"({"cmd": "stop", "server": "worker1"})");
  EXPECT_FALSE(cluster.worker_running(1));
  // Accessing a stopped Worker's server throws.
  EXPECT_THROW(cluster.worker(1), std::logic_error);
  // A stopped Worker refuses connections, so the client sees UNAVAILABLE; the message is shown on
  // failure.
  auto refused = call(workers[1], kPath, {""});
  EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::UNAVAILABLE) << refused.status.error_message();
  // worker0 keeps serving and does not hold worker1's block.
  EXPECT_EQ(check_blocks(workers[0], {4}), (std::map<std::int64_t, std::int64_t>{}))
      << "the other one serves";
  EXPECT_EQ(refusal(cluster, R"({"cmd": "fail", "server": "worker1", "path": "/x"})"),
            R"(server \"worker1\" is stopped)");
  // The store is still there to be set up while the server is down.
  control(cluster, R"({"cmd": "put_block", "server": "worker1", "block_id": 5, "length": 1})");
  grpc::Status status;
  // Stopping does not remove the Worker from the Master's list.
  EXPECT_EQ(worker_list(cluster.master().address(), &status).size(), 2u) << "a stopped Worker stays listed";

  // The Worker restarts on the same address, so the addresses are unchanged.
  control(cluster, R"({"cmd": "restart", "server": "worker1"})");
  EXPECT_EQ(cluster.worker_addresses(), workers);
  // Both blocks are served: the one stored before the stop and the one stored while it was down.
  EXPECT_EQ(check_blocks(workers[1], {4, 5}), (std::map<std::int64_t, std::int64_t>{{4, 2}, {5, 1}}));
}

// The test cluster's Workers serve unscripted block calls with reactors (no thread per call, no
// copy per chunk); a call taken by a script still reaches the blocking handler. Either way the
// server records every request as it arrived and the Worker stores what a finished write sent,
// unless it discards writes.
TEST(ClusterWorkerTest, BlockCallsAreServedAndRecordedWithAndWithoutScripts) {
  const std::string kRead = "/com.vantel.lum.zembrix.grpc.block.BlockWorker/ReadBlock";
  const std::string kWrite = "/com.vantel.lum.zembrix.grpc.block.BlockWorker/WriteBlock";
  // 200 KiB of data sent as one chunk, large enough for the records to keep it by reference.
  const std::string data = FakeWorker::pattern(200 << 10, 3);  // held by reference in the records
  block_pb::WriteRequest open;
  open.mutable_command()->set_block_id(7);
  open.mutable_command()->set_space_to_reserve(1 << 20);
  block_pb::WriteRequest chunk;
  chunk.mutable_chunk()->set_data(data);
  // The write stream: the command message, then one data chunk.
  const std::vector<std::string> write = {open.SerializeAsString(), chunk.SerializeAsString()};
  block_pb::WriteResponse answer;
  // The expected answer is the offset after the chunk, 200 << 10 = 204800.
  answer.set_offset(static_cast<int64_t>(data.size()));
  block_pb::ReadRequest read;
  read.set_block_id(8);
  // A 3 MiB read in 1 MiB chunks should arrive as three responses.
  read.set_length(3 << 20);
  read.set_chunk_size(1 << 20);

  // Each combination of storing or discarding writes, and reactor or blocking handler, is tested.
  for (bool discard : {false, true}) {
    for (bool scripted : {false, true}) {
      SCOPED_TRACE(std::string(discard ? "discarding" : "storing") + (scripted ? ", scripted" : ""));
      // A fresh cluster for each combination, so records and stores start empty.
      TestCluster cluster({.workers = 1, .discard_writes = discard});
      ClusterServer& server = cluster.worker(0);
      FakeWorker& worker = cluster.block_worker(0);
      worker.put_block(8, FakeWorker::pattern(3 << 20, 1));
      // 1ms delay scripts send every call of the combination to the blocking handler: the write
      // and both reads.
      if (scripted) {
        server.delay_next(kWrite, 1, 1ms);
        server.delay_next(kRead, 2, 1ms);
      }

      auto written = call(server.address(), kWrite, write);
      EXPECT_TRUE(written.status.ok()) << written.status.error_message();
      EXPECT_EQ(written.responses, std::vector<std::string>{answer.SerializeAsString()});
      // A discarding Worker stores nothing but answers with the same offset.
      if (discard) {
        EXPECT_EQ(worker.block(7), nullptr);
      } else {
        ASSERT_NE(worker.block(7), nullptr);
        EXPECT_EQ(*worker.block(7), data);
      }

      auto got = call(server.address(), kRead, {read.SerializeAsString()});
      EXPECT_TRUE(got.status.ok()) << got.status.error_message();
      std::string bytes;
      for (const auto& r : got.responses) {
        block_pb::ReadResponse response;
        ASSERT_TRUE(response.ParseFromString(r));
        bytes += response.chunk().data();
      }
      // 3 MiB / 1 MiB = 3 responses, whose chunks together make the whole block.
      EXPECT_EQ(got.responses.size(), 3u);
      EXPECT_EQ(bytes, *worker.block(8));

      // A read without a request message is refused.
      auto empty = call(server.address(), kRead, {});
      EXPECT_EQ(empty.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
      EXPECT_EQ(empty.status.error_message(), "no ReadRequest");

      // Three calls: the write, the read, and the empty read.
      ASSERT_TRUE(server.wait_for_finished_calls(3, 10s));
      auto writes = server.calls(kWrite);
      ASSERT_EQ(writes.size(), 1u);
      // The write's record holds both messages exactly as sent.
      EXPECT_EQ(writes[0].requests, write);
      EXPECT_TRUE(writes[0].finished && writes[0].status.ok());
      auto reads = server.calls(kRead);
      ASSERT_EQ(reads.size(), 2u);
      EXPECT_EQ(reads[0].requests, std::vector<std::string>{read.SerializeAsString()});
      EXPECT_TRUE(reads[1].requests.empty());
      // The Worker counts its own calls, including the empty read.
      EXPECT_EQ(worker.write_calls().size(), 1u);
      EXPECT_EQ(worker.read_calls().size(), 2u);
    }
  }
}

}  // namespace
}  // namespace zembrix_sdk::testing

namespace zembrix_sdk::testing {
namespace {

// The Worker's block paths used by the tests below.
const std::string kWriteBlock = "/com.vantel.lum.zembrix.grpc.block.BlockWorker/WriteBlock";
const std::string kReadBlock = "/com.vantel.lum.zembrix.grpc.block.BlockWorker/ReadBlock";

// A UFS stream of `data` to `ufs_path`, as a client writing a file through opens it.
std::vector<std::string> ufs_write(const std::string& ufs_path, const std::string& data) {
  // The command message opens a stream to `ufs_path`, and the next message carries the file's
  // bytes.
  block_pb::WriteRequest open;
  open.mutable_command()->set_request_type(1);
  open.mutable_command()->mutable_ufs_stream_options()->set_ufs_path(ufs_path);
  block_pb::WriteRequest chunk;
  chunk.mutable_chunk()->set_data(data);
  return {open.SerializeAsString(), chunk.SerializeAsString()};
}

// A file the UFS cannot hold fails its stream with a status and leaves the program serving: the
// Master answers for its path and a later stream with a name that fits (one whose temporary name
// would not) is written.
TEST(ClusterWorkerTest, AUfsFileTheUfsCannotHoldFailsItsStreamAndNothingElse) {
  // 300 characters are too long for one name; 255 is the longest name expected to be written.
  const std::string too_long(300, 'n');
  const std::string longest(255, 'k');
  // Both ways of serving are tested: reactor, and blocking handler through a script.
  for (bool scripted : {false, true}) {
    SCOPED_TRACE(scripted ? "blocking handler" : "reactor");
    TestCluster cluster({.workers = 1});
    ClusterServer& server = cluster.worker(0);
    // Three delays, one for each write below (two refused and one accepted), so all three go to
    // the blocking handler.
    if (scripted) server.delay_next(kWriteBlock, 3, 1ms);
    // The name too long is first the file's own name and then a directory's.
    for (const std::string& path : {"/ufs/d/" + too_long, "/ufs/" + too_long + "/f"}) {
      SCOPED_TRACE(path.substr(0, 12));
      auto refused = call(server.address(), kWriteBlock, ufs_write(path, "abc"));
      EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
      // The refusal names the whole UFS path.
      EXPECT_EQ(refused.status.error_message(), "UFS file " + path + ": File name too long");
      EXPECT_TRUE(refused.responses.empty());
    }

    // The namespace still takes the long name, and the Master answers GetStatus for it, reporting
    // it as not persisted.
    cluster.ns().add_file("/d/" + too_long, 3);
    file_pb::GetStatusPRequest ask;
    ask.set_path("/d/" + too_long);
    auto status = call(cluster.master().address(), master_path("GetStatus"), {ask.SerializeAsString()});
    ASSERT_TRUE(status.status.ok()) << status.status.error_message();
    ASSERT_EQ(status.responses.size(), 1u);
    file_pb::GetStatusPResponse answer;
    ASSERT_TRUE(answer.ParseFromString(status.responses[0]));
    EXPECT_FALSE(answer.file_info().persisted());

    // A 255-character name is written, even though its temporary name would not fit.
    auto written = call(server.address(), kWriteBlock, ufs_write("/ufs/d/" + longest, "abc"));
    EXPECT_TRUE(written.status.ok()) << written.status.error_message();
    // The file is read back from under the cluster's UFS root.
    std::ifstream in(cluster.ufs_root() / "ufs/d" / longest, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abc");
  }
}

// A chunk size so large that a window of chunks exceeds any offset does not stall the read: the
// window is then without limit.
TEST(ClusterWorkerTest, AWindowOfHugeChunksSaturates) {
  // A 3 MiB block, read whole in one chunk.
  const std::string block = FakeWorker::pattern(3 << 20, 5);
  struct Case {
    std::int64_t chunk;
    std::int32_t window;
  };
  // In each case chunk times window overflows int64: 2^60 × 8 = 2^63, 2^62 × 3 > 2^63, and max ×
  // max far exceeds it.
  for (const Case& c :
       {Case{std::int64_t{1} << 60, 8}, Case{std::int64_t{1} << 62, 3},
        Case{std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int32_t>::max()}}) {
    for (bool scripted : {false, true}) {
      SCOPED_TRACE(std::to_string(c.chunk) + " x " + std::to_string(c.window) +
                   (scripted ? ", blocking handler" : ", reactor"));
      TestCluster cluster({.workers = 1});
      cluster.block_worker(0).put_block(9, block);
      if (scripted) cluster.worker(0).delay_next(kReadBlock, 1, 1ms);
      block_pb::ReadRequest read;
      read.set_block_id(9);
      // The read covers the whole block.
      read.set_length(static_cast<std::int64_t>(block.size()));
      read.set_chunk_size(c.chunk);
      read.set_prefetch_window(c.window);
      read.set_position_short(true);
      // A stalled read runs into the deadline.
      auto got = call(cluster.worker(0).address(), kReadBlock, {read.SerializeAsString()});
      ASSERT_TRUE(got.status.ok()) << got.status.error_message();
      // The chunk size is larger than the block, so the whole block arrives as a single response.
      ASSERT_EQ(got.responses.size(), 1u);
      block_pb::ReadResponse response;
      ASSERT_TRUE(response.ParseFromString(got.responses[0]));
      EXPECT_EQ(response.chunk().data(), block);
    }
  }
}

}  // namespace
}  // namespace zembrix_sdk::testing
