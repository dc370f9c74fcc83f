#include "metrics/pushgateway.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/master_testing.h"
#include "cluster/fake_master.h"
#include "config_test_env.h"
#include "context.h"
#include "logging/logging.h"
#include "metrics/http_client.h"
#include "metrics_registry.h"
#include "rt/runtime.h"
#include "rt/runtime_testing.h"
#include "rt/time.h"

extern char** environ;

namespace zembrix_sdk::metrics::pushgateway {
namespace {

using namespace std::chrono_literals;

// ---- Text conversions ----

TEST(EncodePathSegment, KeepsUnreservedAndEncodesEveryOtherByte) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"zembrix_client", "zembrix_client"},
      {"a-b.c_d~e", "a-b.c_d~e"},
      {"10.1.2.3:4242", "10.1.2.3%3A4242"},
      {"a/b c", "a%2Fb%20c"},
      {"\xC3\xBC", "%C3%BC"},  // ü, byte by byte, upper-case digits
      {"%", "%25"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(encode_path_segment(in), out) << in;
}

TEST(PrometheusMetricName, SeparatesWordsLowersCapitalsAndReplacesTheRest) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Client.BlocksReadTotal", "zembrix_client_blocks_read_total"},
      {"Client.GetStatusLatencyUs", "zembrix_client_get_status_latency_us"},
      {"RPCErrors", "zembrix_rpcerrors"},   // a run of capitals gets no separator
      {"Top10Hits", "zembrix_top10_hits"},  // a digit before a capital does
      {"Foo_Bar", "zembrix_foo__bar"},      // underscore then capital: two underscores
      {"A.B", "zembrix_a_b"},               // no separator after a full stop
      {"x-y z", "zembrix_x_y_z"},           // other characters become "_"
      {"a:b", "zembrix_a:b"},
      {"Client.\xC3\x9C"
       "ber",
       "zembrix_client_\xC3\xBC"
       "ber"},  // Ü is a capital too
      {"", "zembrix_"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(prometheus_metric_name(in), out) << in;
}

// Every metric name the client records, by its owner.
const std::vector<std::string>& all_metric_names() {
  static const std::vector<std::string> names = {
      // Master client and metadata cache
      "Client.GetStatusOps", "Client.GetStatusLatencyUs", "Client.ListStatusOps",
      "Client.ListStatusLatencyUs", "Client.CreateFileOps", "Client.CreateDirOps", "Client.DeleteOps",
      "Client.RenameOps", "Client.RpcErrorsTotal", "Client.RpcAuthErrors", "Client.RpcUnavailableErrors",
      "Client.MetadataCacheEnabled", "Client.MetadataCacheExpirations", "Client.MetadataCacheHits",
      "Client.MetadataCacheInvalidations", "Client.MetadataCacheMisses", "Client.MetadataCacheNegativeHits",
      "Client.MetadataCacheSize",
      // Block streams, Worker clients and file writing
      "Client.BlocksReadInProgress", "Client.BlocksReadTotal", "Client.BlocksWrittenInProgress",
      "Client.BlocksWrittenTotal", "Client.BytesReadLocal", "Client.BytesWrittenLocal",
      "Client.BytesWrittenUfs", "Client.WriteDegradedToUfs", "Client.WorkerReconnectsCoalesced",
      "Client.WorkerReconnectsTotal",
      // Page cache
      "Client.CacheBytesDiscarded", "Client.CacheBytesEvicted", "Client.CacheBytesReadCache",
      "Client.CacheBytesReadExternal", "Client.CacheBytesRequestedExternal", "Client.CacheBytesWrittenCache",
      "Client.CacheDeleteErrors", "Client.CacheDeleteFromStoreErrors",
      "Client.CacheDeleteNonExistingPageErrors", "Client.CacheDeleteStoreDeleteErrors",
      "Client.CacheGetErrors", "Client.CacheGetNotReadyErrors", "Client.CacheGetStoreReadErrors",
      "Client.CacheHitRate", "Client.CachePageReadCacheTimeNanos", "Client.CachePageReadExternalTimeNanos",
      "Client.CachePages", "Client.CachePagesDiscarded", "Client.CachePagesEvicted",
      "Client.CachePutAsyncRejectionErrors", "Client.CachePutBenignRacingErrors", "Client.CachePutErrors",
      "Client.CachePutInsufficientSpaceErrors", "Client.CachePutNotReadyErrors",
      "Client.CachePutStoreWriteErrors", "Client.CacheReapDropped", "Client.CacheReapQueueDepth",
      "Client.CacheReapSkippedReadmitted", "Client.CacheSpaceAvailable", "Client.CacheSpaceUsed",
      "Client.CacheSpaceUsedCount", "Client.CacheState"};
  return names;
}

TEST(PrometheusMetricName, EveryClientMetricGetsAValidNameOfItsOwn) {
  const std::regex valid("[a-zA-Z_:][a-zA-Z0-9_:]*");
  std::map<std::string, std::string> seen;
  for (const auto& name : all_metric_names()) {
    auto prom = prometheus_metric_name(name);
    EXPECT_TRUE(std::regex_match(prom, valid)) << prom;
    auto [it, inserted] = seen.emplace(prom, name);
    EXPECT_TRUE(inserted) << name << " and " << it->second << " both give " << prom;
  }
  EXPECT_EQ(seen.size(), 60u);
}

TEST(RenderMetricsText, HelpTypeAndSampleLinesCountersFirst) {
  MetricsRegistry registry(1);
  EXPECT_EQ(render_metrics_text(registry), "");
  registry.find_or_create_gauge("Client.CacheHitRate");
  registry.find_or_create_counter("Client.BlocksReadTotal").add(3);
  EXPECT_EQ(render_metrics_text(registry),
            "# HELP zembrix_client_blocks_read_total Zembrix client counter: Client.BlocksReadTotal\n"
            "# TYPE zembrix_client_blocks_read_total counter\n"
            "zembrix_client_blocks_read_total 3\n"
            "# HELP zembrix_client_cache_hit_rate Zembrix client gauge: Client.CacheHitRate\n"
            "# TYPE zembrix_client_cache_hit_rate gauge\n"
            "zembrix_client_cache_hit_rate 0\n");
  MetricsRegistry wrapped(1);
  auto cell = wrapped.find_or_create_counter("Client.Huge");
  cell.add(std::numeric_limits<std::int64_t>::max());
  cell.add(1);  // 2^63 reads as the smallest signed value
  EXPECT_TRUE(render_metrics_text(wrapped).ends_with("zembrix_client_huge -9223372036854775808\n"));
}

TEST(BuildPushUrl, TrailingSlashesGoPathsStayAndSegmentsAreEncoded) {
  struct Case {
    std::string endpoint, job, instance, url;
  };
  const std::vector<Case> cases = {
      {"http://h:9091", "zembrix_client", "10.1.2.3:4242",
       "http://h:9091/metrics/job/zembrix_client/instance/10.1.2.3%3A4242"},
      {"http://h:9091//", "j", "i", "http://h:9091/metrics/job/j/instance/i"},
      {"http://h/base/", "j", "i", "http://h/base/metrics/job/j/instance/i"},
      {"http://h", "my job", "", "http://h/metrics/job/my%20job/instance/"},
      {"///", "j", "i", "/metrics/job/j/instance/i"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_push_url({.endpoint = c.endpoint, .job = c.job, .instance = c.instance, .interval = 10s}),
              c.url);
  }
}

TEST(MaskPassword, HidesThePasswordOfWellFormedAndMalformedEndpoints) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://u:pw@127.0.0.1:1", "http://u:***@127.0.0.1:1"},
      {"http://u:pw@h:9091/metrics/job/j/instance/i%3A1", "http://u:***@h:9091/metrics/job/j/instance/i%3A1"},
      {"https://user:pw@[::1]:9091/base/", "https://user:***@[::1]:9091/base/"},
      {"HTTP://U:PW@h", "HTTP://U:***@h"},
      {"http://u%3Ax:p%40ss%2F@h", "http://u%3Ax:***@h"},  // encoded characters
      {"http://u:@h", "http://u:***@h"},                   // an empty password shows no length either
      {"http://:pw@h", "http://:***@h"},
      {"u:pw@h:1", "u:***@h:1"},  // no scheme: curl takes it as http
      // Malformed: the password holds a character that ends the user information, so curl
      // rejects the URL; none of the password shows.
      {"http://u:p@ss@h", "http://u:***@h"},
      {"http://u:pa/ss@h/x", "http://u:***@h/x"},
      {"http://u:p#w@h", "http://u:***@h"},
      {"http://u:p?w@h", "http://u:***@h"},
      {"http:/u:pw@h", "http:***@h"},  // one slash: curl still finds user "u"
      {"u:pw@h/x://y", "u:***@h/x://y"},
      // Nothing to hide.
      {"http://127.0.0.1:9091", "http://127.0.0.1:9091"},
      {"http://user@h:9091", "http://user@h:9091"},
      {"http://h/a@b", "http://h/a@b"},
      {"not a url at all", "not a url at all"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(mask_password(in), out) << in;
}

TEST(AutoInstance, OutboundAddressOrLoopbackAndTheProcessId) {
  in_addr loopback{};
  ASSERT_EQ(::inet_pton(AF_INET, "127.0.0.2", &loopback), 1);
  EXPECT_EQ(local_outbound_ip(loopback), "127.0.0.1");
  EXPECT_EQ(auto_pushgateway_instance(loopback), "127.0.0.1:" + std::to_string(::getpid()));
  // A connect the system refuses (broadcast without permission) gives no address.
  in_addr broadcast{};
  ASSERT_EQ(::inet_pton(AF_INET, "255.255.255.255", &broadcast), 1);
  EXPECT_EQ(local_outbound_ip(broadcast), std::nullopt);
  EXPECT_EQ(auto_pushgateway_instance(broadcast), "127.0.0.1:" + std::to_string(::getpid()));
}

// ---- HTTP ----

// Clears what could reroute a push or turn pushes on by accident.
class NoProxyEnv {
 public:
  NoProxyEnv() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY",
                             "all_proxy", "NO_PROXY", "no_proxy"}) {
      if (const char* v = std::getenv(name)) saved_.emplace(name, v);
      ::unsetenv(name);
    }
  }
  ~NoProxyEnv() {
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ScopedConfigEnv& config() { return config_env_; }

 private:
  std::map<std::string, std::string> saved_;
  ScopedConfigEnv config_env_;
};

