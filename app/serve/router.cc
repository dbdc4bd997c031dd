/*
 * Matches requests against registered routes by splitting paths at '/' and comparing segment by
 * segment, then runs the chosen handler behind a JSON content-type check and an exception barrier.
 * add stores each pattern pre-split; match walks routes in registration order, gathering other
 * methods for the Allow list and decoding `{name}` captures only once a route fits; dispatch takes
 * a route that match returned. The JSON helpers check a media type and parse a body under a
 * nesting cap.
 */
#include "app/serve/router.h"

#include <exception>

#include "app/mcp/stdio.h"
#include "app/serve/form_params.h"
#include "core/log.h"
#include "core/utf8.h"

namespace korvane::serve {
namespace {

// Empty pieces are kept: "/a/" gives "", "a", "" and "" gives one empty piece, so leading,
// trailing or doubled slashes change the segment count. The views point into `path`.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

bool is_param(std::string_view segment) {
  return segment.size() >= 3 && segment.front() == '{' && segment.back() == '}';
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

void Router::add(std::string method, std::string pattern, Handler handler, RouteOptions options) {
  Route r;
  r.method = std::move(method);
  // Segments are copied into strings before `pattern` is moved, because the views from split_path
  // point into its buffer.
  for (std::string_view s : split_path(pattern)) r.segments.emplace_back(s);
  r.pattern = std::move(pattern);
  r.handler = std::move(handler);
  r.options = options;
  routes_.push_back(std::move(r));
}

RouteMatch Router::match(std::string_view method, std::string_view raw_path) const {
  const std::vector<std::string_view> parts = split_path(raw_path);
  RouteMatch out;
  for (const Route& r : routes_) {
    if (r.segments.size() != parts.size()) continue;
    bool fits = true;
    for (size_t i = 0; i < parts.size() && fits; ++i) {
      // Literal segments compare raw bytes, so "/%73earch" never fits "/search"; a `{name}`
      // segment takes any non-empty piece.
      fits = is_param(r.segments[i]) ? !parts[i].empty() : r.segments[i] == parts[i];
    }
    if (!fits) continue;
    // A fitting route under another method adds that method to the Allow list, in registration
    // order, even after a route of this method was found.
    if (r.method != method) {
      if (!out.allow.empty()) out.allow += ",";
      out.allow += r.method;
      continue;
    }
    if (out.kind == RouteMatch::Kind::kFound) continue;  // the first registration wins
    out.kind = RouteMatch::Kind::kFound;
    out.route = &r;
    // Captures go into params in path order, decoded only now: "parse%5Fconfig" becomes
    // "parse_config".
    for (size_t i = 0; i < parts.size(); ++i) {
      if (!is_param(r.segments[i])) continue;
      std::string decoded = percent_decode(parts[i], false);
      // The first capture decoding to invalid UTF-8, such as "%FF", ends matching with kBadPath
      // and no route.
      if (!utf8::is_valid(decoded)) {
        out.kind = RouteMatch::Kind::kBadPath;
        out.route = nullptr;
        out.reason = "Invalid URL: Cannot parse `" + std::string(parts[i]) +
                     "`: the decoded segment is not valid UTF-8";
        return out;
      }
      out.params.push_back(std::move(decoded));
    }
  }
  // 405 only when no route of this method fits but one of another method does.
  if (out.kind == RouteMatch::Kind::kNotFound && !out.allow.empty()) {
    out.kind = RouteMatch::Kind::kMethodNotAllowed;
  }
  return out;
}

HttpResponse Router::dispatch(const Route& route, HttpRequest& request) const {
  if (route.options.json_body) {
    auto type = request.header("Content-Type");
    if (!type || !is_json_content_type(*type)) {
      return text_reply(415, "Expected request with `Content-Type: application/json`");
    }
  }
  try {
    return route.handler(request);
  } catch (const std::exception& e) {
    log::error("korvane::serve", "handler failed",
               {{"method", request.method}, {"path", request.path}, {"error", e.what()}});
  } catch (...) {
    log::error("korvane::serve", "handler failed",
               {{"method", request.method}, {"path", request.path}});
  }
  return internal_error("internal error");
}

bool is_json_content_type(std::string_view value) {
  // Type and subtype come from the trimmed text before any ';'. Example: "application/vnd.x+json;
  // charset=utf-8" gives sub "vnd.x+json", ten bytes ending in "+json", so true; a bare "+json"
  // subtype fails the size > 5 test.
  std::string_view mime = trim_ascii(value.substr(0, value.find(';')));
  const size_t slash = mime.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = mime.substr(0, slash), sub = mime.substr(slash + 1);
  if (!ascii_iequal(type, "application")) return false;
  if (ascii_iequal(sub, "json")) return true;
  return sub.size() > 5 && ascii_iequal(sub.substr(sub.size() - 5), "+json");
}

Result<Json> parse_json_body(std::string_view body) {
  // Depth is checked before parsing, so a body nested too deep is refused without being parsed.
  if (mcp::json_nesting(body, kMaxBodyNesting) > kMaxBodyNesting) {
    return Error::invalid_input("nesting deeper than " + std::to_string(kMaxBodyNesting) +
                                " levels");
  }
  try {
    return Json::parse(body);
  } catch (const Json::exception& e) {
    std::string_view s = e.what();
    // A message shaped "[tag] text" loses the bracketed prefix and its space, leaving only the
    // text.
    if (size_t close = s.find("] "); !s.empty() && s[0] == '[' && close != s.npos) {
      s.remove_prefix(close + 2);
    }
    return Error::invalid_input(std::string(s));
  }
}

}  // namespace korvane::serve
