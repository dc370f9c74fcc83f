#include "server.h"

#include <arpa/inet.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

namespace zembrix_sdk::testing {

ScriptedReply ScriptedReply::fail(grpc::StatusCode code, std::string message) {
  ScriptedReply r;
  r.status = grpc::Status(code, std::move(message));
  return r;
}

ScriptedReply ScriptedReply::answer(std::vector<std::string> messages, grpc::Status status) {
  ScriptedReply r;
  r.messages = std::move(messages);
  r.status = std::move(status);
  return r;
}

ScriptedReply ScriptedReply::delay_then_handle(std::chrono::milliseconds delay) {
  ScriptedReply r;
  r.delay = delay;
  r.respond = false;
  return r;
}

ScriptedReply ScriptedReply::hang_up() {
  ScriptedReply r;
  r.hang = true;
  return r;
}

ScriptedReply ScriptedReply::hang_then_handle() {
  ScriptedReply r;
  r.hang = true;
  r.respond = false;
  return r;
}

ScriptedReply ScriptedReply::handle_then_fail(grpc::StatusCode code, std::string message) {
  ScriptedReply r;
  r.respond = false;
  r.lose_answer = true;
  r.status = grpc::Status(code, std::move(message));
  return r;
}

namespace {

std::string to_string(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  out.reserve(buffer.Length());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

grpc::ByteBuffer to_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// Request messages from this size on are kept as the received buffer (a reference to its slices)
// instead of a copy. Smaller ones are copied: their slices may pin much larger receive buffers.
constexpr std::size_t kHeldMessage = std::size_t{64} << 10;

}  // namespace

// A call's record as the server keeps it: large request messages of reactor-served calls stay
// received buffers until `calls` turns them into bytes. The path and metadata never change once
// the call started, and are shared between the records of calls that carry the same ones (the
// calls of one channel send the same metadata), so that a long run of small calls does not keep
// a copy of each per call.
struct StoredCall {
  std::shared_ptr<const std::string> path;
  std::shared_ptr<const Metadata> metadata;
  std::vector<std::variant<std::string, grpc::ByteBuffer>> requests;
  bool finished = false;
  grpc::Status status;  // valid once finished

  RecordedCall snapshot() const {
    RecordedCall out{.path = *path, .metadata = *metadata, .finished = finished, .status = status};
    for (const auto& r : requests) {
      out.requests.push_back(std::holds_alternative<std::string>(r)
                                 ? std::get<std::string>(r)
                                 : to_string(std::get<grpc::ByteBuffer>(r)));
    }
    return out;
  }
};

class ClusterServer::Impl : public grpc::CallbackGenericService {
 public:
  struct Script {
    ScriptedReply reply;
    int remaining;  // < 0: forever
  };

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override;

  // Takes the script or behaviour for a new call and registers the call's record, in one step
  // under the lock (every call passes here).
  // A call takes the script at the front of its path's queue; an unscripted one goes to the
  // path's unary handler or reactor factory, if any.
  std::shared_ptr<StoredCall> start(grpc::GenericCallbackServerContext* context,
                                    std::optional<ScriptedReply>& reply,
                                    std::shared_ptr<const testing::Handler>& handler,
                                    std::shared_ptr<const UnaryHandler>& unary_handler,
                                    std::shared_ptr<const ReactorFactory>& factory) {
    auto record = std::make_shared<StoredCall>();
    share_path_and_metadata(context, *record);
    const std::string& path = *record->path;
    {
      std::lock_guard lock(mu);
      auto it = scripts.find(path);
      if (it != scripts.end() && !it->second.empty()) {
        Script& front = it->second.front();
        reply = front.reply;
        if (front.remaining > 0 && --front.remaining == 0) it->second.pop_front();
      }
      auto h = handlers.find(path);
      if (h != handlers.end()) handler = h->second;
      if (!reply) {
        if (auto u = unary.find(path); u != unary.end()) {
          unary_handler = u->second;
        } else if (auto f = reactors.find(path); f != reactors.end()) {
          factory = f->second;
        }
      }
      records.push_back(record);
    }
    changed.notify_all();
    return record;
  }