struct HttpRequest {
  std::string method, target, version;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// A small HTTP/1.1 server on loopback, one connection at a time. It answers every request with
// the set status and body, or holds it without answering until the server goes, or answers with
// the set status and a body that never ends.
class TestHttpServer {
 public:
  TestHttpServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TestHttpServer() {
    stopping_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void answer(int status, std::string reason, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    reason_ = std::move(reason);
    body_ = std::move(body);
  }
  void hang() { hang_ = true; }
  // Answers with the set status and a body without a length that goes on until the client
  // closes the connection (or the server goes), a few MiB a second at most.
  void endless_body() { endless_ = true; }
  // How many connections the client has closed while the server held them or was still sending.
  int peer_closes() const { return peer_closes_; }
  // Announces more body bytes than it sends, then closes the connection.
  void truncate_body() { truncate_ = true; }
  std::vector<HttpRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Waits until `fd` is readable; false once the server stops.
  bool readable(int fd) {
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  void serve() {
    while (readable(listener_)) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string in;
      while (true) {
        auto request = take_request(in);
        if (!request) {
          char buf[4096];
          if (!readable(fd)) break;
          auto n = ::read(fd, buf, sizeof buf);
          if (n <= 0) break;
          in.append(buf, static_cast<std::size_t>(n));
          continue;
        }
        {
          std::lock_guard lock(mu_);
          requests_.push_back(*request);
        }
        if (hang_) {
          while (readable(fd)) {
            char buf[256];
            if (::read(fd, buf, sizeof buf) <= 0) {
              ++peer_closes_;
              break;
            }
          }
          break;
        }
        if (endless_) {
          send_endless(fd);
          break;
        }
        std::string response;
        {
          std::lock_guard lock(mu_);
          const std::size_t announced = body_.size() + (truncate_ ? 100 : 0);
          response = "HTTP/1.1 " + std::to_string(status_) + " " + reason_ +
                     "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(announced) +
                     "\r\n\r\n" + body_;
        }
        (void)!::write(fd, response.data(), response.size());
        if (truncate_) break;
      }
      ::close(fd);
    }
  }
  void send_endless(int fd) {
    std::string head;
    {
      std::lock_guard lock(mu_);
      head = "HTTP/1.1 " + std::to_string(status_) + " " + reason_ +
             "\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n";
    }
    if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
    const std::string chunk(4096, 'x');
    while (!stopping_) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) {
        ++peer_closes_;
        return;
      }
      std::this_thread::sleep_for(1ms);  // paced, so a client that reads on does not flood memory
    }
  }
  static std::optional<HttpRequest> take_request(std::string& in) {
    auto end = in.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    HttpRequest r;
    std::string head = in.substr(0, end);
    auto line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    auto s1 = first.find(' '), s2 = first.rfind(' ');
    r.method = first.substr(0, s1);
    r.target = first.substr(s1 + 1, s2 - s1 - 1);
    r.version = first.substr(s2 + 1);
    std::size_t length = 0;
    for (std::size_t pos = line_end; pos != std::string::npos && pos < head.size();) {
      auto next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "content-length") length = std::stoul(value);
      r.headers.emplace(name, value);
      pos = next;
    }
    if (in.size() < end + 4 + length) return std::nullopt;
    r.body = in.substr(end + 4, length);
    in.erase(0, end + 4 + length);
    return r;
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> hang_{false};
  std::atomic<bool> truncate_{false};
  std::atomic<bool> endless_{false};
  std::atomic<int> peer_closes_{0};
  mutable std::mutex mu_;
  int status_ = 200;
  std::string reason_ = "OK";
  std::string body_;
  std::vector<HttpRequest> requests_;
  std::thread thread_;
};

