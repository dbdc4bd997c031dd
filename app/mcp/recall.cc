/*
 * Answers the recall tool from the indexed "sessions" and "runs" repos. The full mode runs hybrid
 * RRF searches over both, puts hits from the current project or run folder first, and reads the
 * surrounding exchange when only one hit is wanted or found. The brief mode returns whole session
 * card files instead, listed newest first for a blank query, otherwise ranked by the summed search
 * scores that map to each card. Both modes check the engine for lookup damage after searching and
 * before answering.
 */
#include "app/mcp/recall.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "app/hit_json.h"
#include "app/mcp/index_damage.h"
#include "app/mcp/mcp_text.h"
#include "app/mcp/tool_args.h"
#include "app/mcp/tool_arms.h"
#include "app/sessions/claude_dirs.h"
#include "core/utf8.h"
#include "query/outlines.h"
#include "symbols/unicode_space.h"

namespace korvane::mcp {
namespace {

constexpr std::string_view kCardSuffix = ".card.md";

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Slug of the process's working directory; nullopt when getcwd fails, for example on a path longer
// than PATH_MAX.
std::optional<std::string> this_project() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return std::nullopt;
  return sessions::project_slug(buf);
}

// Requires a '/' right after the folder, so "proj" matches neither "project/x" nor the bare
// "proj".
bool starts_with_folder(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path.substr(0, folder.size()) == folder &&
         path[folder.size()] == '/';
}

// The whole file as raw bytes; nullopt if it cannot be opened or a read fails.
std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// Relies on trim_unicode_space returning a view into s, so the view's end gives the length to
// keep. For example, "  body \n" becomes "  body".
std::string trim_end(std::string s) {
  std::string_view v = symbols::trim_unicode_space(s);
  // Only the end is trimmed: the card's first line keeps its indentation.
  const size_t end = size_t(v.data() - s.data()) + v.size();
  s.resize(end);
  return s;
}

// (key, modification time) of the card files in one project folder.
void list_cards(const std::string& sessions_dir, const std::string& project,
                std::vector<std::pair<std::string, std::filesystem::file_time_type>>& out) {
  // A folder that cannot be opened adds nothing, and an entry whose mtime cannot be read is
  // skipped. Keys take the form "project/name.card.md".
  std::error_code ec;
  std::filesystem::directory_iterator it(sessions_dir + "/" + project, ec);
  if (ec) return;
  for (const auto& entry : it) {
    const std::string name = utf8::lossy(entry.path().filename().string());
    if (!ends_with(name, kCardSuffix)) continue;
    std::error_code tec;
    auto mtime = entry.last_write_time(tec);
    if (tec) continue;
    out.emplace_back(project + "/" + name, mtime);
  }
}

}  // namespace

// Maps a transcript path to its card key by stripping every trailing ".md", cutting at the first
// ".part" anywhere in the path, and appending the card suffix. For example, "p/abc.part3.md"
// becomes "p/abc.card.md". Card paths are returned unchanged.
std::string card_key(std::string_view path) {
  if (ends_with(path, kCardSuffix)) return std::string(path);
  while (ends_with(path, ".md")) path.remove_suffix(3);
  if (size_t part = path.find(".part"); part != std::string_view::npos) path = path.substr(0, part);
  return std::string(path) + std::string(kCardSuffix);
}

std::pair<uint32_t, uint32_t> exchange_bounds(uint32_t line) {
  const uint32_t start = line <= 4 ? 1 : line - 4;
  const uint32_t end = line > UINT32_MAX - 36 ? UINT32_MAX : line + 36;
  return {start, end};
}

std::vector<SearchHit> order_recall_hits(const std::vector<query::HybridHit>& fused,
                                         const std::optional<std::string>& project,
                                         const std::optional<std::string>& current,
                                         uint64_t limit) {
  std::vector<SearchHit> mine, others;
  for (const query::HybridHit& f : fused) {
    const SearchHit& h = f.hit;
    // Drops hits that quote a recall call itself, so earlier recalls do not feed back into
    // results.
    if (h.snippet.find("mcp__korvane__recall") != std::string::npos) continue;
    if (ends_with(h.path, kCardSuffix)) continue;
    // A hit is "mine" when it lies in the current repo's folder of "runs" or the project's folder
    // of "sessions". Both groups keep their fused order.
    const bool is_mine = (h.repo == "runs" && current && starts_with_folder(h.path, *current)) ||
                         (h.repo == "sessions" && project && starts_with_folder(h.path, *project));
    (is_mine ? mine : others).push_back(h);
  }
  mine.insert(mine.end(), others.begin(), others.end());
  if (mine.size() > limit) mine.resize(size_t(limit));
  return mine;
}

