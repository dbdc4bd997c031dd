// A small blocking HTTP client over libcurl, for the embedding and rerank endpoints, the REST
// listings of remote sources and OIDC discovery.
//
// One `HttpClient` owns one curl handle and reuses its connections across calls; it is not safe to
// share between threads (make one per call or per thread). Redirects are never followed and TLS
// certificates are always verified. A call returns the reply whatever its status; the caller
// decides what a status means (`check_status` turns 400 and above into an error).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/result.h"

namespace korvane::http {

struct Options {
  // Zero means "no limit of our own" for each of the four time limits.
  long connect_timeout_ms = 0;
  long total_timeout_ms = 0;
  // Abort when fewer than `low_speed_bytes_per_s` bytes per second arrive for `low_speed_time_s`
  // seconds in a row (e.g. 1 and 30 for a stalled peer).
  long low_speed_bytes_per_s = 0;
  long low_speed_time_s = 0;
  // Replies with a longer body fail instead of growing without bound.
  size_t max_body_bytes = size_t{64} << 20;
  // Refuse plain http:// except to a loopback host (localhost, 127.0.0.0/8, ::1).
  bool https_only = true;
};

struct Header {
  std::string name;
  std::string value;
};

struct Response {
  long status = 0;
  // The status line's reason phrase ("Internal Server Error"); may be empty.
  std::string reason;
  std::vector<Header> headers;  // the final reply's headers, in arrival order
  std::string body;

  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
};

class HttpClient {
 public:
  explicit HttpClient(Options options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  HttpClient(HttpClient&& other) noexcept;
  HttpClient& operator=(HttpClient&& other) noexcept;

  // POST with `Content-Type: application/json`, the body as given and the extra headers.
  Result<Response> post_json(std::string_view url, std::string_view body,
                             std::span<const Header> headers = {});
  // GET with the extra headers.
  Result<Response> get(std::string_view url, std::span<const Header> headers = {});

 private:
  Result<Response> perform(std::string_view url, const std::string* body,
                           std::span<const Header> headers);

  Options options_;
  void* curl_ = nullptr;  // CURL*, kept opaque so that callers need not include curl.h
};

// An error for a reply status of 400 or more: "HTTP status 500 Internal Server Error".
Status check_status(const Response& response);

// The URL without its `user:password@` part, for messages and logs.
std::string redact_url(std::string_view url);

// True when `host` (as it appears in a URL, IPv6 in brackets or not) names the loopback.
bool is_loopback_host(std::string_view host);

}  // namespace korvane::http