  // Gives the record the path and metadata of an earlier call when they are the same.
  void share_path_and_metadata(grpc::GenericCallbackServerContext* context, StoredCall& record) {
    const auto& metadata = context->client_metadata();
    auto same = [&](const Metadata& known) {
      if (known.size() != metadata.size()) return false;
      auto k = known.begin();
      for (auto m = metadata.begin(); m != metadata.end(); ++m, ++k) {
        if (k->first != std::string_view(m->first.data(), m->first.size()) ||
            k->second != std::string_view(m->second.data(), m->second.size())) {
          return false;
        }
      }
      return true;
    };
    std::lock_guard lock(shared_mu);
    auto path = shared_paths.find(context->method());
    if (path == shared_paths.end()) {
      path = shared_paths.emplace(context->method(), std::make_shared<const std::string>(context->method()))
                 .first;
    }
    record.path = path->second;
    if (!last_metadata || !same(*last_metadata)) {
      auto copy = std::make_shared<Metadata>();
      for (const auto& [key, value] : metadata) {
        copy->emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
      }
      last_metadata = std::move(copy);
    }
    record.metadata = last_metadata;
  }

  std::size_t count(const std::string& path, bool finished_only) const {
    std::size_t n = 0;
    for (const auto& r : records) {
      if ((path.empty() || *r->path == path) && (!finished_only || r->finished)) ++n;
    }
    return n;
  }

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  // Behaviours are shared with the calls that use them, so that a call takes its own at the cost
  // of a reference count.
  std::map<std::string, std::shared_ptr<const testing::Handler>> handlers;
  std::map<std::string, std::shared_ptr<const ReactorFactory>> reactors;
  // Unary handlers whose unscripted calls `UnaryReactor`s answer; their blocking forms are in
  // `handlers`.
  std::map<std::string, std::shared_ptr<const UnaryHandler>> unary;
  std::map<std::string, std::deque<Script>> scripts;
  std::vector<std::shared_ptr<StoredCall>> records;
  // What records share (see StoredCall), under a lock of its own, never held with `mu`.
  std::mutex shared_mu;
  std::map<std::string, std::shared_ptr<const std::string>, std::less<>> shared_paths;
  std::shared_ptr<const Metadata> last_metadata;
  int live_calls = 0;
  std::unique_ptr<grpc::Server> server;
};

namespace {

// One call: a reactor for gRPC and the blocking `ServerCall` its handler thread sees. Request
// messages are read eagerly as they arrive (so a bidirectional handler can write while the client
// keeps sending); the handler thread drives writes and the finish. gRPC deletes the object after
// the finish (OnDone); the handler thread does not touch it after calling Finish.
class Call final : public grpc::ServerGenericBidiReactor, public ServerCall {
 public:
  Call(ClusterServer::Impl* server, grpc::GenericCallbackServerContext* context,
       std::shared_ptr<StoredCall> record, std::optional<ScriptedReply> reply,
       std::shared_ptr<const Handler> handler)
      : server_(server),
        context_(context),
        record_(std::move(record)),
        path_(*record_->path),
        metadata_(*record_->metadata),
        reply_(std::move(reply)),
        handler_(std::move(handler)) {
    {
      std::lock_guard lock(server_->mu);
      ++server_->live_calls;
    }
    StartRead(&in_);
    std::thread([this] { run(); }).detach();
  }

  const std::string& path() const override { return path_; }
  const Metadata& metadata() const override { return metadata_; }

  std::optional<std::string> read() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !inbox_.empty() || read_closed_ || cancelled_; });
    return pop_locked();
  }

  std::optional<std::string> try_read() override {
    std::lock_guard lock(mu_);
    return pop_locked();
  }

