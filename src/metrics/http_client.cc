#include "metrics/http_client.h"

// g++ 12 misreads the recycling allocator of asio's coroutine frames in this unit as a
// new/delete mismatch; the frames are allocated and freed by the same class operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <curl/curl.h>
#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "rt/channel.h"

namespace zembrix_sdk::metrics::http_client {
namespace {

using Outcome = std::expected<HttpResponse, std::string>;

// Set once the process has begun to exit: requests still under way are aborted and their threads
// return without touching anything else.
std::atomic<bool> g_exiting{false};

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::atexit([] { g_exiting.store(true, std::memory_order_release); });
  });
}

struct Job {
  std::string url;
  std::string content_type;
  std::string body;
  rt::OneshotSender<Outcome> reply;
};

// What one transfer gathers of the response body: at most `kMaxBodyBytes`.
struct Transfer {
  std::string body;
  bool cut = false;  // the body went on past the bound and the transfer was ended there
};

std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  const std::size_t room = kMaxBodyBytes - transfer.body.size();
  if (length > room) {
    transfer.body.append(data, room);
    transfer.cut = true;
    return 0;  // any count other than `length` makes curl end the transfer
  }
  transfer.body.append(data, length);
  return length;
}

}  // namespace

struct HttpClient::State {
  std::mutex mu;
  std::condition_variable wake;
  std::deque<Job> jobs;
  // Set by the client's destructor, under `mu` for `wake`; the progress checks of the request
  // under way read it without the lock.
  std::atomic<bool> closing{false};
};

namespace {

// The progress check of a transfer: a non-zero result aborts it.
int abort_when_abandoned(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& state = *static_cast<const HttpClient::State*>(user);
  return g_exiting.load(std::memory_order_acquire) || state.closing.load(std::memory_order_acquire) ? 1 : 0;
}

Outcome perform(CURL* curl, const Job& job, HttpClient::State& state) {
  Transfer transfer;
  char error[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("Content-Type: " + job.content_type).c_str());
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, job.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, job.body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(job.body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abort_when_abandoned);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &state);
  const CURLcode code = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 0) {
    // A status arrived: a failure while reading the body leaves the body empty, while a body
    // cut at the bound keeps what was read of it.
    if ((code != CURLE_OK && !transfer.cut) || (status >= 200 && status <= 299)) transfer.body.clear();
    return HttpResponse{status, std::move(transfer.body)};
  }
  std::string text = error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(code));
  return std::unexpected(std::move(text));
}

// The client's thread: performs the queued requests in order until the client is gone; the
// requests still queued then are dropped (their awaiters see the client stopped).
void serve(std::shared_ptr<HttpClient::State> state) {
  CURL* curl = curl_easy_init();
  while (true) {
    Job job;
    {
      std::unique_lock lock(state->mu);
      state->wake.wait(lock, [&] { return state->closing || !state->jobs.empty(); });
      if (state->closing) break;
      job = std::move(state->jobs.front());
      state->jobs.pop_front();
    }
    Outcome outcome =
        curl ? perform(curl, job, *state) : std::unexpected(std::string("cannot create a curl handle"));
    if (g_exiting.load(std::memory_order_acquire)) return;  // leave everything as it is
    (void)std::move(job.reply).send(std::move(outcome));
  }
  if (curl) curl_easy_cleanup(curl);
}

}  // namespace

HttpClient::HttpClient() : state_(std::make_shared<State>()) {
  init_curl_once();
  std::thread(serve, state_).detach();
}

HttpClient::~HttpClient() {
  {
    std::lock_guard lock(state_->mu);
    state_->closing.store(true, std::memory_order_release);
  }
  state_->wake.notify_all();
}

rt::Task<std::expected<HttpResponse, std::string>> HttpClient::post(std::string url, std::string content_type,
                                                                    std::string body) {
  auto [tx, rx] = rt::oneshot<Outcome>();
  {
    std::lock_guard lock(state_->mu);
    state_->jobs.push_back(Job{std::move(url), std::move(content_type), std::move(body), std::move(tx)});
  }
  state_->wake.notify_one();
  auto outcome = co_await rx.recv();
  if (!outcome) co_return std::unexpected(std::string("the HTTP client stopped"));
  co_return std::move(*outcome);
}

std::string status_text(long status) {
  std::string_view reason;
  switch (status) {
    case 100:
      reason = "Continue";
      break;
    case 101:
      reason = "Switching Protocols";
      break;
    case 200:
      reason = "OK";
      break;
    case 201:
      reason = "Created";
      break;
    case 202:
      reason = "Accepted";
      break;
    case 203:
      reason = "Non Authoritative Information";
      break;
    case 204:
      reason = "No Content";
      break;
    case 205:
      reason = "Reset Content";
      break;
    case 206:
      reason = "Partial Content";
      break;
    case 300:
      reason = "Multiple Choices";
      break;
    case 301:
      reason = "Moved Permanently";
      break;
    case 302:
      reason = "Found";
      break;
    case 303:
      reason = "See Other";
      break;
    case 304:
      reason = "Not Modified";
      break;
    case 307:
      reason = "Temporary Redirect";
      break;
    case 308:
      reason = "Permanent Redirect";
      break;
    case 400:
      reason = "Bad Request";
      break;
    case 401:
      reason = "Unauthorized";
      break;
    case 402:
      reason = "Payment Required";
      break;
    case 403:
      reason = "Forbidden";
      break;
    case 404:
      reason = "Not Found";
      break;
    case 405:
      reason = "Method Not Allowed";
      break;
    case 406:
      reason = "Not Acceptable";
      break;
    case 407:
      reason = "Proxy Authentication Required";
      break;
    case 408:
      reason = "Request Timeout";
      break;
    case 409:
      reason = "Conflict";
      break;
    case 410:
      reason = "Gone";
      break;
    case 411:
      reason = "Length Required";
      break;
    case 412:
      reason = "Precondition Failed";
      break;
    case 413:
      reason = "Payload Too Large";
      break;
    case 414:
      reason = "URI Too Long";
      break;
    case 415:
      reason = "Unsupported Media Type";
      break;
    case 416:
      reason = "Range Not Satisfiable";
      break;
    case 417:
      reason = "Expectation Failed";
      break;
    case 421:
      reason = "Misdirected Request";
      break;
    case 422:
      reason = "Unprocessable Entity";
      break;
    case 425:
      reason = "Too Early";
      break;
    case 426:
      reason = "Upgrade Required";
      break;
    case 428:
      reason = "Precondition Required";
      break;
    case 429:
      reason = "Too Many Requests";
      break;
    case 431:
      reason = "Request Header Fields Too Large";
      break;
    case 451:
      reason = "Unavailable For Legal Reasons";
      break;
    case 500:
      reason = "Internal Server Error";
      break;
    case 501:
      reason = "Not Implemented";
      break;
    case 502:
      reason = "Bad Gateway";
      break;
    case 503:
      reason = "Service Unavailable";
      break;
    case 504:
      reason = "Gateway Timeout";
      break;
    case 505:
      reason = "HTTP Version Not Supported";
      break;
    case 507:
      reason = "Insufficient Storage";
      break;
    case 511:
      reason = "Network Authentication Required";
      break;
    default:
      break;
  }
  return reason.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, reason);
}

}  // namespace zembrix_sdk::metrics::http_client
