#pragma once

// An in-process gRPC server on 127.0.0.1 with a raw-bytes test service, for the bridge's tests and
// benchmarks. Header-only so both can include it without a library of their own.
//
// Methods of "/zembrix.test.Echo/":
//   Unary      echoes the request; copies request metadata "x-echo*" into the response headers and
//              adds the trailer "x-trailer: done".
//   Status     request "CODE:message": ends with that status and no message.
//   NoMessage  ends OK without a message.
//   Bytes      request: decimal N; answers with one message of N bytes ('z').
//   Hang       never answers; ends only when the client cancels (see `hangs_started`, `hangs_cancelled`).
//   Source     request "COUNT SIZE": sends COUNT messages of SIZE bytes, then OK; every completed write
//              is counted in `source_writes()`.
//   Echo       bidirectional: answers each message with itself, ends OK after the client's half-close.
//   Count      bidirectional: sends nothing, headers included, until the client's half-close; then
//              one message "MESSAGES BYTES" and OK.

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace zembrix_sdk::rpc::testing {

inline grpc::ByteBuffer bytes_to_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

inline std::string buffer_to_bytes(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  out.reserve(buffer.Length());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// A counter that tests can wait on (bounded), instead of sleeping.
class Gauge {
 public:
  void add() {
    std::lock_guard lock(mu_);
    ++value_;
    cv_.notify_all();
  }
  int value() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  // True once the value reached `n`; false after `limit`.
  bool wait_for(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return value_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int value_ = 0;
};

class LoopbackServer {
 public:
  struct Options {
    // Extra integer channel arguments of the server (HTTP/2 tuning in the benchmarks).
    std::vector<std::pair<std::string, int>> int_args;
  };

  LoopbackServer() : LoopbackServer(Options{}) {}

  explicit LoopbackServer(const Options& options) : service_(this) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterCallbackGenericService(&service_);
    builder.SetMaxReceiveMessageSize(-1);
    builder.SetMaxSendMessageSize(-1);
    for (const auto& [name, value] : options.int_args) builder.AddChannelArgument(name, value);
    server_ = builder.BuildAndStart();
  }

  ~LoopbackServer() { shutdown(); }

  // Stops serving; calls still running (Hang) are cancelled rather than waited for. The gauges
  // stay readable.
  void shutdown() { server_->Shutdown(std::chrono::system_clock::now()); }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Calls of Hang that started, and calls of Hang that the client cancelled.
  const Gauge& hangs_started() const { return hangs_started_; }
  const Gauge& hangs_cancelled() const { return hangs_cancelled_; }
  int source_writes() const { return source_writes_.load(); }
  // The peer address of the last Unary call; distinct values mean distinct connections.
  std::string last_peer() const {
    std::lock_guard lock(mu_);
    return last_peer_;
  }
  // The metadata of the last Unary request, as "key=value;" pairs in order.
  std::string last_request_metadata() const {
    std::lock_guard lock(mu_);
    return last_metadata_;
  }

 private:
  using Reactor = grpc::ServerGenericBidiReactor;

  // Base for reactors that delete themselves once gRPC is done with them.
  struct SelfDeleting : Reactor {
    void OnDone() override { delete this; }
  };

  struct UnaryReactor : SelfDeleting {
    UnaryReactor(LoopbackServer* server, grpc::GenericCallbackServerContext* ctx) : ctx_(ctx) {
      std::string seen;
      for (const auto& [k, v] : ctx->client_metadata()) {
        std::string key(k.data(), k.size());
        std::string value(v.data(), v.size());
        seen += key + "=" + value + ";";
        if (key.starts_with("x-echo")) ctx->AddInitialMetadata(key, value);
      }
      {
        std::lock_guard lock(server->mu_);
        server->last_metadata_ = seen;
        server->last_peer_ = ctx->peer();
      }
      ctx->AddTrailingMetadata("x-trailer", "done");
      StartRead(&request_);
    }
    void OnReadDone(bool ok) override {
      if (!ok) return Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request"));
      StartWriteAndFinish(&request_, grpc::WriteOptions(), grpc::Status::OK);
    }
    grpc::GenericCallbackServerContext* ctx_;
    grpc::ByteBuffer request_;
  };

  // Reads the one request message, then calls `respond` with its bytes.
  struct RequestReactor : SelfDeleting {
    RequestReactor() { StartRead(&request_); }
    void OnReadDone(bool ok) override {
      if (!ok) return Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request"));
      respond(buffer_to_bytes(request_));
    }
    virtual void respond(const std::string& request) = 0;
    grpc::ByteBuffer request_;
  };

  struct StatusReactor : RequestReactor {
    void respond(const std::string& request) override {
      const auto colon = request.find(':');
      const int code = std::stoi(request.substr(0, colon));
      Finish(grpc::Status(static_cast<grpc::StatusCode>(code), request.substr(colon + 1)));
    }
  };

  struct NoMessageReactor : RequestReactor {
    void respond(const std::string&) override { Finish(grpc::Status::OK); }
  };

  struct BytesReactor : RequestReactor {
    void respond(const std::string& request) override {
      response_ = bytes_to_buffer(std::string(std::stoull(request), 'z'));
      StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
    }
    grpc::ByteBuffer response_;
  };

  struct HangReactor : SelfDeleting {
    explicit HangReactor(LoopbackServer* server) : server_(server) { server_->hangs_started_.add(); }
    void OnCancel() override {
      server_->hangs_cancelled_.add();
      Finish(grpc::Status::CANCELLED);
    }
    LoopbackServer* server_;
  };

  struct SourceReactor : RequestReactor {
    explicit SourceReactor(LoopbackServer* server) : server_(server) {}
    void respond(const std::string& request) override {
      std::istringstream in(request);
      std::size_t size = 0;
      in >> remaining_ >> size;
      payload_ = bytes_to_buffer(std::string(size, 's'));
      next();
    }
    void next() {
      if (remaining_ == 0) return Finish(grpc::Status::OK);
      --remaining_;
      StartWrite(&payload_);
    }
    void OnWriteDone(bool ok) override {
      if (!ok) return Finish(grpc::Status(grpc::StatusCode::CANCELLED, "write failed"));
      server_->source_writes_.fetch_add(1);
      next();
    }
    LoopbackServer* server_;
    std::uint64_t remaining_ = 0;
    grpc::ByteBuffer payload_;
  };

  struct EchoReactor : SelfDeleting {
    EchoReactor() { StartRead(&message_); }
    void OnReadDone(bool ok) override {
      if (!ok) return Finish(grpc::Status::OK);
      StartWrite(&message_);
    }
    void OnWriteDone(bool ok) override {
      if (!ok) return Finish(grpc::Status(grpc::StatusCode::CANCELLED, "write failed"));
      StartRead(&message_);
    }
    grpc::ByteBuffer message_;
  };

  struct CountReactor : SelfDeleting {
    CountReactor() { StartRead(&message_); }
    void OnReadDone(bool ok) override {
      if (ok) {
        ++messages_;
        bytes_ += message_.Length();
        message_.Clear();
        return StartRead(&message_);
      }
      reply_ = bytes_to_buffer(std::to_string(messages_) + " " + std::to_string(bytes_));
      StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
    }
    grpc::ByteBuffer message_;
    grpc::ByteBuffer reply_;
    std::uint64_t messages_ = 0;
    std::uint64_t bytes_ = 0;
  };

  struct UnknownReactor : SelfDeleting {
    UnknownReactor() { Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown method")); }
  };

  class Service : public grpc::CallbackGenericService {
   public:
    explicit Service(LoopbackServer* server) : server_(server) {}
    Reactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
      const std::string& m = ctx->method();
      const std::string prefix = "/zembrix.test.Echo/";
      if (!m.starts_with(prefix)) return new UnknownReactor;
      const std::string name = m.substr(prefix.size());
      if (name == "Unary") return new UnaryReactor(server_, ctx);
      if (name == "Status") return new StatusReactor;
      if (name == "NoMessage") return new NoMessageReactor;
      if (name == "Bytes") return new BytesReactor;
      if (name == "Hang") return new HangReactor(server_);
      if (name == "Source") return new SourceReactor(server_);
      if (name == "Echo") return new EchoReactor;
      if (name == "Count") return new CountReactor;
      return new UnknownReactor;
    }

   private:
    LoopbackServer* server_;
  };

  Service service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  Gauge hangs_started_;
  Gauge hangs_cancelled_;
  std::atomic<int> source_writes_{0};
  mutable std::mutex mu_;
  std::string last_metadata_;
  std::string last_peer_;
};

}  // namespace zembrix_sdk::rpc::testing
