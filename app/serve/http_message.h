// One HTTP exchange as the route handlers see it: the request with its raw path, decoded path
// parameters, body and the caller's identity from the authentication decision, and the reply
// they build. The transport (http_server.h) fills the one and writes the other.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/serve/auth_config.h"
#include "types/json.h"

namespace korvane::serve {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent
  std::string path;    // the target before '?', not decoded: what routes and rules match
  std::string query;   // the target after the first '?', not decoded; empty without one
  std::vector<std::pair<std::string, std::string>> headers;  // arrival order, values unchanged
  std::string body;
  // Filled by the router: the `{name}` segments of the route, percent-decoded.
  std::vector<std::string> params;
  // Filled from the authentication decision.
  std::optional<std::string> team_user;
  AllowList allow;  // null: the caller is not restricted

  // The first field of that name, compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string content_type;  // none when empty
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// `value` as compact JSON with the JSON content type.
HttpResponse json_reply(int status, const Json& value);
// {"error": message} with `status`.
HttpResponse error_reply(int status, std::string_view message);
// 400 {"error": message}.
HttpResponse bad_request(std::string_view message);
// 500 {"error": message}.
HttpResponse internal_error(std::string_view message);
// A refusal of a parameter extractor or of the transport. Like every error the server answers,
// it is {"error": text}.
HttpResponse text_reply(int status, std::string text);
// A status with no body and no content type.
HttpResponse empty_reply(int status);

// Why the request's header fields must be refused with 400 whatever the route, or nothing. More
// than one Host or Authorization field is such a fault: the server and a proxy in front of it
// could each take a different one, and the rebinding check reads Host, authentication the
// credential.
std::optional<std::string> header_fault(
    const std::vector<std::pair<std::string, std::string>>& headers);

// ASCII case-insensitive equality, as header names compare.
bool ascii_iequal(std::string_view a, std::string_view b);

}  // namespace korvane::serve