std::string recall_cards(const query::Engine& engine, const embed::Embedder* embedder,
                         std::string_view query, uint64_t limit,
                         const std::optional<std::string>& project, bool all_projects) {
  // An engine with an empty root has no sessions directory to read.
  if (engine.root().empty()) return "no sessions indexed";
  const std::string sessions_dir = engine.root() + "/sessions";
  std::vector<std::string> cards;
  // A blank query lists cards by modification time, newest first, with ties broken by key. Without
  // all_projects or a project, this lists nothing.
  if (symbols::trim_unicode_space(query).empty()) {
    std::vector<std::pair<std::string, std::filesystem::file_time_type>> found;
    if (all_projects) {
      std::error_code ec;
      std::filesystem::directory_iterator it(sessions_dir, ec);
      if (!ec) {
        for (const auto& entry : it) {
          std::error_code dec;
          if (entry.is_directory(dec)) {
            list_cards(sessions_dir, entry.path().filename().string(), found);
          }
        }
      }
    } else if (project) {
      list_cards(sessions_dir, *project, found);
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
      return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    for (auto& [key, t] : found) cards.push_back(std::move(key));
  } else {
    // Over-fetches because many hits collapse onto one card: limit 2 gives k = 40, and limit 8
    // gives 80.
    const uint64_t k = std::max<uint64_t>(saturating_mul(limit, 10), 40);
    Result<std::vector<query::HybridHit>> hits = semantic::search_hybrid_in(
        engine, std::string(query), size_t(k), embedder, query::FusionAlgo::kRrf, "sessions");
    std::map<std::string, double> score;
    if (hits.ok()) {
      // Each hit's RRF score is added to the card its path maps to; a failed search leaves no
      // cards.
      for (const query::HybridHit& h : *hits) score[card_key(h.hit.path)] += h.rrf;
    }
    std::vector<std::pair<std::string, double>> ranked;
    for (auto& [key, s] : score) {
      struct stat st;
      const std::string file = sessions_dir + "/" + key;
      // Keys whose card file does not exist as a regular file are dropped.
      if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ranked.emplace_back(key, s);
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
      return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    for (auto& [key, s] : ranked) cards.push_back(std::move(key));
  }
  if (project && !all_projects) {
    // Moves this project's cards ahead while keeping their relative order.
    std::stable_partition(cards.begin(), cards.end(), [&](const std::string& key) {
      return starts_with_folder(key, *project);
    });
  }
  std::string out;
  // An unreadable card is skipped but still uses one of the limit's slots.
  for (size_t i = 0; i < cards.size() && i < limit; ++i) {
    std::optional<std::string> text = read_text(sessions_dir + "/" + cards[i]);
    if (!text) continue;
    if (!out.empty()) out += "\n---\n";
    out += "sessions:" + cards[i] + "\n" + trim_end(utf8::lossy(*text));
  }
  if (out.empty()) return "no session cards match (try recall without brief)";
  // The count of remaining cards covers every candidate past the limit, whether or not it would be
  // readable.
  if (cards.size() > limit) {
    const uint64_t more = cards.size() - limit;
    out += "\n-- " + std::to_string(more) + " more session" + (more == 1 ? "" : "s") +
           " (raise limit)";
  }
  return out;
}

ToolResult<Json> recall(const ToolCall& call) {
  const Json& args = call.arguments;
  const Json& b = arg(args, "brief");
  // In brief mode the query may be absent, which lists cards by recency; the full mode requires a
  // non-empty string.
  if (!b.is_null() && !b.is_boolean()) return invalid("'brief' must be a boolean");
  const bool brief = b.is_boolean() && b.get<bool>();
  std::string text;
  if (brief) {
    const Json& q = arg(args, "query");
    if (!q.is_null() && !q.is_string()) return invalid("'query' must be a string");
    if (q.is_string()) text = q.get<std::string>();
  } else {
    const Json& q = arg(args, "query");
    if (!q.is_string() || q.get_ref<const std::string&>().empty()) {
      return invalid("missing or invalid 'query' parameter");
    }
    text = q.get<std::string>();
  }
  if (std::optional<ToolError> e = too_long("query", text)) return std::move(*e);
  // The default is 2 cards in brief mode and 8 hits otherwise, capped at kMaxRecallLimit.
  MCP_ASSIGN_OR_RETURN(uint64_t limit, opt_usize(args, "limit", brief ? 2 : 8));
  limit = std::min(limit, kMaxRecallLimit);
  bool all_projects = false;
  if (const Json& a = arg(args, "all_projects"); !a.is_null()) {
    if (!a.is_boolean()) return invalid("'all_projects' must be a boolean");
    all_projects = a.get<bool>();
  }
  const std::optional<std::string> project = all_projects ? std::nullopt : this_project();
  if (brief) {
    std::string cards = recall_cards(call.engine, call.embedder, text, limit,
                                     all_projects ? std::nullopt : project, all_projects);
    // Damage is checked after the cards are gathered, and any damage replaces the whole answer.
    if (std::optional<ToolError> damage = lookup_damage(call.engine)) return std::move(*damage);
    return plain_result(std::move(cards));
  }

  // Each repo is searched for max(3 × limit, 24) hits; limit 8, for example, gives 24.
  const size_t k = size_t(std::max<uint64_t>(saturating_mul(limit, 3), 24));
  const EngineStats stats = call.engine.stats();
  const bool has_runs =
      std::find(stats.repos.begin(), stats.repos.end(), "runs") != stats.repos.end();
  std::optional<Result<std::vector<query::HybridHit>>> runs;
  std::optional<std::thread> runs_thread;
  // "runs" is searched on a second thread while this thread searches "sessions". The lambda
  // captures by reference, so runs is read only after the join.
  if (has_runs) {
    try {
      runs_thread.emplace([&] {
        runs = semantic::search_hybrid_in(call.engine, text, k, call.embedder,
                                          query::FusionAlgo::kRrf, "runs");
      });
    } catch (const std::system_error&) {
      // No second thread: the runs are searched after the sessions.
    }
  }
  Result<std::vector<query::HybridHit>> sessions_hits = semantic::search_hybrid_in(
      call.engine, text, k, call.embedder, query::FusionAlgo::kRrf, "sessions");
  if (runs_thread) {
    runs_thread->join();
  } else if (has_runs) {
    runs = semantic::search_hybrid_in(call.engine, text, k, call.embedder, query::FusionAlgo::kRrf,
                                      "runs");
  }
  // A failed session search fails the call, while a failed run search only leaves runs out.
  if (!sessions_hits.ok())
    return internal_error("recall failed: " + sessions_hits.error().message());
  std::vector<query::HybridHit> fused = std::move(*sessions_hits);
  if (runs && runs->ok()) {
    fused.insert(fused.end(), (*runs)->begin(), (*runs)->end());
    // The stable sort keeps session hits ahead of run hits with equal scores.
    std::stable_sort(fused.begin(), fused.end(),
                     [](const auto& a, const auto& b) { return a.rrf > b.rrf; });
  }
  // A damaged map or posting list met by the searches may have left exchanges out.
  if (std::optional<ToolError> damage = lookup_damage(call.engine)) return std::move(*damage);
  std::vector<SearchHit> hits = order_recall_hits(fused, project, call.current_repo, limit);

  struct Exchange {
    std::string repo, path, text;
    uint32_t start = 0, last = 0;
  };
  std::optional<Exchange> exchange;
  // The exchange is read only when one hit was asked for or only one was found.
  if (!hits.empty() && (limit == 1 || hits.size() == 1)) {
    const SearchHit& h = hits.front();
    auto [start, end] = exchange_bounds(h.line);
    auto read = query::read_span(call.engine, h.repo, h.path, start, end);
    // A read error reports the index as damaged, and an empty read gives no exchange.
    if (!read.ok()) return damaged_index(call.engine, read.error());
    if (*read) {
      exchange = Exchange{h.repo, h.path, std::move((*read)->text), start, (*read)->last_line};
    }
  }
  // The JSON form always has an "exchange" key, null when no exchange was read.
  if (call.format == OutputFormat::kJson) {
    Json ex = nullptr;
    if (exchange) {
      ex = Json{{"repo", exchange->repo},
                {"path", exchange->path},
                {"start", exchange->start},
                {"end", exchange->last},
                {"text", exchange->text}};
    }
    return text_result(Json{{"hits", app::hits_to_json(hits)}, {"exchange", std::move(ex)}});
  }
  std::string out = mcp_text::hits(hits, false, false, "recalled exchanges");
  if (exchange) {
    out += "\n\n" + mcp_text::span(exchange->repo, exchange->path, exchange->start, exchange->last,
                                   exchange->text);
  }
  return plain_result(std::move(out));
}

}  // namespace korvane::mcp
