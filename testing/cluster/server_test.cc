// The test cluster's servers as a client sees them over real gRPC: recording, scripts, handlers
// and the control lines.

#include "cluster/server.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "cluster/control.h"
#include "cluster/test_cluster.h"

namespace zembrix_sdk::testing {
namespace {

using namespace std::chrono_literals;

const std::string kPath = "/com.vantel.lum.zembrix.grpc.block.BlockWorker/ReadBlock";

std::string to_string(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  EXPECT_TRUE(buffer.Dump(&slices).ok());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

grpc::ByteBuffer to_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

struct StreamResult {
  std::vector<std::string> responses;
  grpc::Status status;
};

// A blocking streaming call of raw messages over the completion-queue API: sends `requests`,
// closes the request side, reads every response and the status.
StreamResult call(const std::string& address, const std::string& path, std::vector<std::string> requests,
                  std::vector<std::pair<std::string, std::string>> metadata = {},
                  std::chrono::milliseconds timeout = 10s) {
  auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + timeout);
  for (auto& [k, v] : metadata) context.AddMetadata(k, v);
  grpc::CompletionQueue cq;
  void* tag = nullptr;
  bool ok = false;
  auto next = [&] { EXPECT_TRUE(cq.Next(&tag, &ok)); };
  auto rw = stub.PrepareCall(&context, path, &cq);
  rw->StartCall(reinterpret_cast<void*>(1));
  next();
  StreamResult result;
  bool alive = ok;
  for (auto& r : requests) {
    if (!alive) break;
    rw->Write(to_buffer(r), reinterpret_cast<void*>(2));
    next();
    alive = ok;
  }
  if (alive) {
    rw->WritesDone(reinterpret_cast<void*>(3));
    next();
  }
  for (;;) {
    grpc::ByteBuffer in;
    rw->Read(&in, reinterpret_cast<void*>(4));
    next();
    if (!ok) break;
    result.responses.push_back(to_string(in));
  }
  rw->Finish(&result.status, reinterpret_cast<void*>(5));
  next();
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  return result;
}

TEST(ClusterServerTest, RecordsPathMetadataAndRawRequests) {
  ClusterServer server;
  // Reads the whole request stream before answering, so every request is recorded.
  server.set_handler(kPath, [](ServerCall& call) {
    while (call.read()) {
    }
    return grpc::Status::OK;
  });
  auto result = call(server.address(), kPath, {"a", std::string("\0b", 2)}, {{"channel-id", "abc"}});
  EXPECT_TRUE(result.status.ok()) << result.status.error_message();
  ASSERT_TRUE(server.wait_for_finished_calls(1, 10s));
  auto calls = server.calls(kPath);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, kPath);
  EXPECT_EQ(calls[0].metadata.find("channel-id")->second, "abc");
  EXPECT_EQ(calls[0].requests, (std::vector<std::string>{"a", std::string("\0b", 2)}));
  EXPECT_TRUE(calls[0].finished);
  EXPECT_TRUE(server.calls("/other").empty());
}

TEST(ClusterServerTest, ScriptsGoFirstThenTheHandler) {
  ClusterServer server;
  server.set_handler(kPath, [](ServerCall& call) {
    auto request = call.read();
    call.write("echo:" + request.value_or("<none>"));
    return grpc::Status::OK;
  });
  server.fail_next(kPath, 2, grpc::StatusCode::UNAVAILABLE, "down");
  for (int i = 0; i < 2; ++i) {
    auto failed = call(server.address(), kPath, {"x"});
    EXPECT_EQ(failed.status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(failed.status.error_message(), "down");
    EXPECT_TRUE(failed.responses.empty());
  }
  auto served = call(server.address(), kPath, {"x"});
  EXPECT_TRUE(served.status.ok());
  EXPECT_EQ(served.responses, std::vector<std::string>{"echo:x"});
}

TEST(ClusterServerTest, StreamOfMessagesThenAnErrorStatus) {
  ClusterServer server;
  server.script(kPath,
                ScriptedReply::answer({"m1", "m2", ""}, grpc::Status(grpc::StatusCode::DATA_LOSS, "lost")));
  auto result = call(server.address(), kPath, {"req"});
  EXPECT_EQ(result.responses, (std::vector<std::string>{"m1", "m2", ""}));
  EXPECT_EQ(result.status.error_code(), grpc::StatusCode::DATA_LOSS);
  EXPECT_EQ(result.status.error_message(), "lost");
}

TEST(ClusterServerTest, OkWithoutAnyMessage) {
  ClusterServer server;
  server.script(kPath, ScriptedReply::answer({}));
  auto result = call(server.address(), kPath, {"req"});
  EXPECT_TRUE(result.status.ok());
  EXPECT_TRUE(result.responses.empty());
}

TEST(ClusterServerTest, UnscriptedPathIsUnimplemented) {
  ClusterServer server;
  EXPECT_EQ(call(server.address(), kPath, {"req"}).status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

TEST(ClusterServerTest, HangLastsUntilTheClientGivesUp) {
  ClusterServer server;
  server.hang_next(kPath, 1);
  auto result = call(server.address(), kPath, {"req"}, {}, 300ms);
  EXPECT_EQ(result.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  ASSERT_TRUE(server.wait_for_finished_calls(1, 10s));
  EXPECT_EQ(server.calls()[0].status.error_code(), grpc::StatusCode::CANCELLED);
}

TEST(ClusterServerTest, DelayThenTheHandlerAnswers) {
  ClusterServer server;
  server.set_handler(kPath,
                     [](ServerCall& call) { return grpc::Status(grpc::StatusCode::ABORTED, "handled"); });
  server.delay_next(kPath, 1, 200ms);
  auto start = std::chrono::steady_clock::now();
  auto result = call(server.address(), kPath, {"req"});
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
    write_reported_ok = call.write("echo:" + request.value_or("<none>"));
    return grpc::Status::OK;
  });
  server.lose_answer_next(kPath, 1, grpc::StatusCode::UNAVAILABLE, "connection lost");
  auto lost = call(server.address(), kPath, {"x"});
  EXPECT_EQ(lost.status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(lost.status.error_message(), "connection lost");
  EXPECT_TRUE(lost.responses.empty()) << "the handler's answer must not reach the client";
  ASSERT_TRUE(server.wait_for_finished_calls(1, 10s));
  EXPECT_EQ(handled, 1);
  EXPECT_TRUE(write_reported_ok) << "the handler cannot tell its answer was lost";
  EXPECT_EQ(server.calls()[0].status.error_code(), grpc::StatusCode::UNAVAILABLE);

  auto served = call(server.address(), kPath, {"y"});
  EXPECT_TRUE(served.status.ok());
  EXPECT_EQ(served.responses, std::vector<std::string>{"echo:y"});
  EXPECT_EQ(handled, 2);
}

TEST(ClusterServerTest, DestroyingTheServerEndsHangingCalls) {
  auto server = std::make_unique<ClusterServer>();
  server->hang_next(kPath, 1);
  auto pending = std::async(std::launch::async, [address = server->address()] {
    return call(address, kPath, {"req"}, {}, 30s).status;
  });
  ASSERT_TRUE(server->wait_for_calls(1, 10s));
  server.reset();
  auto status = pending.get();
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
}

TEST(ControlTest, ScriptsAndRecordsThroughControlLines) {
  TestCluster cluster({.workers = 2});
  auto answer = handle_control_line(
      cluster, R"({"cmd": "respond", "server": "worker1", "path": ")" + kPath +
                   R"(", "messages": ["0a00", ""], "code": 5, "message": "gone", "times": -1})");
  EXPECT_EQ(answer.line, R"({"ok":true})");
  for (int i = 0; i < 2; ++i) {
    auto result =
        call(cluster.worker(1).address(), kPath, {std::string("\x08\x01", 2)}, {{"channel-id", "c"}});
    EXPECT_EQ(result.responses, (std::vector<std::string>{std::string("\x0a\x00", 2), ""}));
    EXPECT_EQ(result.status.error_code(), grpc::StatusCode::NOT_FOUND);
  }
  ASSERT_TRUE(cluster.worker(1).wait_for_finished_calls(2, 10s));
  auto calls = handle_control_line(cluster, R"({"cmd": "calls", "server": "worker1"})");
  EXPECT_NE(calls.line.find(R"("requests":["0801"])"), std::string::npos) << calls.line;
  EXPECT_NE(calls.line.find(R"("channel-id":["c"])"), std::string::npos) << calls.line;
  EXPECT_NE(calls.line.find(R"("code":5,"message":"gone")"), std::string::npos) << calls.line;
  EXPECT_TRUE(cluster.worker(0).calls().empty());
  EXPECT_TRUE(handle_control_line(cluster, R"({"cmd": "quit"})").quit);
}

}  // namespace
}  // namespace zembrix_sdk::testing
