// POST /team/worktree and GET /team/overlays: a team member's uncommitted work as overlays.
#include "app/serve/routes.h"
#include "ingest/cas.h"
#include "ingest/team_layers.h"
#include "ingest/team_remote.h"
#include "ingest/team_update.h"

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

Json report_json(const ingest::OverlayReport& r) {
  return Json{{"base", r.base},       {"changed", r.changed},     {"cleared", r.cleared},
              {"deleted", r.deleted}, {"docs", r.docs},           {"elapsed_ms", r.elapsed_ms},
              {"repo", r.repo},       {"unchanged", r.unchanged}, {"user", r.user}};
}

// The reply to a failed update: the overlay's own rejections by their kind, anything else 500;
// the text is the message with each of its causes.
HttpResponse update_failure(const Error& error) {
  int status = error.kind() == ErrorKind::kBusy ? 409 : 500;
  if (const ingest::OverlayError* o = ingest::OverlayError::of(error)) {
    switch (o->kind) {
      case ingest::OverlayError::Kind::kUnknownRepo:
        status = 404;
        break;
      case ingest::OverlayError::Kind::kUnknownBase:
        status = 409;
        break;
      case ingest::OverlayError::Kind::kInvalid:
        status = 400;
        break;
    }
  }
  return error_reply(status, error.to_string());
}

// Opens the extraction cache and applies the patch (the route runs on the blocking pool).
HttpResponse apply_update(const std::string& data_dir, const std::string& repo,
                          const std::string& user, const std::string& base,
                          const std::string& patch) {
  Result<ingest::cas::Cas> cache = ingest::cas::Cas::open(data_dir + "/cas");
  if (!cache.ok()) return update_failure(cache.error());
  // Another update of the same overlay holding its lock is a conflict the client is told of at
  // once, not after a wait that holds a thread of the pool.
  ingest::OverlayOptions options;
  options.lock_wait = std::chrono::milliseconds(0);
  Result<ingest::OverlayReport> report =
      ingest::apply_worktree_patch(data_dir, *cache, repo, user, base, patch, options);
  if (!report.ok()) return update_failure(report.error());
  return json_reply(200, report_json(*report));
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
  const HttpResponse no_match =
      error_reply(404, "no registered repo matches '" + *repo_value + "'");
  // A restricted caller learns nothing of the repositories it may not see: whatever does not
  // resolve to a repository of its list is refused alike, registered or not. Only a name its
  // list admits may be told missing; a remote URL is never taken for a name.
  if (req.allow && !(repo && repo_allowed(*req.allow, *repo))) {
    if (!repo && ingest::name_shaped(*repo_value) && repo_allowed(*req.allow, *repo_value)) {
      return no_match;
    }
    return forbidden_reply();
  }
  if (!repo) return no_match;
  try {
    return apply_update(*state.data_dir, *repo, *req.team_user, *base, req.body);
  } catch (const std::exception& e) {
    return internal_error(std::string("overlay task failed: ") + e.what());
  } catch (...) {
    return internal_error("overlay task failed: unknown failure");
  }
}

HttpResponse team_overlays(const AppState& state, const HttpRequest& req) {
  if (!req.team_user) return bad_request("no user for this request");
  Json list = Json::array();
  for (const ingest::OverlayState& o : ingest::user_overlays(*state.data_dir, *req.team_user)) {
    // The user's overlays of repositories this caller may not see (another token of the same
    // user, or an allow list narrowed since) are not this caller's to know of.
    if (req.allow && !repo_allowed(*req.allow, o.repo)) continue;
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