// A loopback port on which nothing listens.
int refused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class PushTest : public ::testing::Test {
 protected:
  // Starts a push task that pushes only when told to stop, stops it as close does and returns
  // what it logged.
  void push_once(const std::string& endpoint, std::string job = "zembrix_client",
                 std::string instance = "i:1") {
    auto spawn = [&] {
      return spawn_pushgateway({.endpoint = endpoint, .job = job, .instance = instance, .interval = 1h});
    };
    auto task = [](decltype(spawn) f) -> rt::Task<std::shared_ptr<context::MetricsTaskHandle>> {
      co_return f();
    };
    auto handle = runtime.block_on(task(spawn));
    stop(handle, 5s);
  }
  rt::Duration stop(std::shared_ptr<context::MetricsTaskHandle> handle, rt::Duration limit) {
    handle->stop->store(true);
    auto task = [](std::shared_ptr<context::MetricsTaskHandle> h) -> rt::Task<void> {
      (void)co_await h->shutdown_tx.send(std::monostate{});
      auto join = std::move(h->join.value);
      if (join) (void)co_await join->join();
    };
    const auto start = std::chrono::steady_clock::now();
    runtime.block_on(rt::timeout(limit, task(std::move(handle))));
    return std::chrono::steady_clock::now() - start;
  }

  NoProxyEnv env;
  logging::ScopedCapture capture{"zembrix_sdk=debug"};
  TestHttpServer server;
  rt::Runtime runtime;
};

