#include "embed/http_common.h"

#include <exception>

namespace korvane::embed {

http::Options endpoint_options() {
  http::Options o;
  o.https_only = false;
  o.max_body_bytes = size_t{256} << 20;
  return o;
}

std::vector<http::Header> bearer_headers(const std::string& key) {
  std::vector<http::Header> h;
  if (!key.empty()) h.push_back({"Authorization", "Bearer " + key});
  return h;
}

Result<Json> post_for_json(http::HttpClient& client, const std::string& url,
                           const std::string& body, const std::vector<http::Header>& headers,
                           std::string_view what) {
  auto fail = [&](const Error& e) {
    return Error(
        std::string(what) + " request to " + http::redact_url(url) + " failed: " + e.to_string(),
        e.kind());
  };
  Result<http::Response> r = client.post_json(url, body, headers);
  if (!r.ok()) return fail(r.error());
  if (Status s = http::check_status(*r); !s.ok()) return fail(s.error());
  try {
    return Json::parse(r->body);
  } catch (const std::exception& e) {
    return Error::invalid_data(e.what()).context(std::string(what) + " response from " +
                                                 http::redact_url(url) + " is not JSON");
  }
}

}  // namespace korvane::embed
