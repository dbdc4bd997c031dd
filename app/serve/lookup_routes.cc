// GET /symbol/{name}, /calls/{name}, /outline and /span: one name or one file, on the caller's
// view, restricted to the repositories the caller may see.
#include "app/hit_json.h"
#include "app/outline_render.h"
#include "app/serve/engine_view.h"
#include "app/serve/form_params.h"
#include "app/serve/index_damage.h"
#include "app/serve/routes.h"
#include "query/outlines.h"
#include "query/symbol_lookup.h"

namespace korvane::serve {
namespace {

template <typename Lookup>
HttpResponse name_lookup(const AppState& state, const HttpRequest& req, Lookup lookup) {
  const std::string& name = req.params.at(0);
  auto v = view(state, req.team_user, req.allow);
  if (!v.ok()) return json_reply(200, Json::array());
  std::vector<SearchHit> hits = lookup(**v, name, kLookupRows);
  // A damaged list may have held rows: say so rather than answer without them.
  if (std::optional<HttpResponse> damage = lookup_damage(**v)) return std::move(*damage);
  if (req.allow) {
    std::erase_if(hits, [&](const SearchHit& h) { return !repo_allowed(*req.allow, h.repo); });
  }
  return json_reply(200, app::hits_to_json(hits));
}

struct FileParamsCheck {
  std::optional<HttpResponse> refusal;
  std::string repo, path;
  std::optional<uint32_t> start, end;
};

// The query-string checks shared by /outline and /span, in their order.
FileParamsCheck file_params(const HttpRequest& req) {
  FileParamsCheck out;
  auto params = FormParams::parse(req.query, {"repo", "path", "start", "end"});
  if (!params.ok()) {
    out.refusal = text_reply(400, params.error().message());
    return out;
  }
  auto start = params->u32("start");
  auto end = params->u32("end");
  if (!start.ok() || !end.ok()) {
    out.refusal = text_reply(400, (!start.ok() ? start : end).error().message());
    return out;
  }
  out.repo = params->text("repo").value_or("");
  out.path = params->text("path").value_or("");
  if (out.repo.empty() || out.path.empty()) {
    out.refusal = bad_request("missing query parameters 'repo' and 'path'");
    return out;
  }
  // Before the engine is asked: a caller learns nothing of a repository it may not see.
  if (req.allow && !repo_allowed(*req.allow, out.repo)) {
    out.refusal = forbidden_reply();
    return out;
  }
  out.start = *start;
  out.end = *end;
  return out;
}

}  // namespace

HttpResponse symbol(const AppState& state, const HttpRequest& req) {
  return name_lookup(state, req, [](const query::Engine& e, const std::string& n, size_t limit) {
    return query::find_symbol(e, n, limit);
  });
}

HttpResponse calls(const AppState& state, const HttpRequest& req) {
  return name_lookup(state, req, [](const query::Engine& e, const std::string& n, size_t limit) {
    return query::who_calls(e, n, limit);
  });
}

HttpResponse outline(const AppState& state, const HttpRequest& req) {
  FileParamsCheck p = file_params(req);
  if (p.refusal) return std::move(*p.refusal);
  auto v = view(state, req.team_user, req.allow);
  if (!v.ok()) return internal_error(v.error().message());
  auto items = query::outline(**v, p.repo, p.path);
  if (!items.ok()) return damaged_index(**v, items.error());
  // A file the damaged index could not find is damage, not a file that is not indexed.
  if (std::optional<HttpResponse> damage = lookup_damage(**v)) return std::move(*damage);
  if (!*items) return error_reply(404, "not indexed");
  return json_reply(200, app::outline_to_json(p.repo, p.path, **items));
}

HttpResponse span(const AppState& state, const HttpRequest& req) {
  FileParamsCheck p = file_params(req);
  if (p.refusal) return std::move(*p.refusal);
  uint32_t first = p.start.value_or(1);
  if (first == 0) first = 1;
  const uint32_t last = p.end ? *p.end : (first > UINT32_MAX - 59 ? UINT32_MAX : first + 59);
  auto v = view(state, req.team_user, req.allow);
  if (!v.ok()) return internal_error(v.error().message());
  auto text = query::read_span(**v, p.repo, p.path, first, last);
  if (!text.ok()) return damaged_index(**v, text.error());
  if (std::optional<HttpResponse> damage = lookup_damage(**v)) return std::move(*damage);
  if (!*text) return error_reply(404, "not indexed");
  return json_reply(200, Json{{"end", (*text)->last_line},
                              {"path", p.path},
                              {"repo", p.repo},
                              {"start", first},
                              {"text", (*text)->text}});
}

}  // namespace korvane::serve
