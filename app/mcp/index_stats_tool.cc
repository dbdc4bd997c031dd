/*
 * Builds the index_stats answer. stats_text and stats_payload both read the engine's statistics
 * and, when the engine has a data directory, each repository's saved state. The text form drops
 * repositories whose state does not load, while the JSON form keeps them as a bare name.
 * index_stats adds seven days of usage, any error from check_no_restart and the session's current
 * repository, then picks the form from the call's format.
 */
#include "app/mcp/index_stats_tool.h"

#include <map>

#include "app/mcp/mcp_text.h"
#include "app/mcp/tool_arms.h"
#include "app/sessions/usage.h"
#include "core/utf8.h"
#include "embed/model_restart.h"
#include "ingest/repo_state.h"

namespace korvane::mcp {
namespace {

// One repository whose state loaded: its saved path decoded lossily, its indexed_at timestamp and
// whether it is a plain folder.
struct Row {
  std::string name, path, indexed_at;
  bool plain = false;
};

std::string plural(uint64_t n) { return n == 1 ? "" : "s"; }

// The folder at least two repositories sit in directly under their own name; among equal counts
// the first in byte order.
std::optional<std::string> root_of(const std::vector<Row>& rows) {
  std::map<std::string, uint64_t> parents;
  for (const Row& r : rows) {
    // A row counts toward a parent only when its path ends in its name right after a separator.
    // "/w/src/api" named "api" gives "/w/src/". "/w/srcapi" named "api" leaves "/w/src" and is
    // skipped.
    if (r.path.size() <= r.name.size()) continue;
    if (r.path.compare(r.path.size() - r.name.size(), r.name.size(), r.name) != 0) continue;
    std::string parent = r.path.substr(0, r.path.size() - r.name.size());
    if (parent.back() != '/' && parent.back() != '\\') continue;
    ++parents[parent];
  }
  std::optional<std::string> best;
  // Starting at 1 and requiring a strictly larger count means a parent needs two rows. Because the
  // map runs in byte order, a later parent with an equal count never replaces the earlier one.
  uint64_t best_count = 1;
  for (const auto& [parent, count] : parents) {
    if (count > best_count) {
      best = parent;
      best_count = count;
    }
  }
  return best;
}

}  // namespace

std::string stats_text(const query::Engine& engine) {
  const EngineStats stats = engine.stats();
  std::vector<Row> rows;
  // Without a data directory no state is loaded, so rows stay empty and the text lists bare names
  // after the headline.
  if (!engine.root().empty()) {
    for (const std::string& name : stats.repos) {
      Result<ingest::RepoState> st = ingest::load_state(engine.root(), name);
      if (!st.ok()) continue;
      rows.push_back({name, utf8::lossy(st->path), st->indexed_at, st->plain});
    }
  }
  std::string out = std::to_string(stats.repos.size()) + " repo" + plural(stats.repos.size()) +
                    ", " + std::to_string(stats.doc_count) + " files, " +
                    mcp_text::human_bytes(stats.total_raw_bytes) + " source, " +
                    std::to_string(stats.shard_count) + " shard" + plural(stats.shard_count) +
                    ", index " + mcp_text::human_bytes(stats.index_bytes);
  if (rows.empty()) {
    for (const std::string& name : stats.repos) out += "\n" + name;
    return out;
  }
  const std::optional<std::string> root = root_of(rows);
  if (root) out += "\nroot: " + *root;
  std::map<std::string, std::string, std::greater<>> groups;  // latest date first, "-" last
  std::string outside;
  bool any_plain = false;
  for (const Row& r : rows) {
    // The key is the first ten characters of the timestamp, so "2026-01-31T12:00:00Z" groups under
    // "2026-01-31". Under std::greater, "-" sorts after any key that starts with a digit.
    const std::string key = r.indexed_at.empty() ? "-" : r.indexed_at.substr(0, 10);
    std::string& labels = groups[key];
    if (!labels.empty()) labels += " ";
    labels += r.name + (r.plain ? "*" : "");
    // A row is listed outside when there is no root or its path is not exactly root plus name.
    // With root "/w/src/", "/w/home/u/notes" is outside.
    if (!root || r.path != *root + r.name) {
      if (!outside.empty()) outside += " ";
      outside += r.name + "=" + r.path;
    }
    any_plain = any_plain || r.plain;
  }
  for (const auto& [key, labels] : groups) out += "\nsynced " + key + ": " + labels;
  if (!outside.empty()) out += "\nnot under root: " + outside;
  if (any_plain) out += "\n* plain folder (no git)";
  return out;
}

Json stats_payload(const query::Engine& engine) {
  const EngineStats stats = engine.stats();
  Json v = to_json(stats);
  if (!engine.root().empty()) {
    Json detail = Json::array();
    for (const std::string& name : stats.repos) {
      Result<ingest::RepoState> st = ingest::load_state(engine.root(), name);
      if (!st.ok()) {
        detail.push_back(Json{{"name", name}});
        continue;
      }
      detail.push_back(Json{{"name", name},
                            {"path", utf8::lossy(st->path)},
                            {"commit", st->last_commit ? Json(*st->last_commit) : Json(nullptr)},
                            {"indexed_at", st->indexed_at},
                            {"plain", st->plain}});
    }
    v["repos_detail"] = std::move(detail);
  }
  return v;
}

ToolResult<Json> index_stats(const ToolCall& call) {
  std::optional<usage::Report> report;
  // Usage covers the last seven days and is gathered only when there is a data directory to read
  // it from.
  if (!call.engine.root().empty()) report = usage::aggregate(call.engine.root(), 7);
  // A model being started over answers for no repository or only some: said here too, with the
  // command that finishes it.
  std::optional<std::string> semantic_error;
  // The restart check needs both an embedder, for its model id, and a data directory.
  if (call.embedder != nullptr && !call.engine.root().empty()) {
    if (Status whole =
            embed::pipeline::check_no_restart(call.engine.root(), call.embedder->model_id());
        !whole.ok()) {
      semantic_error = whole.error().message();
    }
  }
  if (call.format == OutputFormat::kJson) {
    Json v = stats_payload(call.engine);
    if (report) v["usage"] = usage::to_json(*report);
    if (semantic_error) v["semantic_error"] = *semantic_error;
    return text_result(v);
  }
  std::string out = stats_text(call.engine);
  if (semantic_error) out += "\nsemantic planes: " + *semantic_error;
  if (call.current_repo) {
    out += "\ncurrent repo (this session's working directory): " + *call.current_repo;
  }
  // The usage summary is left out when no call was recorded, although the JSON form still carries
  // the report.
  if (report && report->total.calls > 0) out += "\n" + usage::render_summary(*report);
  return plain_result(std::move(out));
}

}  // namespace korvane::mcp