TEST_F(PushTest, RequestCarriesTheRawTargetTheContentTypeAndTheBody) {
  MetricsRegistry::counter("Client.BlocksReadTotal").add(1);
  push_once(server.endpoint() + "/", "a/b c", "\xC3\xBC:1");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/metrics/job/a%2Fb%20c/instance/%C3%BC%3A1");
  ASSERT_EQ(r.headers.count("content-type"), 1u);
  EXPECT_EQ(r.headers.find("content-type")->second, "text/plain; version=0.0.4");
  EXPECT_EQ(r.headers.count("expect"), 0u);
  EXPECT_EQ(r.headers.find("content-length")->second, std::to_string(r.body.size()));
  EXPECT_NE(r.body.find("# TYPE zembrix_client_blocks_read_total counter\n"), std::string::npos);
  EXPECT_TRUE(r.body.ends_with("\n"));
  auto pushed = capture.find("pushgateway: metrics pushed successfully");
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].field("status"), "200 OK");
  auto starting = capture.find("pushgateway reporter starting");
  ASSERT_EQ(starting.size(), 1u);
  EXPECT_EQ(starting[0].level, logging::Level::info);
  EXPECT_EQ(starting[0].field("push_url"), server.endpoint() + "/metrics/job/a%2Fb%20c/instance/%C3%BC%3A1");
  EXPECT_EQ(starting[0].field("interval_secs"), "3600");
  EXPECT_TRUE(capture.contains("pushgateway: flush signal received"));
  EXPECT_TRUE(capture.contains("pushgateway reporter task exited"));
}

TEST_F(PushTest, DotSegmentsAreSentAsTheyAre) {
  MetricsRegistry::counter("Client.BlocksReadTotal").add(1);
  push_once(server.endpoint(), "..", ".");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/metrics/job/../instance/.");
}

