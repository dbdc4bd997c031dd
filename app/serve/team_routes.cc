// POST /team/worktree and GET /team/overlays: a team member's uncommitted work as overlays.
#include "app/serve/routes.h"

namespace korvane::serve {
namespace {

// The first value of the header, trimmed, when it is printable ASCII (tab allowed) and not blank.
std::optional<std::string> header_text(const HttpRequest& req, std::string_view name) {
  auto v = req.header(name);
  if (!v) return std::nullopt;
  for (unsigned char c : *v) {
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  }
  std::string_view s = *v;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

}  // namespace

HttpResponse team_worktree(const AppState&, const HttpRequest& req) {
  if (!req.team_user) {
    return bad_request(
        "no user: map this token to a \"user\" in the ACL file, or send X-Korvane-User");
  }
  if (!header_text(req, "X-Korvane-Repo")) return bad_request("missing X-Korvane-Repo");
  if (!header_text(req, "X-Korvane-Base")) return bad_request("missing X-Korvane-Base");
  return error_reply(501, "team overlays are not available yet in this build");
}

HttpResponse team_overlays(const AppState&, const HttpRequest& req) {
  if (!req.team_user) return bad_request("no user for this request");
  return error_reply(501, "team overlays are not available yet in this build");
}

}  // namespace korvane::serve
