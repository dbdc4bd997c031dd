#include "app/hooks/grep_judge.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "app/hooks/freshen_memo.h"
#include "app/hooks/patterns.h"
#include "core/verify.h"
#include "query/query.h"
#include "types/lang.h"

namespace korvane::hooks {
namespace {

// Options that take the next word as their value.
constexpr std::array<std::string_view, 29> kValueOptions = {"-A",
                                                            "-B",
                                                            "-C",
                                                            "-m",
                                                            "-e",
                                                            "-f",
                                                            "-g",
                                                            "-t",
                                                            "-T",
                                                            "-d",
                                                            "-D",
                                                            "--include",
                                                            "--exclude",
                                                            "--exclude-dir",
                                                            "--glob",
                                                            "--iglob",
                                                            "--type",
                                                            "--type-not",
                                                            "--max-count",
                                                            "--context",
                                                            "--after-context",
                                                            "--before-context",
                                                            "--regexp",
                                                            "--file",
                                                            "--max-depth",
                                                            "--color",
                                                            "--colour",
                                                            "--threads",
                                                            "-j"};

bool is_value_option(std::string_view w) {
  return std::find(kValueOptions.begin(), kValueOptions.end(), w) != kValueOptions.end();
}

struct Parser {
  GrepArgs out;
  std::vector<std::string> positionals;
  std::vector<std::string> e_patterns;
  bool smart_case = false;

  void set_context(std::string_view v) {
    std::optional<uint32_t> n = parse_u32(v);
    out.context = n;
  }

  // One option with its value (-e, -f, -A ...).
  void option_value(std::string_view name, std::string_view value) {
    if (name == "--binary-files") {
      out.widens = out.widens || value == "text";
    } else if (name == "-e" || name == "--regexp") {
      e_patterns.emplace_back(value);
    } else if (name == "-f" || name == "--file") {
      out.unanswerable = true;
    } else if (name == "-A" || name == "-C" || name == "--context" || name == "--after-context") {
      set_context(value);
    }
  }

  void flag(std::string_view name) {
    if (name == "-E" || name == "-P" || name == "--extended-regexp" || name == "--perl-regexp") {
      out.extended = true;
    } else if (name == "-F" || name == "--fixed-strings") {
      out.fixed = true;
    } else if (name == "-i" || name == "--ignore-case") {
      out.ignore_case = true;
    } else if (name == "-S" || name == "--smart-case") {
      smart_case = true;
    } else if (name == "-v" || name == "-L" || name == "--invert-match" ||
               name == "--files-without-match") {
      out.unanswerable = true;
    } else if (widening(name)) {
      out.widens = true;
    }
  }