TEST_F(PushTest, RejectedPushLogsTheStatusAndTheBody) {
  MetricsRegistry::counter("Client.BlocksReadTotal").add(1);
  server.answer(400, "Whatever", "pushed metrics are invalid or inconsistent with existing metrics\n");
  push_once(server.endpoint());
  auto failed = capture.find("pushgateway: push failed with non-2xx status");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, logging::Level::warn);
  EXPECT_EQ(failed[0].field("status"), "400 Bad Request");
  EXPECT_EQ(failed[0].field("body"), "pushed metrics are invalid or inconsistent with existing metrics\n");
}

TEST_F(PushTest, ABodyCutShortAfterTheStatusStillLogsTheStatus) {
  MetricsRegistry::counter("Client.BlocksReadTotal").add(1);
  server.truncate_body();
  server.answer(400, "Bad Request", "partial");
  push_once(server.endpoint());
  auto failed = capture.find("pushgateway: push failed with non-2xx status");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("status"), "400 Bad Request");
  EXPECT_EQ(failed[0].field("body"), "");
  server.answer(200, "OK", "partial");
  push_once(server.endpoint());
  auto pushed = capture.find("pushgateway: metrics pushed successfully");
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].field("status"), "200 OK");
  EXPECT_FALSE(capture.contains("pushgateway: HTTP request failed"));
}

TEST_F(PushTest, RefusedConnectionAndBadUrlAreRequestFailures) {
  MetricsRegistry::counter("Client.BlocksReadTotal").add(1);
  push_once("http://127.0.0.1:" + std::to_string(refused_port()));
  push_once("not a url at all");
  auto failed = capture.find("pushgateway: HTTP request failed");
  ASSERT_EQ(failed.size(), 2u);
  for (const auto& e : failed) {
    EXPECT_EQ(e.level, logging::Level::warn);
    EXPECT_FALSE(e.field("error").value_or("").empty());
  }
}

// A text made of `length` bytes of a repeating pattern, so a prefix can be told from any other cut.
std::string patterned(std::size_t length) {
  std::string text(length, '\0');
  for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

TEST_F(PushTest, OnlyABoundedPrefixOfAResponseBodyIsRead) {
  MetricsRegistry::counter("Client.BlocksReadTotal").add(1);
  const std::size_t bound = http_client::kMaxBodyBytes;
  struct Case {
    int status;
    std::string reason;
    std::size_t length;
  };
  const std::vector<Case> cases = {
      {500, "Internal Server Error", 0},
      {500, "Internal Server Error", bound},
      {404, "Not Found", bound + 1},
      {503, "Service Unavailable", 8u << 20},
      {200, "OK", 8u << 20},
  };
  for (const auto& c : cases) {
    const auto failed_before = capture.find("pushgateway: push failed with non-2xx status").size();
    const auto pushed_before = capture.find("pushgateway: metrics pushed successfully").size();
    server.answer(c.status, c.reason, patterned(c.length));
    push_once(server.endpoint());
    const auto failed = capture.find("pushgateway: push failed with non-2xx status");
    const auto pushed = capture.find("pushgateway: metrics pushed successfully");
    if (c.status == 200) {
      EXPECT_EQ(pushed.size(), pushed_before + 1) << c.length;
      continue;
    }
    ASSERT_EQ(failed.size(), failed_before + 1) << c.length;
    EXPECT_EQ(failed.back().field("status"), std::to_string(c.status) + " " + c.reason);
    EXPECT_EQ(failed.back().field("body"), patterned(std::min(c.length, bound))) << c.length;
  }
  EXPECT_FALSE(capture.contains("pushgateway: HTTP request failed"));
}

// A body that never ends: the push still ends, logging the prefix of a rejection, and the
// client closes the connection instead of reading on.
TEST_F(PushTest, AnEndlessBodyIsCutAtTheBoundAndItsConnectionClosed) {
  MetricsRegistry::counter("Client.BlocksReadTotal").add(1);
  server.endless_body();
  const std::vector<std::pair<int, std::string>> statuses = {{500, "Internal Server Error"}, {200, "OK"}};
  for (const auto& [status, reason] : statuses) {
    server.answer(status, reason, "");
    const int closes_before = server.peer_closes();
    push_once(server.endpoint());
    if (status == 200) {
      EXPECT_EQ(capture.find("pushgateway: metrics pushed successfully").size(), 1u);
    } else {
      auto failed = capture.find("pushgateway: push failed with non-2xx status");
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].field("body"), std::string(http_client::kMaxBodyBytes, 'x'));
    }
    EXPECT_TRUE(rt::testing::eventually([&] { return server.peer_closes() == closes_before + 1; }, 10s))
        << status;
  }
}