  bool write(const std::string& message) override {
    {
      std::lock_guard lock(mu_);
      if (cancelled_) return false;
      if (drop_writes_) return true;
      write_pending_ = true;
    }
    out_ = to_buffer(message);
    StartWrite(&out_);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !write_pending_; });
    return write_ok_;
  }

  bool cancelled() const override {
    std::lock_guard lock(mu_);
    return cancelled_;
  }

  bool wait_cancelled(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return cancelled_; });
  }

  void OnReadDone(bool ok) override {
    if (ok) {
      std::string message = to_string(in_);
      {
        std::lock_guard lock(server_->mu);
        record_->requests.emplace_back(message);
      }
      {
        std::lock_guard lock(mu_);
        inbox_.push_back(std::move(message));
      }
      cv_.notify_all();
      StartRead(&in_);
      return;
    }
    {
      std::lock_guard lock(mu_);
      read_closed_ = true;
    }
    cv_.notify_all();
  }

  void OnWriteDone(bool ok) override {
    {
      std::lock_guard lock(mu_);
      write_pending_ = false;
      write_ok_ = ok;
    }
    cv_.notify_all();
  }

  void OnCancel() override {
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
    }
    cv_.notify_all();
  }

  void OnDone() override { delete this; }

 private:
  std::optional<std::string> pop_locked() {
    if (inbox_.empty()) return std::nullopt;
    std::string message = std::move(inbox_.front());
    inbox_.pop_front();
    return message;
  }

  // The handler thread.
  void run() {
    ClusterServer::Impl* server = server_;
    std::shared_ptr<StoredCall> record = record_;
    grpc::Status status = answer();
    {
      std::lock_guard lock(server->mu);
      record->finished = true;
      record->status = status;
    }
    Finish(status);  // `this` may be gone from here on
    // Notified under the lock: once the count reaches 0 the server may be destroyed.
    std::lock_guard lock(server->mu);
    --server->live_calls;
    server->changed.notify_all();
  }

  grpc::Status answer() {
    std::optional<ScriptedReply>& reply = reply_;
    const Handler* handler = handler_.get();
    if (reply) {
      if (reply->delay.count() > 0 && wait_cancelled(reply->delay)) {
        return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
      }
      if (reply->gate) {
        // The request is in before the call is held, so that the handler it goes on to reads it
        // even when the client cancels while the call is held.
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return !inbox_.empty() || read_closed_ || cancelled_; });
        }
        reply->gate();
      }
      if (reply->hang) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return cancelled_; });
        if (reply->respond) return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
      }
      if (reply->respond) {
        // Answer once the request (the first message of a stream) is in, as a real server would.
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return !inbox_.empty() || read_closed_ || cancelled_; });
        }
        for (const auto& message : reply->messages) {
          if (!write(message)) return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
        }
        return reply->status;
      }
    }
    if (!handler) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no handler for " + path_);
    if (reply && reply->lose_answer) {
      {
        std::lock_guard lock(mu_);
        drop_writes_ = true;
      }
      (*handler)(*this);
      return reply->status;
    }
    return (*handler)(*this);
  }

  ClusterServer::Impl* server_;
  grpc::GenericCallbackServerContext* context_;
  std::shared_ptr<StoredCall> record_;
  std::string path_;
  Metadata metadata_;
  std::optional<ScriptedReply> reply_;      // the call's script, taken when it started
  std::shared_ptr<const Handler> handler_;  // none when the path has no handler
  grpc::ByteBuffer in_;
  grpc::ByteBuffer out_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> inbox_;
  bool read_closed_ = false;
  bool cancelled_ = false;
  bool write_pending_ = false;
  bool write_ok_ = false;
  bool drop_writes_ = false;  // the handler's answer is to be lost
};

// The record of a reactor-served call.
class Recorder final : public CallRecorder {
 public:
  Recorder(ClusterServer::Impl* server, std::shared_ptr<StoredCall> record)
      : server_(server), record_(std::move(record)) {}

  void request(const grpc::ByteBuffer& message) override {
    std::variant<std::string, grpc::ByteBuffer> kept;
    if (message.Length() < kHeldMessage) {
      kept = to_string(message);
    } else {
      kept = message;  // shares the received slices
    }
    {
      std::lock_guard lock(server_->mu);
      record_->requests.push_back(std::move(kept));
    }
    server_->changed.notify_all();
  }

  void finished(const grpc::Status& status) override {
    {
      std::lock_guard lock(server_->mu);
      record_->finished = true;
      record_->status = status;
    }
    server_->changed.notify_all();
  }

 private:
  ClusterServer::Impl* server_;
  std::shared_ptr<StoredCall> record_;
};