  // rg -u (-uu, -uuu), --unrestricted, --no-ignore*, --hidden (-.), --follow, --text (-a),
  // --search-zip (-z), --binary, -U; grep -a / --text / -U (binary files as text); ag
  // --skip-vcs-ignores (-U), --all-types (-a), --search-binary; ack --noignore-dir.
  static bool widening(std::string_view name) {
    static constexpr std::string_view kWidening[] = {"-u",
                                                     "--unrestricted",
                                                     "--hidden",
                                                     "-.",
                                                     "--follow",
                                                     "-a",
                                                     "--text",
                                                     "-z",
                                                     "--search-zip",
                                                     "--binary",
                                                     "-U",
                                                     "--skip-vcs-ignores",
                                                     "--all-types",
                                                     "--search-binary",
                                                     "--noignore-dir"};
    if (name.starts_with("--no-ignore") || name.starts_with("--noignore")) return true;
    return std::find(std::begin(kWidening), std::end(kWidening), name) != std::end(kWidening);
  }
};

bool has_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Control characters as regular-expression escapes: \t, \n, \r, else \xHH.
std::string escape_controls(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (u < 0x20 || u == 0x7f) {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += sep;
    out += parts[k];
  }
  return out;
}

// How many candidates the trial of a suggested search verifies at most: a literal's candidates
// nearly all hold it, so a few suffice to tell a search that finds something from one that
// finds nothing.
constexpr size_t kTrialDocs = 256;

// Whether the suggested search, run on the index as it stands after the freshen, finds a line:
// a tool that answers "no matches" where the command would find some is no answer. An engine
// that cannot be opened, or a damaged document met on the way, answers nothing.
bool answers(JudgeContext& ctx, const query::Query& q) {
  const query::Engine* engine = ctx.engine();
  if (engine == nullptr) return false;
  query::SearchResult r = engine->search_with_cap_lines(q, 1, kTrialDocs, 1);
  return !r.unreadable && !r.hits.empty();
}

}  // namespace

GrepArgs parse_grep_args(const std::vector<std::string>& args, bool extended, bool fixed) {
  Parser p;
  p.out.extended = extended;
  p.out.fixed = fixed;
  bool end_of_options = false;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& w = args[i];
    if (end_of_options || w.empty() || w[0] != '-' || w == "-") {
      p.positionals.push_back(w);
      ++i;
      continue;
    }
    if (w == "--") {
      end_of_options = true;
      ++i;
      continue;
    }
    if (w.size() > 2 && w[1] == '-') {
      if (size_t eq = w.find('='); eq != std::string::npos) {
        p.option_value(std::string_view(w).substr(0, eq), std::string_view(w).substr(eq + 1));
        ++i;
      } else if (is_value_option(w)) {
        if (i + 1 < args.size()) p.option_value(w, args[i + 1]);
        i += 2;
      } else {
        p.flag(w);
        ++i;
      }
      continue;
    }
    // A cluster of one-letter options (-rnE, -A3, -rne pattern): letters in order; a letter
    // that takes a value takes the rest of the word, or the next word when the rest is empty.
    ++i;
    for (size_t k = 1; k < w.size(); ++k) {
      char c = w[k];
      if (static_cast<unsigned char>(c) >= 0x80) break;
      std::string name = std::string("-") + c;
      if (is_value_option(name)) {
        if (k + 1 < w.size()) {
          p.option_value(name, std::string_view(w).substr(k + 1));
        } else if (i < args.size()) {
          p.option_value(name, args[i++]);
        } else {
          ++i;
        }
        break;
      }
      p.flag(name);
    }
  }
  GrepArgs out = std::move(p.out);
  if (!p.e_patterns.empty()) {
    // With -e every positional word is a file.
    out.pattern = p.e_patterns.front();
    if (p.e_patterns.size() > 1) out.unanswerable = true;
    out.files = std::move(p.positionals);
  } else if (!p.positionals.empty()) {
    out.pattern = p.positionals.front();
    out.files.assign(p.positionals.begin() + 1, p.positionals.end());
  }
  if (out.pattern) {
    if (out.pattern->find('\n') != std::string::npos) out.unanswerable = true;
    if (p.smart_case && std::none_of(out.pattern->begin(), out.pattern->end(),
                                     [](char c) { return c >= 'A' && c <= 'Z'; })) {
      out.ignore_case = true;
    }
  }
  return out;
}

