// Every line that GNU grep or ripgrep prints for a denied search is among the index's hits for
// the suggested call, so that following the suggestion loses nothing.
#include <gtest/gtest.h>

#include <set>

#include "app/hooks/hook_fixture.h"
#include "app/hooks/judge.h"
#include "app/mcp/search_helpers.h"
#include "query/engine.h"
#include "query/query.h"

namespace korvane::hooks {
namespace {

using testing::IndexedRepo;
using Line = std::pair<std::string, uint32_t>;  // repository-relative path, line

// Drops a backslash only when a double quote follows it, so the reason's `say \"hi\"` becomes `say
// "hi"`, while other backslashes such as the one in `lib\.rs` are kept for the query.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '"') continue;
    out += s[i];
  }
  return out;
}

// The end of a quoted value that starts at `from` (a '"' not preceded by a backslash).
size_t closing_quote(std::string_view s, size_t from) {
  // `from` is always past the opening quote, so `s[i - 1]` stays inside the string; a quote
  // escaped as `\"` is stepped over.
  for (size_t i = from; i < s.size(); ++i) {
    if (s[i] == '"' && s[i - 1] != '\\') return i;
  }
  return std::string_view::npos;
}

class GrepSuperset : public IndexedRepo {
 protected:
  // Takes the suggested call out of a deny reason and runs it on the index. A lexical suggestion
  // keeps its quoted query plus the raw filters up to ", lines:20}" and goes through query::parse.
  // A regular-expression suggestion keeps only its quoted pattern and goes through
  // mcp::grep_query.
  std::set<Line> index_lines(const std::string& reason) {
    std::optional<query::Query> q;
    const std::string lexical = "use mcp__korvane__code_search {query:\"";
    const std::string regex = "use mcp__korvane__code_grep {pattern:\"";
    if (size_t at = reason.find(lexical); at != std::string::npos) {
      size_t start = at + lexical.size();
      size_t end = closing_quote(reason, start);
      size_t filters_end = reason.find(", lines:20}", end);
      // The unescaped quoted text is joined with everything between the closing quote and ",
      // lines:20}", so filters written after the query still reach the parser.
      std::string text = unescape(reason.substr(start, end - start)) +
                         reason.substr(end + 1, filters_end - end - 1);
      Result<query::Query> parsed = query::parse(text);
      EXPECT_TRUE(parsed.ok()) << text;
      if (parsed.ok()) q = std::move(*parsed);
    } else if (size_t at2 = reason.find(regex); at2 != std::string::npos) {
      size_t start = at2 + regex.size();
      size_t end = closing_quote(reason, start);
      std::string error;
      q = mcp::grep_query(unescape(reason.substr(start, end - start)), &error);
      EXPECT_TRUE(q) << error;
    } else {
      ADD_FAILURE() << "not a search reason: " << reason;
    }
    std::set<Line> out;
    if (!q) return out;
    auto engine = query::Engine::open(data_);
    EXPECT_TRUE(engine.ok());
    // The caps sit far above anything the small fixture can return, so no tool line can be missing
    // from the hits only because the results were cut short.
    query::SearchResult r = (*engine)->search_with_cap_lines(*q, 100000, 100000, 100000);
    // Only path and line are compared; the hit text is not.
    for (const SearchHit& h : r.hits) out.insert({h.path, h.line});
    return out;
  }

  // Runs the command through bash from `root_ + cwd_rel`, with GREP_COLORS and RIPGREP_CONFIG_PATH
  // cleared so user settings cannot change the output format.
  std::set<Line> tool_lines(const std::string& command, const std::string& cwd_rel) {
    app::testing::ProcessResult r = app::testing::run_process(
        "/bin/bash", {"-c", command},
        {{"GREP_COLORS", std::nullopt}, {"RIPGREP_CONFIG_PATH", std::nullopt}}, root_ + cwd_rel);
    // grep and rg exit with 1 when nothing matches, so 0 and 1 both pass.
    EXPECT_LE(r.status, 1) << r.err;
    std::set<Line> out;
    size_t start = 0;
    while (start < r.out.size()) {
      size_t nl = r.out.find('\n', start);
      std::string l = r.out.substr(start, nl - start);
      start = nl == std::string::npos ? r.out.size() : nl + 1;
      // "path:line:text" for a matching line ("path-line-text" for context lines).
      size_t c1 = l.find(':');
      // Context lines are skipped here. For example, "src/main.rs-2-    let n = lib::search(...)"
      // finds its two colons in "::", so the number between them is empty.
      size_t c2 = c1 == std::string::npos ? c1 : l.find(':', c1 + 1);
      if (c2 == std::string::npos) continue;
      std::string number = l.substr(c1 + 1, c2 - c1 - 1);
      if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string file = l.substr(0, c1);
      // Strips a leading "./" so the path matches the index's repository-relative form.
      if (file.rfind("./", 0) == 0) file = file.substr(2);
      // From "/src", a printed "lib.rs" becomes "src/lib.rs".
      std::string path = (cwd_rel.empty() ? "" : cwd_rel.substr(1) + "/") + file;
      // A recursive grep from the root also reads the repository's .git folder, which the index
      // does not hold.
      if (path.rfind(".git/", 0) == 0) continue;
      out.insert({path, uint32_t(std::stoul(number))});
    }
    return out;
  }
};

TEST_F(GrepSuperset, ToolLinesAreAmongTheIndexHits) {
  struct Case {
    std::string command;
    std::string cwd;  // "" or "/src"
  };
  const std::string rg = "rg -nH --no-heading --color never ";
  // The cases cover quoted patterns with escaped quotes, -F and fgrep, -i and -S case rules, -w,
  // -A context, alternation in egrep and rg, and a search run from a subfolder.
  const Case cases[] = {
      {"grep -rnH parse src", ""},
      {"grep -rnH parse", "/src"},
      {"grep -rnH Parse", ""},
      {rg + "'a|b' src", ""},
      {rg + "-F 'a|b' src", ""},
      {"grep -nH 'lib\\.rs' notes.txt", ""},
      {"grep -nHF lib.rs notes.txt", ""},
      {"grep -nH 'say \"hi\"' src/lib.rs", ""},
      {"grep -rnHE 'parse|search' src", ""},
      {"grep -rnHi PARSE src", ""},
      {"grep -rnHi 'par.e' src", ""},
      {"grep -nH -e parse src/lib.rs src/main.rs", ""},
      {"grep -rnH 'pars[e]' src", ""},
      {"grep -rnH 'main()' src", ""},
      {"grep -rnHw parse src", ""},
      {"egrep -rnH 'self|Self' src", ""},
      {rg + "'fn \\w+' src", ""},
      {rg + "-i 'ENGINE' src", ""},
      {rg + "-S engine src", ""},
      {"grep -rnH -A 2 'to_string' src", ""},
      {"fgrep -rnH 'a.b' src", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    std::optional<std::string> reason = judge(data_, root_ + c.cwd, c.command);
    std::set<Line> tool = tool_lines(c.command, c.cwd);
    if (!reason) {
      // Let through only when the index finds nothing; every file here is indexed, so the
      // command finds nothing either.
      EXPECT_TRUE(tool.empty()) << tool.begin()->first << ":" << tool.begin()->second;
      continue;
    }
    std::set<Line> index = index_lines(*reason);
    // The check runs one way only: the index may return more hits than the tool prints, but never
    // fewer.
    for (const Line& l : tool) {
      EXPECT_TRUE(index.count(l)) << l.first << ":" << l.second << " missing for " << *reason;
    }
  }
}

}  // namespace
}  // namespace korvane::hooks
