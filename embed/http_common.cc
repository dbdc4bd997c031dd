/*
 * Shared helpers for embedding endpoints over HTTP: client options, a bearer header, and POSTs
 * that turn transport and status failures into errors naming the request kind and the redacted
 * URL. post_for_json builds on post_for_body and turns parser exceptions into invalid-data errors.
 */
#include "embed/http_common.h"

#include <exception>
#include <utility>

namespace korvane::embed {

http::Options endpoint_options() {
  http::Options o;
  // Plain http endpoints are allowed; bodies are capped at 256 << 20 = 268,435,456 bytes.
  o.https_only = false;
  o.max_body_bytes = size_t{256} << 20;
  return o;
}

std::vector<http::Header> bearer_headers(const std::string& key) {
  std::vector<http::Header> h;
  // An empty key sends no Authorization header.
  if (!key.empty()) h.push_back({"Authorization", "Bearer " + key});
  return h;
}

Result<std::string> post_for_body(http::HttpClient& client, const std::string& url,
                                  const std::string& body, const std::vector<http::Header>& headers,
                                  std::string_view what) {
  // The wrapped error keeps the kind of the underlying one.
  auto fail = [&](const Error& e) {
    return Error(
        std::string(what) + " request to " + http::redact_url(url) + " failed: " + e.to_string(),
        e.kind());
  };
  Result<http::Response> r = client.post_json(url, body, headers);
  if (!r.ok()) return fail(r.error());
  if (Status s = http::check_status(*r); !s.ok()) return fail(s.error());
  return std::move(r->body);
}

Error not_json(std::string_view what, const std::string& url, std::string parser_message) {
  return Error::invalid_data(std::move(parser_message))
      .context(std::string(what) + " response from " + http::redact_url(url) + " is not JSON");
}

Result<Json> post_for_json(http::HttpClient& client, const std::string& url,
                           const std::string& body, const std::vector<http::Header>& headers,
                           std::string_view what) {
  KORVANE_ASSIGN_OR_RETURN(std::string reply, post_for_body(client, url, body, headers, what));
  try {
    // The parser throws on bad input; the catch turns that into an error, so callers always get a
    // Result.
    return Json::parse(reply);
  } catch (const std::exception& e) {
    return not_json(what, url, e.what());
  }
}

}  // namespace korvane::embed