// A call of a `UnaryHandler`: the request is answered as soon as it arrived, in the callback that
// delivered it; the responses go out one write at a time, the last together with the status.
// gRPC deletes the reactor after the finish (OnDone). The callbacks take `mu_`: they follow one
// another, but through gRPC's own ordering, which the thread sanitizer cannot see.
//
// Every call of the busiest paths of a benchmark comes here, so it keeps to one copy of the
// request (the record's copy of a small one aside) and reads the record's metadata, which nothing
// changes once the call started, instead of copying it again.
class UnaryReactor final : public grpc::ServerGenericBidiReactor {
 public:
  UnaryReactor(ClusterServer::Impl* server, std::shared_ptr<StoredCall> record,
               std::shared_ptr<const UnaryHandler> handler)
      : server_(server), record_(std::move(record)), handler_(std::move(handler)) {
    StartRead(&in_);
  }

  void OnReadDone(bool ok) override {
    std::lock_guard lock(mu_);
    std::string message;
    if (ok) {
      message = to_string(in_);
      std::variant<std::string, grpc::ByteBuffer> kept;
      if (message.size() < kHeldMessage) {
        kept = message;
      } else {
        kept = in_;  // shares the received slices
      }
      {
        std::lock_guard server_lock(server_->mu);
        record_->requests.push_back(std::move(kept));
      }
      server_->changed.notify_all();
    }
    const UnaryRequest request{*record_->path, *record_->metadata, ok ? &message : nullptr};
    status_ = (*handler_)(request, &responses_);
    send_next();
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mu_);
    if (!ok) {
      // The client is gone: the rest is not sent.
      responses_.resize(sent_);
      status_ = grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
    }
    send_next();
  }

  void OnDone() override { delete this; }

 private:
  void finished() {
    {
      std::lock_guard lock(server_->mu);
      record_->finished = true;
      record_->status = status_;
    }
    server_->changed.notify_all();
  }

  void send_next() {
    if (sent_ == responses_.size()) {
      finished();
      Finish(status_);
      return;
    }
    out_ = to_buffer(responses_[sent_++]);
    if (sent_ < responses_.size()) {
      StartWrite(&out_);
      return;
    }
    finished();
    StartWriteAndFinish(&out_, grpc::WriteOptions(), status_);
  }

  ClusterServer::Impl* server_;
  std::shared_ptr<StoredCall> record_;
  std::shared_ptr<const UnaryHandler> handler_;
  std::mutex mu_;
  grpc::ByteBuffer in_;
  grpc::ByteBuffer out_;
  std::vector<std::string> responses_;
  std::size_t sent_ = 0;
  grpc::Status status_;
};

}  // namespace

grpc::ServerGenericBidiReactor* ClusterServer::Impl::CreateReactor(
    grpc::GenericCallbackServerContext* context) {
  std::optional<ScriptedReply> reply;
  std::shared_ptr<const testing::Handler> handler;
  std::shared_ptr<const UnaryHandler> unary_handler;
  std::shared_ptr<const ReactorFactory> factory;
  auto record = start(context, reply, handler, unary_handler, factory);
  if (unary_handler) return new UnaryReactor(this, std::move(record), std::move(unary_handler));
  if (factory) {
    if (auto* reactor = (*factory)(context, std::make_shared<Recorder>(this, record))) return reactor;
  }
  return new Call(this, context, std::move(record), std::move(reply), std::move(handler));
}

namespace {

// gRPC C++ runs the callbacks of channels and servers on a process-wide completion queue with its
// own threads when the poller cannot run in the background. That queue is reference-counted and
// torn down (its threads joined) when the last channel or server using it goes away; if that
// happens on one of its own threads (a call's last state, holding the last channel, released in
// a callback), gRPC aborts. One server that lives as long as the process keeps the queue up, so
// tests that create and drop channels and servers freely never reach that teardown.
void keep_callback_queue_alive() {
  static grpc::Server* anchor = [] {
    static grpc::CallbackGenericService service;
    grpc::ServerBuilder builder;
    builder.RegisterCallbackGenericService(&service);
    return builder.BuildAndStart().release();
  }();
  (void)anchor;
}

}  // namespace

PortReservation::PortReservation(const std::string& host, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    throw std::invalid_argument("not an IPv4 address: " + host);
  }
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("cannot reserve port " + std::to_string(port));
  // The options gRPC sets on its listeners, so the reservation binds beside the running server
  // and the restarted server binds beside the reservation.
  const int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot reserve port " + std::to_string(port) + ": " + std::strerror(errno));
  }
}

PortReservation::~PortReservation() { ::close(fd_); }

