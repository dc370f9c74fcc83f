#pragma once

// A small HTTP client for the pushgateway push, on libcurl (proxies from the environment, HTTPS
// and URL handling come with it).
//
// A request has no time limit, so it never runs on a thread that anything waits for at exit or at
// the runtime's shutdown: each client owns one detached thread of its own that performs its
// requests one at a time on one curl handle (connections are reused between requests). The
// awaiting task gets the outcome through a oneshot; a task that is cancelled stops waiting at
// once while the request runs on. Destroying the client ends it without waiting: the request
// under way is aborted at curl's next progress check (about once a second even on a silent
// connection), the requests still queued are dropped, and the thread then releases the handle
// with its connections and ends. When the process exits, a request still under way is aborted
// the same way and its thread touches nothing more.
//
// A response body is read only up to `kMaxBodyBytes`: a longer one ends the transfer there, so a
// peer that sends an endless body costs no more memory than that.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "rt/runtime.h"

namespace zembrix_sdk::metrics::http_client {

// The most of a response body that is read.
inline constexpr std::size_t kMaxBodyBytes = 4096;

struct HttpResponse {
  long status = 0;
  // For a status outside 200..299 only: the body as received, only its first `kMaxBodyBytes`
  // bytes when it is longer; empty when reading it failed after the status had arrived.
  std::string body;
};

// "404 Not Found": the status code and its standard reason phrase ("" for an unknown code,
// giving "599").
std::string status_text(long status);

class HttpClient {
 public:
  // Initialises curl for the process on first use.
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POSTs `body` with the one header "Content-Type: <content_type>" (curl's form default and its
  // "Expect: 100-continue" are not sent). The response, or the transport's error text when no
  // status arrived (bad URL, refused or broken connection, ...). The body of a 2xx response is
  // not kept; no more than `kMaxBodyBytes` of any body is read.
  rt::Task<std::expected<HttpResponse, std::string>> post(std::string url, std::string content_type,
                                                          std::string body);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zembrix_sdk::metrics::http_client
