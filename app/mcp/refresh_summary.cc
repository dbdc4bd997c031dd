/*
 * Renders a RefreshSummary three ways: a JSON object, a text report for a refresh where every
 * repository succeeded, and the message for one where some failed. Both texts are built from
 * changed_lines and failed_lines, but in opposite order. The count line always comes last, with no
 * final line feed.
 */
#include "app/mcp/refresh_summary.h"

namespace korvane::mcp {

Json refresh_json(const RefreshSummary& s) {
  Json repos = Json::array();
  for (const auto& r : s.repos) {
    repos.push_back(Json{{"docs_added", r.added},
                         {"docs_deleted", r.deleted},
                         {"docs_unchanged", r.unchanged},
                         {"elapsed_ms", r.elapsed_ms},
                         {"repo", r.name}});
  }
  Json failed = Json::array();
  for (const auto& f : s.failed) failed.push_back(Json{{"error", f.error}, {"repo", f.name}});
  // "reloaded" is fixed at true; refresh_index builds this JSON only after swap_engine has
  // succeeded.
  return Json{{"changed_repos", s.changed},
              {"compacting", s.compacting},
              {"embedded_chunks", s.embedded_chunks},
              {"failed", std::move(failed)},
              {"reloaded", true},
              {"repos", std::move(repos)}};
}

namespace {

std::string changed_lines(const RefreshSummary& s) {
  std::string out;
  for (const auto& r : s.repos) {
    // A repository with nothing added or deleted gets no line, but it still counts as checked.
    if (r.added == 0 && r.deleted == 0) continue;
    out += r.name + ": +" + std::to_string(r.added) + " -" + std::to_string(r.deleted) + " =" +
           std::to_string(r.unchanged) + " (" + std::to_string(r.elapsed_ms) + " ms)\n";
  }
  return out;
}

std::string failed_lines(const RefreshSummary& s) {
  std::string out;
  for (const auto& f : s.failed) out += f.name + ": FAILED " + f.error + "\n";
  return out;
}

}  // namespace

std::string refresh_failure_text(const RefreshSummary& s) {
  // The total counts successes and failures together, so 2 refreshed plus 1 failed reads "1 of 3
  // repos".
  const size_t total = s.repos.size() + s.failed.size();
  return failed_lines(s) + changed_lines(s) + "-- " + std::to_string(s.failed.size()) + " of " +
         std::to_string(total) + " repo" + (total == 1 ? "" : "s") + " failed to re-index; " +
         std::to_string(s.changed.size()) + " changed, " + std::to_string(s.embedded_chunks) +
         " chunks embedded";
}

std::string refresh_text(const RefreshSummary& s) {
  std::string out = changed_lines(s) + failed_lines(s);
  out += "-- " + std::to_string(s.repos.size()) + " repo" + (s.repos.size() == 1 ? "" : "s") +
         " checked, " + std::to_string(s.changed.size()) + " changed, " +
         std::to_string(s.embedded_chunks) + " chunks embedded, index reloaded";
  // Compaction is mentioned only in the success text.
  if (s.compacting) out += ", shard compaction running in the background";
  return out;
}

}  // namespace korvane::mcp
