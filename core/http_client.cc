/*
 * Blocking GET and POST over the run-time-loaded libcurl. A client's constructor publishes the
 * function table in an atomic pointer that every helper reads. perform checks the URL and headers,
 * resets the reused handle and sets every option afresh. The reply is collected into a per-call
 * Transfer by two callbacks: the body callback enforces the size limit, and the header callback
 * restarts at each status line. Curl failures, timeouts and oversized bodies become errors; the
 * HTTP status is left to check_status.
 */
#include "core/http_client.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "core/curl_api.h"

namespace korvane::http {
namespace {

// Set by the first client that loads libcurl; every call below runs for a client that holds a
// handle, so it finds the table set.
std::atomic<const CurlApi*> g_curl{nullptr};
const CurlApi& curl() { return *g_curl.load(std::memory_order_acquire); }

// Folds only A–Z, so every other byte, UTF-8 included, must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Strips spaces and tabs at the front, and also CR and LF at the end, where curl's header lines
// keep their line break.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Per-call state reached by both callbacks through their user pointer. It lives on perform's stack
// for the whole transfer.
struct Transfer {
  Response response;
  size_t max_body = 0;
  bool body_too_large = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // The check comes before appending, so the body never exceeds max_body. A body of exactly
  // max_body bytes is accepted.
  if (t->response.body.size() + n > t->max_body) {
    t->body_too_large = true;
    return 0;  // makes curl stop with CURLE_WRITE_ERROR
  }
  t->response.body.append(data, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line (after an interim 100 reply): only the final reply's headers count.
    t->response.headers.clear();
    t->response.reason.clear();
    // For "HTTP/1.1 404 Not Found\r\n" the first space skips the version and the second skips the
    // code, so trim leaves "Not Found". A line with no second space gives an empty reason.
    std::string_view rest = line;
    size_t sp = rest.find(' ');
    if (sp != std::string_view::npos) {
      rest.remove_prefix(sp + 1);
      sp = rest.find(' ');
      t->response.reason = sp == std::string_view::npos ? "" : std::string(trim(rest.substr(sp)));
    }
    return n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view name = trim(line.substr(0, colon));
    if (iequals(name, "Content-Length")) {
      // One allocation for the whole body (bounded by the limit), with some slack so that a
      // parser that wants padding after the text need not copy it.
      std::string_view digits = trim(line.substr(colon + 1));
      size_t len = 0;
      // Fewer than 19 digits keeps len below 10^18, so it cannot overflow. Any non-digit clears
      // ok, and a length over the limit skips the reservation while on_body still enforces the
      // limit.
      bool ok = !digits.empty() && digits.size() < 19;
      for (char ch : digits) ok = ok && ch >= '0' && ch <= '9', len = len * 10 + size_t(ch - '0');
      if (ok && len <= t->max_body) t->response.body.reserve(len + 64);
    }
    // Lines without a colon, such as the blank line that ends the headers, are not recorded.
    t->response.headers.push_back(Header{std::string(trim(line.substr(0, colon))),
                                         std::string(trim(line.substr(colon + 1)))});
  }
  return n;
}

// Scheme and host of an absolute URL, through curl's own parser so that the check sees the host
// that curl will connect to.
Status check_scheme(std::string_view url) {
  CURLU* u = curl().curl_url();
  if (u == nullptr) return Error("out of memory parsing a URL");
  std::string text(url);
  Status status = ok_status();
  char* scheme = nullptr;
  char* host = nullptr;
  // The scheme and host are read only after the whole URL has parsed. No branch returns early, so
  // the strings and the handle are released below in every case.
  if (curl().curl_url_set(u, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK ||
      curl().curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
      curl().curl_url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    status = Error::invalid_input("invalid URL " + redact_url(url));
  } else if (iequals(scheme, "https")) {
    // always allowed
  } else if (iequals(scheme, "http") && is_loopback_host(host)) {
    // plain HTTP to this machine only
  } else {
    status = Error::invalid_input(
        "refusing " + std::string(scheme) +
        " URL (https is required except for loopback hosts): " + redact_url(url));
  }
  curl().curl_free(scheme);
  curl().curl_free(host);
  curl().curl_url_cleanup(u);
  return status;
}

}  // namespace

// A linear scan in arrival order, so when a name repeats the earliest header wins.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

HttpClient::HttpClient(Options options) : options_(options) {
  Result<const CurlApi*> api = curl_api();
  if (!api.ok()) return;  // without libcurl there is no handle, which perform reports
  // curl_api returns one table per process, so every client stores the same pointer. The release
  // store pairs with the acquire load in curl().
  g_curl.store(*api, std::memory_order_release);
  curl_ = curl().curl_easy_init();
}

HttpClient::~HttpClient() {
  if (curl_ != nullptr) curl().curl_easy_cleanup(static_cast<CURL*>(curl_));
}

// The moved-from client is left with no handle, so its destructor does nothing.
HttpClient::HttpClient(HttpClient&& other) noexcept
    : options_(other.options_), curl_(std::exchange(other.curl_, nullptr)) {}

HttpClient& HttpClient::operator=(HttpClient&& other) noexcept {
  if (this != &other) {
    // The old handle is freed before the other's is taken; a move onto itself changes nothing.
    if (curl_ != nullptr) curl().curl_easy_cleanup(static_cast<CURL*>(curl_));
    options_ = other.options_;
    curl_ = std::exchange(other.curl_, nullptr);
  }
  return *this;
}

Result<Response> HttpClient::post_json(std::string_view url, std::string_view body,
                                       std::span<const Header> headers) {
  // Copied so that perform hands curl a pointer and size that stay valid for the whole transfer.
  std::string owned(body);
  return perform(url, &owned, headers);
}

Result<Response> HttpClient::get(std::string_view url, std::span<const Header> headers) {
  return perform(url, nullptr, headers);
}

Result<Response> HttpClient::perform(std::string_view url, const std::string* body,
                                     std::span<const Header> headers) {
  if (curl_ == nullptr) return Error("could not create an HTTP handle");
  // With https_only off the scheme is not checked here, but the protocol option below still limits
  // transfers to http and https.
  if (options_.https_only) KORVANE_TRY_STATUS(check_scheme(url));
  for (const Header& h : headers) {
    // A header line is sent as given: a line break inside would start another header.
    if (h.name.find_first_of("\r\n:") != std::string::npos ||
        h.value.find_first_of("\r\n") != std::string::npos ||
        h.value.find('\0') != std::string::npos) {
      return Error::invalid_input("header " + h.name + " holds a line break or a colon");
    }
  }
  CURL* c = static_cast<CURL*>(curl_);
  curl().curl_easy_reset(c);  // keeps the connection cache, forgets the previous call's options

  std::string url_text(url);
  Transfer t;
  t.max_body = options_.max_body_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* list = nullptr;
  // `list` advances only on success, so after a failure the part already built is still freed
  // below.
  auto append = [&list](const std::string& line) {
    curl_slist* next = curl().curl_slist_append(list, line.c_str());
    if (next != nullptr) list = next;
    return next != nullptr;
  };
  bool ok = true;
  if (body != nullptr) ok = ok && append("Content-Type: application/json");
  ok = ok && append("Expect:");  // no "100-continue" round trip before large bodies
  for (const Header& h : headers) ok = ok && append(h.name + ": " + h.value);
  if (!ok) {
    curl().curl_slist_free_all(list);
    return Error("out of memory building request headers");
  }

  curl().curl_easy_setopt(c, CURLOPT_URL, url_text.c_str());
  curl().curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A 3xx reply comes back as it is, so the scheme check above covers every host contacted.
  curl().curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl().curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl().curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // NOSIGNAL keeps curl from using signals for its timeouts, which matters when clients run on
  // several threads.
  curl().curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl().curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl().curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl().curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl().curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl().curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl().curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  if (options_.connect_timeout_ms > 0)
    curl().curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, options_.connect_timeout_ms);
  if (options_.total_timeout_ms > 0)
    curl().curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, options_.total_timeout_ms);
  if (options_.low_speed_time_s > 0) {
    curl().curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, options_.low_speed_bytes_per_s);
    curl().curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, options_.low_speed_time_s);
  }
  if (body != nullptr) {
    curl().curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl().curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl().curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    curl().curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }

  // The status code is read even when the transfer failed, but it is used only when rc is
  // CURLE_OK.
  CURLcode rc = curl().curl_easy_perform(c);
  long status = 0;
  curl().curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // The list and the error buffer must outlive the handle's use of them.
  curl().curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl().curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl().curl_slist_free_all(list);

  // Checked before rc: the refused write ends the transfer with CURLE_WRITE_ERROR, and this
  // message names the real cause.
  if (t.body_too_large) {
    return Error("reply body is larger than " + std::to_string(options_.max_body_bytes) + " bytes");
  }
  if (rc != CURLE_OK) {
    // errbuf holds curl's detailed message when it wrote one; otherwise this uses the generic text
    // for the code.
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : curl().curl_easy_strerror(rc);
    ErrorKind kind = rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kTimedOut : ErrorKind::kIo;
    return Error(std::move(text), kind);
  }
  t.response.status = status;
  return std::move(t.response);
}

Status check_status(const Response& response) {
  if (response.status < 400) return ok_status();
  std::string text = "HTTP status " + std::to_string(response.status);
  if (!response.reason.empty()) text += " " + response.reason;
  return Error(std::move(text), ErrorKind::kIo);
}

std::string redact_url(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out.append(url.substr(start + at + 1));
  return out;
}

bool is_loopback_host(std::string_view host) {
  // Removes the brackets of an IPv6 host as written in a URL, such as "[::1]".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (iequals(host, "localhost")) return true;
  std::string text(host);
  unsigned char addr[16];
  if (inet_pton(AF_INET, text.c_str(), addr) == 1) return addr[0] == 127;
  if (inet_pton(AF_INET6, text.c_str(), addr) == 1) {
    static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(addr, kLoopback6, 16) == 0;
  }
  return false;
}

}  // namespace korvane::http
