// GET /impact/symbol and POST /impact/diff: the engine's impact reports, rendered like the
// command line's, with the entries of repositories the caller may not see removed.
//
// A diff is analysed from the diff and the caller's view of the index alone: nothing is read from
// the server's own disk, whose checkout may hold files the index leaves out. Its cost grows with
// the files and lines it names, so it is refused beyond fixed caps, runs on the blocking pool (the
// route asks for it) on a thread of lower priority, a few at a time, and ends at a time budget.
#include <algorithm>
#include <atomic>
#include <chrono>

#include "app/impact_render.h"
#include "app/serve/engine_view.h"
#include "app/serve/form_params.h"
#include "app/serve/index_damage.h"
#include "app/serve/low_priority.h"
#include "app/serve/routes.h"
#include "query/diff_parse.h"

namespace korvane::serve {
namespace {

// What one /impact/diff may ask for: the files it changes and the changed lines examined; the
// diffs analysed at once; how long one analysis runs before it answers with what it found.
constexpr size_t kMaxDiffFiles = 5000;
constexpr uint64_t kMaxDiffLines = 200'000;
constexpr size_t kMaxRunningDiffs = 3;
constexpr std::chrono::seconds kDiffTimeBudget{10};

std::string_view trim_blank(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// depth 2 and max_sites 500 when absent; 0 counts as 1; both clamped.
query::ImpactOpts impact_limits(std::optional<uint64_t> depth, std::optional<uint64_t> max_sites) {
  query::ImpactOpts opts;
  opts.depth = uint32_t(std::clamp<uint64_t>(depth.value_or(2), 1, kMaxDepth));
  opts.max_sites = size_t(std::clamp<uint64_t>(max_sites.value_or(500), 1, kMaxSites));
  opts.max_fanout = 200;
  return opts;
}

// An optional unsigned integer member of a JSON body; false when present and mistyped.
bool optional_unsigned(const Json& body, const char* key, uint64_t max,
                       std::optional<uint64_t>& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<int64_t>() >= 0)) {
    return false;
  }
  const uint64_t v = it->get<uint64_t>();
  if (v > max) return false;
  out = v;
  return true;
}

// Changed lines counted as the analysis examines them: at most one range's span of lines each.
uint64_t changed_lines(const std::vector<query::FileChange>& changes) {
  uint64_t n = 0;
  for (const query::FileChange& c : changes) {
    for (const auto* ranges : {&c.old_ranges, &c.new_ranges}) {
      for (auto [first, last] : *ranges) {
        if (first <= last)
          n += std::min<uint64_t>(uint64_t(last) - first + 1, query::kMaxRangeSpan + 1);
      }
    }
  }
  return n;
}

// Diff analyses running now; more are refused at once rather than queued behind them.
std::atomic<size_t> running_diffs{0};

struct DiffSlot {
  bool taken = false;
  DiffSlot() {
    size_t n = running_diffs.load();
    while (n < kMaxRunningDiffs) {
      if (running_diffs.compare_exchange_weak(n, n + 1)) {
        taken = true;
        return;
      }
    }
  }
  ~DiffSlot() {
    if (taken) running_diffs.fetch_sub(1);
  }
  DiffSlot(const DiffSlot&) = delete;
  DiffSlot& operator=(const DiffSlot&) = delete;
};

}  // namespace

void filter_report(const AllowList& allow, query::ImpactReport& report) {
  if (!allow) return;
  auto hidden = [&](const std::string& repo) { return !repo_allowed(*allow, repo); };
  std::erase_if(report.definitions, [&](const SearchHit& h) { return hidden(h.repo); });
  std::erase_if(report.sites, [&](const query::ImpactSite& s) { return hidden(s.repo); });
  std::erase_if(report.files, [&](const query::FileImpact& f) { return hidden(f.repo); });
  std::erase_if(report.importers, [&](const SearchHit& h) { return hidden(h.repo); });
}

