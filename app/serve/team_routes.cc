// POST /team/worktree and GET /team/overlays: a team member's uncommitted work as overlays.
#include "app/serve/routes.h"
#include "ingest/team_layers.h"
#include "ingest/team_remote.h"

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

// The registered name `value` stands for, through the remote-map cache: built on first use, and
// rebuilt on a miss once it is kRemoteMapMaxAge old.
std::optional<std::string> resolve_with_cache(const AppState& state, const std::string& value) {
  const std::string& data_dir = *state.data_dir;
  TeamEngines& team = *state.team;
  std::lock_guard<std::mutex> lock(team.remotes_mu);
  const auto now = std::chrono::steady_clock::now();
  if (!team.remotes) {
    team.remotes.emplace(now, ingest::remote_map(data_dir));
    return ingest::resolve_repo(data_dir, team.remotes->second, value);
  }
  if (auto name = ingest::resolve_repo(data_dir, team.remotes->second, value)) return name;
  if (now - team.remotes->first < kRemoteMapMaxAge) return std::nullopt;
  team.remotes.emplace(now, ingest::remote_map(data_dir));
  return ingest::resolve_repo(data_dir, team.remotes->second, value);
}

}  // namespace

HttpResponse team_worktree(const AppState& state, const HttpRequest& req) {
  if (!req.team_user) {
    return bad_request(
        "no user: map this token to a \"user\" in the ACL file, or send X-Korvane-User");
  }
  std::optional<std::string> repo_value = header_text(req, "X-Korvane-Repo");
  if (!repo_value) return bad_request("missing X-Korvane-Repo");
  std::optional<std::string> base = header_text(req, "X-Korvane-Base");
  if (!base) return bad_request("missing X-Korvane-Base");
  std::optional<std::string> repo = resolve_with_cache(state, *repo_value);
  if (!repo) return error_reply(404, "no registered repo matches '" + *repo_value + "'");
  if (req.allow && !repo_allowed(*req.allow, *repo)) {
    Refusal r = forbidden();
    return HttpResponse{r.status, "application/json", {}, r.body};
  }
  return error_reply(501, "overlay updates are not available yet in this build");
}

HttpResponse team_overlays(const AppState& state, const HttpRequest& req) {
  if (!req.team_user) return bad_request("no user for this request");
  Json list = Json::array();
  for (const ingest::OverlayState& o : ingest::user_overlays(*state.data_dir, *req.team_user)) {
    list.push_back(Json{{"base", o.base},
                        {"changed", o.changed},
                        {"deleted", o.deleted},
                        {"patch_hash", o.patch_hash},
                        {"repo", o.repo},
                        {"shard", o.shard ? Json(*o.shard) : Json(nullptr)},
                        {"updated_at", o.updated_at},
                        {"user", o.user}});
  }
  return json_reply(200, Json{{"overlays", std::move(list)}, {"user", *req.team_user}});
}

}  // namespace korvane::serve