TEST_F(PushTest, ThePasswordOfTheEndpointIsSentButNeverLogged) {
  MetricsRegistry::counter("Client.BlocksReadTotal").add(1);
  const std::string secret = "pw-secret";
  const std::string host = server.endpoint().substr(std::string("http://").size());
  server.answer(500, "Internal Server Error", "no\n");
  push_once("http://u:" + secret + "@" + host);
  // A refused connection and a URL that curl rejects (the password holds a "/") fail the request.
  push_once("http://u:" + secret + "@127.0.0.1:" + std::to_string(refused_port()));
  push_once("http://u:pw/" + secret + "@" + host);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(requests[0].headers.count("authorization"), 1u);
  EXPECT_EQ(requests[0].headers.find("authorization")->second, "Basic dTpwdy1zZWNyZXQ=");  // u:pw-secret
  auto starting = capture.find("pushgateway reporter starting");
  ASSERT_EQ(starting.size(), 3u);
  EXPECT_EQ(starting[0].field("push_url"),
            "http://u:***@" + host + "/metrics/job/zembrix_client/instance/i%3A1");
  EXPECT_EQ(capture.find("pushgateway: push failed with non-2xx status").size(), 1u);
  EXPECT_EQ(capture.find("pushgateway: HTTP request failed").size(), 2u);
  for (const auto& event : capture.events())
    EXPECT_EQ(event.format().find(secret), std::string::npos) << event.format();
}

// An interval beyond the range of the clock's nanoseconds (from 9223372036855 ms on) never
// ticks, as one just inside it does not within a century: only the stop pushes.
TEST_F(PushTest, AnIntervalTooLongForTheClockNeverTicks) {
  MetricsRegistry::counter("Client.BlocksReadTotal").add(1);
  for (const std::string text :
       {"9223372036854", "9223372036855", "9223372036854775807", "18446744073709551615"}) {
    const auto interval =
        ZembrixConfig::from_properties_str("zembrix.metrics.pushgateway.push.interval=" + text)
            .pushgateway_push_interval;
    const auto before = server.requests().size();
    auto clock = std::make_shared<rt::ManualClock>();
    auto spawn = [&] {
      return spawn_pushgateway(
          {.endpoint = server.endpoint(), .job = "j", .instance = "i:1", .interval = interval}, clock);
    };
    auto task = [](decltype(spawn) f) -> rt::Task<std::shared_ptr<context::MetricsTaskHandle>> {
      co_return f();
    };
    auto handle = runtime.block_on(task(spawn));
    ASSERT_TRUE(clock->wait_for_sleepers(1)) << text;
    clock->advance(24h * 365 * 100);
    // Back asleep after any tick the advance made due (with its push done).
    ASSERT_TRUE(clock->wait_for_sleepers(1)) << text;
    EXPECT_EQ(server.requests().size(), before) << text;
    stop(handle, 10s);
    EXPECT_EQ(server.requests().size(), before + 1) << text;
  }
}

class ContextPushTest : public PushTest {
 protected:
  ZembrixConfig config() {
    auto c = client::testing::client_config(masters.addresses());
    c.metrics_enabled = false;
    return c;
  }
  std::shared_ptr<context::FileSystemContext> connect(ZembrixConfig c) {
    auto context = runtime.block_on(context::FileSystemContext::connect(std::move(c)));
    EXPECT_TRUE(context) << context.error();
    return context ? *context : nullptr;
  }

  zembrix_sdk::testing::MasterGroup masters;
};

TEST_F(ContextPushTest, DisabledEverywhereStartsNothing) {
  auto context = connect(config());
  ASSERT_TRUE(context);
  EXPECT_TRUE(capture.contains("pushgateway disabled — push task not started"));
  EXPECT_FALSE(context->pushgateway_handle.value);
  runtime.block_on(context->close());
  EXPECT_FALSE(capture.contains("pushgateway task shut down"));
}