HttpResponse impact_symbol(const AppState& state, const HttpRequest& req) {
  auto params = FormParams::parse(req.query, {"name", "depth", "max_sites"});
  if (!params.ok()) return text_reply(400, params.error().message());
  auto depth = params->u32("depth");
  if (!depth.ok()) return text_reply(400, depth.error().message());
  auto max_sites = params->u64("max_sites");
  if (!max_sites.ok()) return text_reply(400, max_sites.error().message());

  std::vector<std::string> names;
  const std::string all = params->text("name").value_or("");
  std::string_view rest = all;
  while (true) {
    const size_t comma = rest.find(',');
    std::string_view part = trim_blank(rest.substr(0, comma));
    if (!part.empty()) names.emplace_back(part);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (names.empty()) return bad_request("missing query parameter 'name'");
  if (names.size() > kMaxImpactNames) {
    return bad_request("too many names: at most " + std::to_string(kMaxImpactNames));
  }
  std::optional<uint64_t> d;
  if (*depth) d = **depth;
  const query::ImpactOpts opts = impact_limits(d, *max_sites);

  auto v = view(state, req.team_user, req.allow);
  if (!v.ok()) return internal_error(v.error().message());
  query::ImpactReport report = query::impact_symbols(**v, names, opts);
  // A damaged map or list met on the way could have left definitions or call sites out.
  if (std::optional<HttpResponse> damage = lookup_damage(**v)) return std::move(*damage);
  filter_report(req.allow, report);
  return json_reply(200, app::impact_to_json(nullptr, report));
}

HttpResponse impact_diff(const AppState& state, const HttpRequest& req) {
  auto parsed = parse_json_body(req.body);
  if (!parsed.ok()) {
    return text_reply(400, "Failed to parse the request body as JSON: " + parsed.error().message());
  }
  const Json& body = *parsed;
  auto reject = [](std::string why) {
    return text_reply(422, "Failed to deserialize the JSON body into the target type: " + why);
  };
  if (!body.is_object()) return reject("expected an object");
  auto repo_it = body.find("repo");
  auto diff_it = body.find("diff");
  if (repo_it == body.end()) return reject("missing field `repo`");
  if (diff_it == body.end()) return reject("missing field `diff`");
  if (!repo_it->is_string()) return reject("repo: invalid type, expected a string");
  if (!diff_it->is_string()) return reject("diff: invalid type, expected a string");
  std::optional<uint64_t> depth, max_sites;
  if (!optional_unsigned(body, "depth", UINT32_MAX, depth)) {
    return reject("depth: expected an unsigned 32-bit integer");
  }
  if (!optional_unsigned(body, "max_sites", UINT64_MAX, max_sites)) {
    return reject("max_sites: expected an unsigned 64-bit integer");
  }
  const std::string& repo = repo_it->get_ref<const std::string&>();
  const std::string& diff = diff_it->get_ref<const std::string&>();
  if (trim_blank(repo).empty()) return bad_request("missing 'repo'");
  if (req.allow && !repo_allowed(*req.allow, repo)) {
    return forbidden_reply();
  }
  query::ImpactOpts opts = impact_limits(depth, max_sites);

  const std::vector<query::FileChange> changes = query::parse_unified_diff(diff, true);
  if (changes.size() > kMaxDiffFiles) {
    return error_reply(413, "the diff changes " + std::to_string(changes.size()) +
                                " files; at most " + std::to_string(kMaxDiffFiles) +
                                " are analysed at once");
  }
  if (const uint64_t lines = changed_lines(changes); lines > kMaxDiffLines) {
    return error_reply(413, "the diff changes " + std::to_string(lines) + " lines; at most " +
                                std::to_string(kMaxDiffLines) + " are analysed at once");
  }
  DiffSlot slot;
  if (!slot.taken) {
    HttpResponse busy = error_reply(503, "too many diffs are being analysed; try again shortly");
    busy.headers.emplace_back("Retry-After", "1");
    return busy;
  }

  // The caller's view: its overlays over the shared index, narrowed to what it may see.
  auto v = view(state, req.team_user, req.allow);
  if (!v.ok()) return internal_error(v.error().message());
  opts.deadline = std::chrono::steady_clock::now() + kDiffTimeBudget;
  query::DiffImpact impact;
  run_at_low_priority([&] {
    impact = query::impact_changes(**v, repo, changes,
                                   query::patched_index_provider(**v, repo, changes), opts);
  });
  if (std::optional<HttpResponse> damage = lookup_damage(**v)) return std::move(*damage);
  filter_report(req.allow, impact.report);
  return json_reply(200, app::impact_to_json(&impact.changed, impact.report));
}

}  // namespace korvane::serve