ClusterServer::ClusterServer(int port, std::string host)
    : impl_(std::make_unique<Impl>()), host_(std::move(host)) {
  keep_callback_queue_alive();
  grpc::ServerBuilder builder;
  builder.AddListeningPort(host_ + ":" + std::to_string(port), grpc::InsecureServerCredentials(), &port_);
  builder.RegisterCallbackGenericService(impl_.get());
  // Tests send and answer messages beyond the client's limits on purpose.
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  impl_->server = builder.BuildAndStart();
  if (!impl_->server || port_ == 0) throw std::runtime_error("test cluster server failed to start");
  address_ = host_ + ":" + std::to_string(port_);
}

ClusterServer::~ClusterServer() {
  // Cancels every call still running; their handlers see `cancelled()` and return.
  impl_->server->Shutdown(std::chrono::system_clock::now());
  {
    std::unique_lock lock(impl_->mu);
    impl_->changed.wait(lock, [&] { return impl_->live_calls == 0; });
  }
  impl_->server->Wait();
  impl_->server.reset();
}

void ClusterServer::set_handler(const std::string& path, Handler handler) {
  auto shared = std::make_shared<const Handler>(std::move(handler));
  std::lock_guard lock(impl_->mu);
  impl_->handlers[path] = std::move(shared);
  impl_->reactors.erase(path);
  impl_->unary.erase(path);
}

void ClusterServer::set_unary_handler(const std::string& path, UnaryHandler handler) {
  auto unary = std::make_shared<const UnaryHandler>(std::move(handler));
  auto blocking = std::make_shared<const Handler>([unary](ServerCall& call) -> grpc::Status {
    const std::optional<std::string> message = call.read();
    std::vector<std::string> responses;
    grpc::Status status =
        (*unary)(UnaryRequest{call.path(), call.metadata(), message ? &*message : nullptr}, &responses);
    for (const auto& response : responses) {
      if (!call.write(response)) return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
    }
    return status;
  });
  std::lock_guard lock(impl_->mu);
  impl_->handlers[path] = std::move(blocking);
  impl_->unary[path] = std::move(unary);
  impl_->reactors.erase(path);
}

void ClusterServer::remove_handler(const std::string& path) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers.erase(path);
  impl_->reactors.erase(path);
  impl_->unary.erase(path);
}

void ClusterServer::set_reactor(const std::string& path, ReactorFactory factory) {
  auto shared = std::make_shared<const ReactorFactory>(std::move(factory));
  std::lock_guard lock(impl_->mu);
  impl_->reactors[path] = std::move(shared);
  impl_->unary.erase(path);
}

void ClusterServer::script(const std::string& path, ScriptedReply reply, int times) {
  if (times == 0) return;
  std::lock_guard lock(impl_->mu);
  impl_->scripts[path].push_back({std::move(reply), times});
}

void ClusterServer::fail_next(const std::string& path, int times, grpc::StatusCode code,
                              std::string message) {
  script(path, ScriptedReply::fail(code, std::move(message)), times);
}

void ClusterServer::delay_next(const std::string& path, int times, std::chrono::milliseconds delay) {
  script(path, ScriptedReply::delay_then_handle(delay), times);
}

void ClusterServer::hang_next(const std::string& path, int times) {
  script(path, ScriptedReply::hang_up(), times);
}

void ClusterServer::lose_answer_next(const std::string& path, int times, grpc::StatusCode code,
                                     std::string message) {
  script(path, ScriptedReply::handle_then_fail(code, std::move(message)), times);
}

void ClusterServer::clear_scripts() {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.clear();
}

std::vector<RecordedCall> ClusterServer::calls(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedCall> out;
  for (const auto& r : impl_->records) {
    if (path.empty() || *r->path == path) out.push_back(r->snapshot());
  }
  return out;
}

bool ClusterServer::wait_for_finished_calls(std::size_t count, std::chrono::milliseconds timeout,
                                            const std::string& path) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->count(path, true) >= count; });
}

bool ClusterServer::wait_for_calls(std::size_t count, std::chrono::milliseconds timeout,
                                   const std::string& path) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->count(path, false) >= count; });
}

void ClusterServer::clear_calls() {
  std::lock_guard lock(impl_->mu);
  impl_->records.clear();
}

}  // namespace zembrix_sdk::testing
