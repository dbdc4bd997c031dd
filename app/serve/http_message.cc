/*
 * Builds the request and reply values the route handlers use. It finds header fields by ASCII
 * case-insensitive name and refuses a request that repeats Host or Authorization. The reply
 * helpers wrap a message as {"error": message} in a JSON reply.
 */
#include "app/serve/http_message.h"

namespace korvane::serve {

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    // Only 'A' to 'Z' are folded, by adding 32 to get the lower-case letter; bytes of 128 and
    // above must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    // Fields are searched in arrival order, so a repeated name yields its first value and the
    // later ones are never seen.
    if (ascii_iequal(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::optional<std::string> header_fault(
    const std::vector<std::pair<std::string, std::string>>& headers) {
  size_t hosts = 0, credentials = 0;
  for (const auto& [n, v] : headers) {
    // The count rises only for a matching name, because && stops at a false left side. It returns
    // on the second Host, not after the whole scan.
    if (ascii_iequal(n, "Host") && ++hosts > 1) return "more than one Host header";
    if (ascii_iequal(n, "Authorization") && ++credentials > 1) {
      return "more than one Authorization header";
    }
  }
  return std::nullopt;
}

HttpResponse json_reply(int status, const Json& value) {
  return HttpResponse{status, "application/json", {}, dump_json(value)};
}

HttpResponse error_reply(int status, std::string_view message) {
  return json_reply(status, Json{{"error", std::string(message)}});
}

HttpResponse bad_request(std::string_view message) { return error_reply(400, message); }

HttpResponse internal_error(std::string_view message) { return error_reply(500, message); }

HttpResponse text_reply(int status, std::string text) { return error_reply(status, text); }

// The empty content_type means the transport sets no Content-Type field.
HttpResponse empty_reply(int status) { return HttpResponse{status, "", {}, ""}; }

}  // namespace korvane::serve
