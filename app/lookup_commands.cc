/*
 * Runs the symbol, calls, outline and span commands: each checks its arguments, opens a query
 * engine over the data directory, asks the query layer and prints the answer or returns an error.
 * symbol and calls open through open_index and ask for one hit more than kLookupLimit, so
 * print_lookup can tell a full list from a cut one; a damage error the shard set reports after the
 * lookup replaces the printed hits. outline and span open through open_engine, and span opens no
 * engine at all when the data folder stores a run log for the path.
 */
#include "app/lookup_commands.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/open_index.h"
#include "app/outline_render.h"
#include "app/printers.h"
#include "app/repo_paths.h"
#include "app/stored_run_log.h"
#include "query/engine.h"
#include "query/outlines.h"
#include "query/symbol_lookup.h"

namespace korvane::app {
namespace {

// The lookups print at most this many hits.
constexpr size_t kLookupLimit = 50;

// The context names the data folder, so a failed open says which index could not be read.
Result<std::unique_ptr<query::Engine>> open_engine(const std::string& data_dir) {
  return query::Engine::open(data_dir).context("opening index at " + data_dir);
}

// A lookup of an empty (or blank) name would list nothing, or everything a substring fallback
// finds: it is refused before the index is opened.
Status require_name(std::string_view name, std::string_view what) {
  // Blank means only spaces, tabs, carriage returns and newlines; a name such as " x " passes with
  // its spaces kept.
  if (name.find_first_not_of(" \t\r\n") != std::string_view::npos) return ok_status();
  return Error::invalid_input("the " + std::string(what) +
                              " name is empty: pass the name to look up");
}

// Used when the query layer answers with no value for REPO:PATH; kNotFound marks an absent file
// rather than a broken index.
Error not_indexed(const RepoPathArg& target) {
  return Error(target.repo + ":" + target.path + " is not indexed", ErrorKind::kNotFound);
}

// Prints the first kLookupLimit hits of a lookup that was asked for one more; when there was one,
// standard error says that the list was cut.
void print_lookup(std::vector<SearchHit>& hits, std::string_view noun) {
  // With 51 hits, cut is true and the 51st is dropped; with exactly 50 nothing is dropped or
  // noted.
  const bool cut = hits.size() > kLookupLimit;
  if (cut) hits.resize(kLookupLimit);
  print_hits(hits);
  if (cut) {
    // Standard output is flushed first so that, on a shared terminal, the note follows the hits
    // instead of appearing before them.
    std::fflush(stdout);
    std::string note =
        "(list cut at " + std::to_string(kLookupLimit) + " " + std::string(noun) + ")\n";
    std::fwrite(note.data(), 1, note.size(), stderr);
  }
}

}  // namespace

Status run_symbol(const SymbolCmd& cmd, const std::string& data_dir) {
  KORVANE_TRY_STATUS(require_name(cmd.name, "symbol"));
  KORVANE_ASSIGN_OR_RETURN(std::unique_ptr<query::Engine> engine, open_index(data_dir));
  // Asking for one more than is printed is what lets print_lookup see that the list was cut
  // without counting every match.
  auto hits = query::find_symbol(*engine, cmd.name, kLookupLimit + 1);
  if (std::optional<Error> damage = engine->shards().lookup_damage()) return std::move(*damage);
  print_lookup(hits, "definitions");
  return ok_status();
}

Status run_calls(const CallsCmd& cmd, const std::string& data_dir) {
  KORVANE_TRY_STATUS(require_name(cmd.name, "function"));
  KORVANE_ASSIGN_OR_RETURN(std::unique_ptr<query::Engine> engine, open_index(data_dir));
  auto hits = query::who_calls(*engine, cmd.name, kLookupLimit + 1);
  if (std::optional<Error> damage = engine->shards().lookup_damage()) return std::move(*damage);
  print_lookup(hits, "call sites");
  return ok_status();
}

Status run_outline(const OutlineCmd& cmd, const std::string& data_dir) {
  KORVANE_ASSIGN_OR_RETURN(RepoPathArg target, parse_repo_path(cmd.target));
  KORVANE_ASSIGN_OR_RETURN(std::unique_ptr<query::Engine> engine, open_engine(data_dir));
  KORVANE_ASSIGN_OR_RETURN(std::optional<std::vector<symbols::OutlineItem>> items,
                           query::outline(*engine, target.repo, target.path));
  if (!items) return not_indexed(target);
  if (cmd.json) {
    print_out(dump_json(outline_to_json(target.repo, target.path, *items)) + "\n");
  } else {
    print_outline(target.repo, target.path, *items);
  }
  return ok_status();
}

Status run_span(const SpanCmd& cmd, const std::string& data_dir) {
  KORVANE_ASSIGN_OR_RETURN(RepoPathArg target, parse_repo_path(cmd.target));
  // range.first is START and range.second is END, both unsigned; the span and its notes below are
  // computed from these two.
  KORVANE_ASSIGN_OR_RETURN(auto range, parse_line_range(cmd.range));
  std::optional<query::Span> span;
  // A run log is read from the data folder's own store, whatever the index holds of it.
  if (std::optional<std::string> log = stored_run_log(data_dir, target.repo, target.path)) {
    span = query::span_of(*log, range.first, range.second);
  } else {
    KORVANE_ASSIGN_OR_RETURN(std::unique_ptr<query::Engine> engine, open_engine(data_dir));
    KORVANE_ASSIGN_OR_RETURN(
        span, query::read_span(*engine, target.repo, target.path, range.first, range.second));
  }
  if (!span) return not_indexed(target);
  print_out(span->text);
  // The span ended before END, either at the file's end or at a cap; with END 40 and a 20-line
  // file, last_line is 20.
  if (span->last_line < range.second) {
    std::fflush(stdout);
    std::string note =
        span->file_lines > 0 && span->last_line < std::max(range.first, 1u)
            ? "(past the end: the file has " + std::to_string(span->file_lines) + " lines)\n"
            : "(stopped at line " + std::to_string(span->last_line) + ")\n";
    std::fwrite(note.data(), 1, note.size(), stderr);
  }
  return ok_status();
}

}  // namespace korvane::app
