#include "metrics/pushgateway.h"

// g++ 12 misreads the recycling allocator of asio's coroutine frames in this unit as a
// new/delete mismatch; the frames are allocated and freed by the same class operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <locale>
#include <utility>
#include <variant>

#include "logging/logging.h"
#include "rt/channel.h"
#include "utf8_internal.h"

namespace zembrix_sdk::metrics::pushgateway {
namespace {

// Character classes of code points beyond ASCII, from the C.UTF-8 locale when the system has
// it (registry names are ASCII in practice; without it other code points count as "other").
class UnicodeClasses {
 public:
  UnicodeClasses() {
    try {
      locale_ = std::locale("C.UTF-8");
      facet_ = &std::use_facet<std::ctype<wchar_t>>(locale_);
    } catch (const std::exception&) {
      facet_ = nullptr;
    }
  }
  bool is(std::ctype_base::mask mask, char32_t c) const {
    return facet_ != nullptr && facet_->is(mask, static_cast<wchar_t>(c));
  }
  char32_t lower(char32_t c) const {
    return facet_ != nullptr ? static_cast<char32_t>(facet_->tolower(static_cast<wchar_t>(c))) : c;
  }

 private:
  std::locale locale_;
  const std::ctype<wchar_t>* facet_ = nullptr;
};

const UnicodeClasses& unicode() {
  static const UnicodeClasses classes;
  return classes;
}

bool is_ascii_upper(char32_t c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_alnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || is_ascii_upper(c) || (c >= '0' && c <= '9');
}

// `own_sender` lives in the frame for the task's whole life, so `flush` never reports the channel
// closed; it is never used to send. `interval` stays in the configuration's milliseconds up to the
// timer, which saturates a span beyond the clock's range (such an interval never ticks): turned
// into nanoseconds first, it would wrap to a negative span and tick without pause.
rt::Task<void> pushgateway_loop(std::string url, Duration interval, std::shared_ptr<std::atomic<bool>> stop,
                                rt::Receiver<std::monostate> flush, rt::Sender<std::monostate> own_sender,
                                std::shared_ptr<rt::Clock> clock) {
  http_client::HttpClient client;
  // A tick taken more than 5 ms late moves the schedule to one interval after it was taken.
  rt::Interval ticker(interval, rt::MissedTickBehavior::delay, clock);
  co_await ticker.tick();  // due at once; the first push comes one interval after the start
  while (true) {
    // A flush is taken before a tick due at the same moment; the tick stays due.
    auto event = co_await rt::select(flush.recv(), ticker.tick());
    if (event.index() == 0) ZMX_DEBUG(kTarget, "pushgateway: flush signal received");
    co_await push_metrics_once(client, url);
    if (stop->load(std::memory_order_acquire)) break;
  }
  ZMX_DEBUG(kTarget, "pushgateway reporter task exited");
}

bool is_scheme_char(char c) {
  return is_ascii_alnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Where the user information of `url` lies: it starts right after "<scheme>://" (at the start
// when there is no scheme) and ends at the last "@", which a host, a port and the encoded path
// segments of a push URL never hold; so a password holding "@", "/", "?" or "#" (which makes
// the URL malformed) lies inside too. Its password starts after its first ":". Nothing without
// a password.
struct UserInfo {
  std::size_t begin;     // the user
  std::size_t password;  // after the ":"
  std::size_t at;        // the "@"
};
std::optional<UserInfo> user_info(std::string_view url) {
  std::size_t begin = 0;
  if (const auto scheme_end = url.find("://");
      scheme_end != std::string_view::npos && scheme_end > 0 &&
      is_ascii_alnum(static_cast<unsigned char>(url[0])) &&
      std::ranges::all_of(url.substr(0, scheme_end), is_scheme_char)) {
    begin = scheme_end + 3;
  }
  const auto at = url.rfind('@');
  if (at == std::string_view::npos || at < begin) return std::nullopt;
  const auto colon = url.find(':', begin);
  if (colon >= at) return std::nullopt;
  return UserInfo{begin, colon + 1, at};
}

// `text` with every copy of the user information of `url` in it shown with the password masked.
std::string mask_user_info_in(std::string text, std::string_view url) {
  const auto info = user_info(url);
  if (!info) return text;
  const std::string_view raw = url.substr(info->begin, info->at + 1 - info->begin);
  const std::string masked =
      std::string(url.substr(info->begin, info->password - info->begin)) + std::string(kMaskedPassword) + "@";
  for (auto pos = text.find(raw); pos != std::string::npos; pos = text.find(raw, pos + masked.size())) {
    text.replace(pos, raw.size(), masked);
  }
  return text;
}

}  // namespace

std::string mask_password(std::string_view url) {
  const auto info = user_info(url);
  if (!info) return std::string(url);
  return fmt::format("{}{}{}", url.substr(0, info->password), kMaskedPassword, url.substr(info->at));
}

std::string encode_path_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (char ch : segment) {
    const auto byte = static_cast<unsigned char>(ch);
    if (is_ascii_alnum(byte) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out += ch;
    } else {
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

std::string prometheus_metric_name(std::string_view name) {
  std::string out = "zembrix_";
  const auto& classes = unicode();
  bool after_lowered_capital = false;
  bool has_previous = false;
  char32_t previous = 0;
  for (std::size_t i = 0; i < name.size();) {
    auto [length, c] = utf8_internal::decode_at(name, i);
    const bool valid = length != 0;
    i += valid ? length : 1;
    if (!valid) {
      out += '_';
      after_lowered_capital = false;
    } else if (c == '.') {
      out += '_';
      after_lowered_capital = false;
    } else if (is_ascii_upper(c) || (c >= 0x80 && classes.is(std::ctype_base::upper, c))) {
      if (!after_lowered_capital && has_previous && previous != '.') out += '_';
      utf8_internal::append_utf8(out, c < 0x80 ? static_cast<char32_t>(c - 'A' + 'a') : classes.lower(c));
      after_lowered_capital = true;
    } else if (is_ascii_alnum(c) || c == ':' || c == '_' ||
               (c >= 0x80 && classes.is(std::ctype_base::alpha | std::ctype_base::digit, c))) {
      utf8_internal::append_utf8(out, c);
      after_lowered_capital = false;
    } else {
      out += '_';
      after_lowered_capital = false;
    }
    has_previous = true;
    previous = valid ? c : 0xFFFD;
  }
  return out;
}

std::string render_metrics_text(const MetricsRegistry& registry) {
  std::string body;
  auto add = [&body](std::string_view kind, std::string_view name, std::int64_t value) {
    const std::string prom = prometheus_metric_name(name);
    body += fmt::format("# HELP {} Zembrix client {}: {}\n# TYPE {} {}\n{} {}\n", prom, kind, name, prom,
                        kind, prom, value);
  };
  registry.for_each_counter([&](std::string_view name, std::int64_t value) { add("counter", name, value); });
  registry.for_each_gauge([&](std::string_view name, std::int64_t value) { add("gauge", name, value); });
  return body;
}

std::string build_push_url(const PushgatewayConfig& config) {
  std::string_view endpoint = config.endpoint;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  return fmt::format("{}/metrics/job/{}/instance/{}", endpoint, encode_path_segment(config.job),
                     encode_path_segment(config.instance));
}

in_addr default_probe_target() {
  in_addr target{};
  ::inet_pton(AF_INET, "192.0.2.1", &target);
  return target;
}

std::optional<std::string> local_outbound_ip(const in_addr& target) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> result;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(80);
  peer.sin_addr = target;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0) {
    int rc;
    do {
      rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    } while (rc != 0 && errno == EINTR);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    char text[INET_ADDRSTRLEN] = {};
    if (rc == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
        ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr) {
      result = std::string(text);
    }
  }
  ::close(fd);
  return result;
}

std::string auto_pushgateway_instance(const in_addr& target) {
  return fmt::format("{}:{}", local_outbound_ip(target).value_or("127.0.0.1"), ::getpid());
}

std::shared_ptr<context::MetricsTaskHandle> spawn_pushgateway(PushgatewayConfig config,
                                                              std::shared_ptr<rt::Clock> clock) {
  std::string url = build_push_url(config);
  ZMX_INFO(kTarget, "pushgateway reporter starting", {"push_url", mask_password(url)},
           {"interval_secs", static_cast<std::uint64_t>(
                                 std::chrono::duration_cast<std::chrono::seconds>(config.interval).count())});
  auto [tx, rx] = rt::channel<std::monostate>(1);
  auto handle = std::make_shared<context::MetricsTaskHandle>();
  handle->stop = std::make_shared<std::atomic<bool>>(false);
  handle->shutdown_tx = tx;
  // The task keeps a sender of its own, so its receiver never sees the channel closed.
  handle->join.value = rt::spawn(pushgateway_loop(std::move(url), config.interval, handle->stop,
                                                  std::move(rx), std::move(tx), std::move(clock)));
  return handle;
}

rt::Task<void> push_metrics_once(http_client::HttpClient& client, std::string url) {
  std::string body = render_metrics_text();
  if (body.empty()) {
    ZMX_DEBUG(kTarget, "pushgateway: no metrics to push, skipping");
    co_return;
  }
  auto response = co_await client.post(url, std::string(kContentType), std::move(body));
  if (!response) {
    // The transport's text may quote the URL it was given.
    ZMX_WARN(kTarget, "pushgateway: HTTP request failed",
             {"error", mask_user_info_in(std::move(response.error()), url)});
    co_return;
  }
  const std::string status = http_client::status_text(response->status);
  if (response->status >= 200 && response->status <= 299) {
    ZMX_DEBUG(kTarget, "pushgateway: metrics pushed successfully", {"status", status});
    co_return;
  }
  ZMX_WARN(kTarget, "pushgateway: push failed with non-2xx status", {"status", status},
           {"body", utf8_internal::to_valid_utf8(response->body)});
}

}  // namespace zembrix_sdk::metrics::pushgateway