TEST_F(ContextPushTest, PropertiesFileTurnsThePushOnWithItsOwnSettings) {
  MetricsRegistry::counter("Client.BlocksReadTotal").add(1);
  auto file = env.config().write_file("conf/zembrix-site.properties",
                                      "zembrix.metrics.pushgateway.enabled=true\n"
                                      "zembrix.metrics.pushgateway.endpoint=" +
                                          server.endpoint() +
                                          "//\n"
                                          "zembrix.metrics.pushgateway.job=file job\n"
                                          "zembrix.metrics.pushgateway.instance=file-host:7\n"
                                          "zembrix.metrics.pushgateway.push.interval=60000\n");
  env.config().set("ZEMBRIX_CONFIG_FILE", file.string());
  auto c = config();
  ASSERT_FALSE(c.pushgateway_enabled);
  auto context = connect(c);
  ASSERT_TRUE(context);
  EXPECT_TRUE(capture.contains(
      "pushgateway not enabled in initial config, but enabled in properties file — using file config"));
  auto starting = capture.find("starting pushgateway push task");
  ASSERT_EQ(starting.size(), 1u);
  EXPECT_EQ(starting[0].target, context::kTarget);
  EXPECT_EQ(starting[0].field("endpoint"), server.endpoint() + "//");
  EXPECT_EQ(starting[0].field("job"), "file job");
  EXPECT_EQ(starting[0].field("interval_ms"), "60000");
  EXPECT_FALSE(capture.contains("auto-generated pushgateway instance"));
  runtime.block_on(context->close());
  // Close pushed once more; the file's job and instance are the grouping key.
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/metrics/job/file%20job/instance/file-host%3A7");
  EXPECT_TRUE(capture.contains("pushgateway task shut down"));
}

TEST_F(ContextPushTest, ThePasswordOfTheEndpointIsMaskedInTheStartLines) {
  MetricsRegistry::counter("Client.BlocksReadTotal").add(1);
  const std::string host = server.endpoint().substr(std::string("http://").size());
  auto c = config();
  c.pushgateway_enabled = true;
  c.pushgateway_endpoint = "http://u:pw-secret@" + host + "/";
  auto context = connect(c);
  ASSERT_TRUE(context);
  runtime.block_on(context->close());
  auto starting = capture.find("starting pushgateway push task");
  ASSERT_EQ(starting.size(), 1u);
  EXPECT_EQ(starting[0].field("endpoint"), "http://u:***@" + host + "/");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].headers.count("authorization"), 1u);
  for (const auto& event : capture.events()) {
    EXPECT_EQ(event.format().find("pw-secret"), std::string::npos) << event.format();
  }
}

// A push that never gets an answer is ended once close has waited its bound, and when the
// context goes without close: the client closes its connection and keeps nothing of it.
TEST_F(ContextPushTest, APushThatNeverGetsAnAnswerIsEndedAtCloseAndAtDrop) {
  MetricsRegistry::counter("Client.BlocksReadTotal").add(1);
  server.hang();
  for (const bool closed : {true, false}) {
    auto c = config();
    c.pushgateway_enabled = true;
    c.pushgateway_endpoint = server.endpoint();
    c.pushgateway_instance = "i:1";
    c.pushgateway_push_interval = 10ms;  // a periodic push is in flight before the context ends
    c.pushgateway_stop_timeout = 100ms;
    const auto requests_before = server.requests().size();
    const int closes_before = server.peer_closes();
    auto context = connect(c);
    ASSERT_TRUE(context);
    ASSERT_TRUE(
        rt::testing::eventually([&] { return server.requests().size() == requests_before + 1; }, 10s));
    if (closed) runtime.block_on(context->close());
    context.reset();
    EXPECT_TRUE(rt::testing::eventually([&] { return server.peer_closes() == closes_before + 1; }, 10s))
        << (closed ? "close" : "drop");
    EXPECT_EQ(server.requests().size(), requests_before + 1);
  }
}

TEST(HttpStatusText, CodeAndReasonPhrase) {
  EXPECT_EQ(http_client::status_text(200), "200 OK");
  EXPECT_EQ(http_client::status_text(202), "202 Accepted");
  EXPECT_EQ(http_client::status_text(404), "404 Not Found");
  EXPECT_EQ(http_client::status_text(503), "503 Service Unavailable");
  EXPECT_EQ(http_client::status_text(599), "599");
}

