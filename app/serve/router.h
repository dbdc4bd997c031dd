// The route table of the HTTP server: method and path patterns matched on the raw path (the bytes
// the authentication rules read; only `{name}` segments are decoded, after matching), each with
// its body rules, plus what every route shares: the authentication decision that runs before
// routing and the handler wrapper that turns a failing handler into a 500.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/serve/auth_middleware.h"
#include "app/serve/http_message.h"
#include "types/json.h"
#include "types/result.h"

namespace korvane::serve {

// Bodies a route reads at most, unless the route says otherwise.
inline constexpr size_t kDefaultBodyLimit = size_t(2) << 20;

using Handler = std::function<HttpResponse(HttpRequest&)>;

struct RouteOptions {
  bool reads_body = false;  // the body is read (under body_limit) before the handler runs
  size_t body_limit = kDefaultBodyLimit;
  bool json_body = false;  // the body must come as application/json
  bool blocking = false;   // the handler runs on the blocking pool, not on a request thread
  // The request takes its thread through the fair share among callers (caller_scheduler.h);
  // off for routes that answer from memory at once.
  bool per_caller_bound = true;
};

struct Route {
  std::string method;
  std::string pattern;
  std::vector<std::string> segments;  // the pattern split at '/'
  Handler handler;
  RouteOptions options;
};

struct RouteMatch {
  enum class Kind { kFound, kNotFound, kMethodNotAllowed, kBadPath };
  Kind kind = Kind::kNotFound;
  const Route* route = nullptr;
  std::vector<std::string> params;  // decoded `{name}` segments
  std::string allow;                // 405: the registered methods, comma-separated
  std::string reason;               // kBadPath: the plain-text refusal
};

class Router {
 public:
  // `pattern` is a path whose segments are literal or `{name}` (one non-empty segment).
  void add(std::string method, std::string pattern, Handler handler, RouteOptions options = {});
  RouteMatch match(std::string_view method, std::string_view raw_path) const;
  // Runs the route's handler on a request whose body (if any) was read: the content-type rule of
  // JSON routes first (415), then the handler; an exception out of it becomes a 500 with the
  // message "internal error" and an error log line.
  HttpResponse dispatch(const Route& route, HttpRequest& request) const;

  const std::vector<Route>& routes() const { return routes_; }

  // The authentication decision run for every request before routing (the fallback included),
  // first on the request thread without `may_block`; a kPending decision (it needs the OIDC
  // provider's keys fetched) is asked again with `may_block` off the request threads.
  std::function<AuthDecision(const RequestHead&, bool may_block)> authenticate;

 private:
  std::vector<Route> routes_;
};

// Whether a Content-Type value names JSON: application/json or application/*+json, parameters
// allowed.
bool is_json_content_type(std::string_view value);

// Parses a request body as one JSON value, at most kMaxBodyNesting levels deep; the error is the
// reader's message.
inline constexpr size_t kMaxBodyNesting = 128;
Result<Json> parse_json_body(std::string_view body);

}  // namespace korvane::serve