Judgement judge_search(const std::vector<std::string>& args, bool extended, bool fixed_program,
                       std::string_view cwd, JudgeContext& ctx) {
  GrepArgs g = parse_grep_args(args, extended, fixed_program);
  if (!g.pattern || g.pattern->empty() || g.unanswerable) return Judgement::none();
  if (g.widens) return Judgement::allow();
  // The index tools refuse a pattern this long: nothing to suggest, and nothing to compile here.
  if (g.pattern->size() > query::kMaxQueryBytes) return Judgement::none();
  std::vector<std::string> targets;
  if (g.files.empty()) {
    targets.emplace_back(cwd);
  } else {
    for (const std::string& f : g.files) targets.push_back(resolve(cwd, f));
  }
  std::vector<Location> located;
  std::vector<bool> regular;
  for (const std::string& t : targets) {
    struct stat st;
    if (::stat(t.c_str(), &st) != 0) return Judgement::allow();  // the search would fail
    std::optional<Location> loc = locate(ctx.repositories, t);
    if (!loc) return Judgement::allow();
    located.push_back(std::move(*loc));
    regular.push_back(S_ISREG(st.st_mode));
  }
  // Whether the index holds the real contents of every file named, and some file below every
  // folder named (none below a folder that git ignores or a listing skips). An index that cannot
  // be opened holds nothing.
  auto files_indexed = [&] {
    const index::ShardSet* shards = ctx.shards();
    if (shards == nullptr) return false;
    for (size_t i = 0; i < located.size(); ++i) {
      const bool held = regular[i] ? contents_indexed(*shards, located[i].repo, located[i].path)
                                   : holds_below(*shards, located[i].repo, located[i].path);
      if (!held) return false;
    }
    return true;
  };
  // Each repository once, however many of its files and folders the command names.
  std::vector<std::string_view> freshened;
  for (const Location& l : located) {
    if (std::find(freshened.begin(), freshened.end(), l.repo) == freshened.end()) {
      freshened.push_back(l.repo);
    }
  }
  // A single repository is listed while the files are looked up in the index, when each is of a
  // language a listing indexes (a file of none is not in the index, and the search goes ahead).
  std::optional<WorktreeFreshen> early;
  bool any_file = false;
  bool all_listable = true;
  for (size_t i = 0; i < located.size(); ++i) {
    if (!regular[i]) continue;
    any_file = true;
    all_listable = all_listable && lang_from_path(located[i].path) != Lang::kUnknown;
  }
  if (any_file && all_listable && freshened.size() == 1) {
    early.emplace(ctx.data_dir, freshened[0]);
    if (!list_while(*early, files_indexed)) {
      early->abandon();
      return Judgement::allow();
    }
  } else if (!files_indexed()) {
    return Judgement::allow();
  }
  std::string repo_filter;
  std::vector<std::string> names;
  {
    for (const Location& l : located) names.push_back(l.repo);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    if (names.size() == 1) repo_filter = " repo:" + names[0];
  }
  std::string path_filter;
  std::vector<std::string> paths;
  {
    for (const Location& l : located) {
      if (!l.path.empty()) paths.push_back(l.path);
    }
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    if (!paths.empty() && paths.size() >= located.size()) {
      path_filter = " path:";
      for (size_t k = 0; k < paths.size(); ++k) {
        if (k) path_filter += '|';
        path_filter += paths[k];
      }
    }
  }
  if (early) {
    early->finish(ctx.opened_shards());
  } else {
    for (std::string_view repo : freshened) freshen(ctx.data_dir, repo, ctx.opened_shards());
  }

  const std::string& pattern = *g.pattern;
  bool fixed = g.fixed;
  std::string converted = g.extended ? pattern : bre_to_ere(pattern);
  bool meta = !fixed && has_regex_meta(converted);
  if (has_control(pattern)) {
    // A tab or another control character ($'\t') is written as its escape in a regular
    // expression: a lexical query would read it as white space.
    converted = escape_controls(fixed ? grep_literal(pattern) : converted);
    fixed = false;
    meta = true;
  }
  if (std::optional<std::string> name = definition_name(pattern)) {
    std::string suffix = g.context ? ", then read_span {repo, path, start, end:start+" +
                                         std::to_string(*g.context) + "} for the body"
                                   : " (rows carry start-end lines; read_span reads the body)";
    return Judgement::deny(
        "Definition lookup in an indexed repo: use mcp__korvane__find_symbol {name:\"" +
        escape_quotes(*name) + "\"} instead" + suffix);
  }
  if (located.size() == 1 && !located[0].path.empty() && is_outline_pattern(converted)) {
    return Judgement::deny("Outline of an indexed file: use mcp__korvane__file_outline {repo:\"" +
                           located[0].repo + "\", path:\"" + escape_quotes(located[0].path) +
                           "\"} instead (every definition with start-end lines)");
  }
  std::string suggestion;
  if (meta) {
    // A pattern the index's regular expressions cannot read would make the suggestion fail.
    if (!verify::compile_regex(converted).ok()) return Judgement::none();
    std::string re = g.ignore_case ? "(?i)" + converted : converted;
    suggestion = "mcp__korvane__code_grep {pattern:\"" + escape_quotes(re) + repo_filter +
                 path_filter + "\"}";
    query::Query q;
    q.regexes.push_back(re);
    if (names.size() == 1) q.repo = names[0];
    if (!path_filter.empty()) q.path = join(paths, '|');
    if (!answers(ctx, q)) return Judgement::allow();
  } else {
    std::string query;
    if (fixed) {
      query = pattern;
    } else {
      for (char c : converted) {
        if (c != '\\') query += c;
      }
    }
    if (g.ignore_case) query += " case:no";
    suggestion = "mcp__korvane__code_search {query:\"" + escape_quotes(query) + "\"" + repo_filter +
                 path_filter + ", lines:20}";
    Result<query::Query> q = query::parse(query + repo_filter + path_filter);
    if (!q.ok() || !answers(ctx, *q)) return Judgement::allow();
  }
  std::string context_suffix = g.context ? ", then read_span {repo, path, start:line, end:line+" +
                                               std::to_string(*g.context) + "} for context"
                                         : "";
  return Judgement::deny("Indexed files: use " + suggestion +
                         " instead (every matching line per file, ranked, current with your edits" +
                         context_suffix + ")");
}

}  // namespace korvane::hooks