TEST_F(PushTest, CloseIsBoundedByAHungPushgatewayAndTheProcessStillExitsPromptly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  server.hang();
  // The child leaves the hung request behind at exit on purpose, with what curl allocated for it:
  // the leak check of an address-sanitized build would report that as a leak. The threadsafe
  // style runs the child as a new process of this binary, which reads these options afresh.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string saved_asan = asan ? asan : "";
  ::setenv("ASAN_OPTIONS", (saved_asan + (saved_asan.empty() ? "" : ":") + "detect_leaks=0").c_str(), 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        MetricsRegistry::counter("Client.BlocksReadTotal").add(1);
        zembrix_sdk::testing::MasterGroup masters;
        auto config = client::testing::client_config(masters.addresses());
        config.metrics_enabled = false;
        config.pushgateway_enabled = true;
        config.pushgateway_endpoint = server.endpoint();
        config.pushgateway_instance = "i:1";
        {
          rt::Runtime child_runtime;
          auto context = child_runtime.block_on(context::FileSystemContext::connect(config));
          if (!context) std::_Exit(2);
          const auto close_start = std::chrono::steady_clock::now();
          child_runtime.block_on((*context)->close());
          const auto took = std::chrono::steady_clock::now() - close_start;
          // Close gives the push its 5 s and no more; one that waited for the hung request would
          // never return.
          if (took < 4900ms || took > 15s) std::_Exit(3);
          if (server.requests().size() != 1) std::_Exit(4);
        }  // the runtime goes while the push is still open
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  if (asan) {
    ::setenv("ASAN_OPTIONS", saved_asan.c_str(), 1);
  } else {
    ::unsetenv("ASAN_OPTIONS");
  }
  // Besides the close, this is the start of a process of this binary and of a cluster in it,
  // which takes several seconds under a sanitizer on a loaded machine; an exit that waited for
  // the hung request would never end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

// ---- Against the real pushgateway ----

class RealPushgateway {
 public:
  static constexpr const char* kBinary = "/usr/bin/prometheus-pushgateway";
  RealPushgateway() {
    port_ = refused_port();
    std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port_);
    char* argv[] = {const_cast<char*>(kBinary), listen.data(), const_cast<char*>("--log.level=error"),
                    nullptr};
    if (::posix_spawn(&pid_, kBinary, nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~RealPushgateway() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // GET of `path` over a plain socket; the response body, or nothing while it cannot connect.
  std::optional<std::string> get(const std::string& path) const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return std::nullopt;
    }
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    (void)!::write(fd, request.data(), request.size());
    std::string response;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) response.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    auto body = response.find("\r\n\r\n");
    if (body == std::string::npos) return std::nullopt;
    return response.substr(body + 4);
  }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST_F(PushTest, TheRealPushgatewayAcceptsTheFullRegistry) {
  if (!std::filesystem::exists(RealPushgateway::kBinary)) GTEST_SKIP() << "no " << RealPushgateway::kBinary;
  RealPushgateway gateway;
  ASSERT_TRUE(gateway.started());
  bool ready = false;
  for (int i = 0; i < 500 && !ready; ++i) {
    ready = gateway.get("/-/ready").has_value();
    if (!ready) std::this_thread::sleep_for(20ms);  // bounded wait for the process to listen
  }
  ASSERT_TRUE(ready);
  // Every metric of the client exists, counters and gauges as their owners register them.
  const std::set<std::string> gauges = {"Client.BlocksReadInProgress",
                                        "Client.BlocksWrittenInProgress",
                                        "Client.MetadataCacheEnabled",
                                        "Client.MetadataCacheSize",
                                        "Client.CacheHitRate",
                                        "Client.CachePages",
                                        "Client.CacheReapQueueDepth",
                                        "Client.CacheSpaceAvailable",
                                        "Client.CacheSpaceUsed",
                                        "Client.CacheSpaceUsedCount",
                                        "Client.CacheState"};
  for (const auto& name : all_metric_names()) {
    if (gauges.contains(name)) {
      MetricsRegistry::gauge(name);
    } else {
      MetricsRegistry::counter(name).add(1);
    }
  }
  push_once(gateway.endpoint(), "zembrix_client", "host-1:42");
  ASSERT_TRUE(capture.contains("pushgateway: metrics pushed successfully"))
      << capture.find("pushgateway: push failed with non-2xx status").size();
  auto scraped = gateway.get("/metrics");
  ASSERT_TRUE(scraped);
  for (const auto& name : all_metric_names()) {
    const std::string series =
        prometheus_metric_name(name) + "{instance=\"host-1:42\",job=\"zembrix_client\"}";
    EXPECT_NE(scraped->find(series), std::string::npos) << series;
  }
}

}  // namespace
}  // namespace zembrix_sdk::metrics::pushgateway
