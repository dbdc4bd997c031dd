/*
 * Drives judge end to end against an indexed repository fixture and compares the exact deny text,
 * or nothing, for tables of commands. The helper functions rebuild the expected messages piece by
 * piece, so any change to the judge's or the search handler's wording must be mirrored here. Rows
 * go through run_cases with a cwd relative to the fixture root. A seeded random test joins reads
 * to writing fragments and expects nothing. Two further tests cover the redacted debug log and a
 * data directory with no repositories.
 */
#include "app/hooks/judge.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "app/hooks/hook_fixture.h"

namespace korvane::hooks {
namespace {

using testing::IndexedRepo;
using Want = std::optional<std::string>;

// written is the operand as typed and path the repository-relative one. The repository name is
// fixed at proj, which every row here expects.
std::string outline(std::string_view written, std::string_view path) {
  return std::string(written) +
         " is indexed: use mcp__korvane__file_outline {repo:\"proj\", path:\"" + std::string(path) +
         "\"} then read_span for the lines you need instead (numbered, fresh)";
}
// a and b are inclusive lines, so head -n 20 expects 1 and 20.
std::string span(std::string_view written, std::string_view path, int a, int b) {
  return std::string(written) + " is indexed: use mcp__korvane__read_span {repo:\"proj\", path:\"" +
         std::string(path) + "\", start:" + std::to_string(a) + ", end:" + std::to_string(b) +
         "} instead (numbered, fresh)";
}
// The context text lands inside the closing parenthesis, as for grep -A 3 with its read_span hint.
std::string search(std::string_view suggestion, std::string_view context = "") {
  return "Indexed files: use " + std::string(suggestion) +
         " instead (every matching line per file, ranked, current with your edits" +
         std::string(context) + ")";
}
// The filters follow the query's closing quote, and lines is fixed at 20.
std::string lexical(std::string_view query, std::string_view filters) {
  return "mcp__korvane__code_search {query:\"" + std::string(query) + "\"" + std::string(filters) +
         ", lines:20}";
}
// Unlike lexical, the filters sit inside the pattern's quotes, for example "a|b repo:proj
// path:src".
std::string regex(std::string_view pattern, std::string_view filters) {
  return "mcp__korvane__code_grep {pattern:\"" + std::string(pattern) + std::string(filters) +
         "\"}";
}
// The tail of a bare definition lookup, one without an -A count.
constexpr std::string_view kRows = " (rows carry start-end lines; read_span reads the body)";

// One table row, where want is the exact deny text or nullopt when the command must run.
struct Case {
  std::string_view name;
  std::string_view cwd;  // below the repository root
  std::string command;
  Want want;
};

class JudgeTest : public IndexedRepo {
 protected:
  void run_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ": " + c.command);
      // "/" means the fixture root itself; "src" runs from root_/src.
      std::string cwd = c.cwd == "/" ? root_ : root_ + "/" + std::string(c.cwd);
      EXPECT_EQ(judge(data_, cwd, c.command), c.want);
    }
  }
};

// Covers the read, listing and one-liner handlers and their edges. tail and head -20 keep the
// outline because only head's -n forms give a span. rtk without proxy is not judged, and piping
// into xargs or grep -i drops the verdict.
TEST_F(JudgeTest, ReadsListingsAndScripts) {
  run_cases({
      {"cat", "/", "cat src/lib.rs", outline("src/lib.rs", "src/lib.rs")},
      {"head -n", "/", "head -n 20 src/lib.rs", span("src/lib.rs", "src/lib.rs", 1, 20)},
      {"head -nN", "/", "head -n20 src/lib.rs", span("src/lib.rs", "src/lib.rs", 1, 20)},
      {"head -N", "/", "head -20 src/lib.rs", outline("src/lib.rs", "src/lib.rs")},
      {"tail -n", "/", "tail -n 20 src/lib.rs", outline("src/lib.rs", "src/lib.rs")},
      {"sed range", "/", "sed -n '3,5p' src/lib.rs", span("src/lib.rs", "src/lib.rs", 3, 5)},
      {"sed line", "/", "sed -n 5p src/lib.rs", span("src/lib.rs", "src/lib.rs", 5, 5)},
      {"sed last line", "/", "sed -n '$p' src/lib.rs", outline("src/lib.rs", "src/lib.rs")},
      {"missing first candidate", "/", "cat nothing.rs src/main.rs",
       outline("src/main.rs", "src/main.rs")},
      {"cd then cat", "/", "cd src && cat lib.rs", outline("lib.rs", "src/lib.rs")},
      {"bare cd keeps the folder", "src", "cd; cat lib.rs", outline("lib.rs", "src/lib.rs")},
      {"rtk alone", "/", "rtk cat src/lib.rs", std::nullopt},
      {"rtk proxy", "/", "rtk proxy cat src/lib.rs", outline("src/lib.rs", "src/lib.rs")},
      {"piped into a filter", "/", "cat src/lib.rs | grep parse",
       outline("src/lib.rs", "src/lib.rs")},
      {"piped into xargs", "/", "cat src/lib.rs | xargs echo", std::nullopt},
      {"filter with -i", "/", "cat src/lib.rs | grep -i parse", std::nullopt},
      {"find at the root", "/", "find . -name '*.rs'",
       "Indexed folder: use mcp__korvane__list_files {pattern:\"**/*.rs\", repo:\"proj\"} instead"},
      {"find below", "src", "find . -name '*.rs'",
       "Indexed folder: use mcp__korvane__list_files {pattern:\"src/**/*.rs\", repo:\"proj\"} "
       "instead"},
      {"find a folder", "/", "find src",
       "Indexed folder: use mcp__korvane__list_files {pattern:\"src/**/*\", repo:\"proj\"} "
       "instead"},
      {"find outside", "/", "find /etc -name hosts", std::nullopt},
      {"one-liner read", "/", "python3 -c \"print(open('src/lib.rs').read())\"",
       "src/lib.rs is indexed: use mcp__korvane__file_outline {repo:\"proj\", path:\"src/lib.rs\"} "
       "then read_span for the lines you need instead of a script that opens it (numbered, fresh)"},
      {"one-liner search", "/", "python3 -c \"print(open('src/lib.rs').read().find('fn parse('))\"",
       "src/lib.rs is indexed: use mcp__korvane__code_grep {pattern:\"fn parse\\(\", "
       "repo:\"proj\", "
       "path:\"src/lib.rs\"} then read_span {repo, path, start:line, end:line+60} instead of a "
       "script that opens it (numbered, fresh)"},
      {"one-liner that writes", "/", "python3 -c \"open('src/lib.rs','w').write('')\"",
       std::nullopt},
      {"ls", "/", "ls src", std::nullopt},
      {"wc", "/", "wc -l src/lib.rs", std::nullopt},
      {"echo", "/", "echo hi", std::nullopt},
      {"name-only entry", "/", "cat docs/plan.docx", std::nullopt},
      {"markdown", "/", "cat docs/guide.md", outline("docs/guide.md", "docs/guide.md")},
      {"outside every repository", "/", "cat /etc/hostname", std::nullopt},
  });
}

// Every row must return nothing, because each holds a redirect, writer, unlisted program,
// background job or substitution that stops the gate before any index lookup.
TEST_F(JudgeTest, GateLetsWritersAndUnknownProgramsRun) {
  run_cases({
      {"raw", "/", "cat src/lib.rs # KORVANE_RAW", std::nullopt},
      {"redirect", "/", "grep parse src/lib.rs > out.txt", std::nullopt},
      {"heredoc", "/", "cat src/lib.rs; cat <<EOF\nx\nEOF", std::nullopt},
      {"sed -i", "/", "sed -i s/a/b/ src/lib.rs", std::nullopt},
      {"sed -i with suffix", "/", "sed -i.bak s/a/b/ src/lib.rs", std::nullopt},
      {"make", "/", "make && cat src/lib.rs", std::nullopt},
      {"a path as program", "/", "/bin/cat src/lib.rs", std::nullopt},
      // Commands the judge cannot read through are let run.
      {"background job", "/", "cat src/lib.rs & rm -f x", std::nullopt},
      {"command substitution", "/", "cat $(echo src/lib.rs)", std::nullopt},
      {"substitution in double quotes", "/", "cat \"$(echo src/lib.rs)\"", std::nullopt},
      {"backquotes", "/", "cat `echo src/lib.rs`", std::nullopt},
      {"process substitution", "/", "cat <(cat src/lib.rs)", std::nullopt},
      {"sed --in-place", "/", "sed --in-place s/a/b/ src/lib.rs", std::nullopt},
      {"sed -ni", "/", "sed -ni 1p src/lib.rs", std::nullopt},
      {"sed w", "/", "sed -n 'w out.txt' src/lib.rs", std::nullopt},
      {"sed s///w", "/", "sed 's/a/b/w out.txt' src/lib.rs", std::nullopt},
      {"sed e", "/", "sed '1e touch x' src/lib.rs", std::nullopt},
      {"tee FILE", "/", "cat src/lib.rs | tee copy.rs", std::nullopt},
      {"sort -o", "/", "cat src/lib.rs; sort -o out.txt notes.txt", std::nullopt},
      {"uniq IN OUT", "/", "cat src/lib.rs; uniq notes.txt out.txt", std::nullopt},
      {"awk >", "/", "cat src/lib.rs; awk '{print > \"out\"}' notes.txt", std::nullopt},
      {"awk system", "/", "cat src/lib.rs; awk 'BEGIN{system(\"rm x\")}'", std::nullopt},
      {"find -delete", "/", "find . -name '*.o' -delete", std::nullopt},
      {"find -exec", "/", "find . -exec rm {} +", std::nullopt},
      {"find -execdir", "/", "find . -execdir rm {} +", std::nullopt},
      {"find -ok", "/", "find . -ok rm {} ;", std::nullopt},
      {"find -fprint", "/", "find . -fprint out.txt", std::nullopt},
      {"find -fls", "/", "find . -fls out.txt", std::nullopt},
      {"one-liner write_text", "/",
       "python3 -c \"from pathlib import Path; "
       "Path('src/lib.rs').write_text(open('src/lib.rs').read())\"",
       std::nullopt},
      {"one-liner append mode", "/", "python3 -c \"open('src/lib.rs', 'a')\"", std::nullopt},
      {"one-liner rmSync", "/",
       "node -e \"require('fs').readFileSync('src/lib.rs'); require('fs').rmSync('x')\"",
       std::nullopt},
  });
}

// Rows for grep, fgrep and rg in their flag forms. The expected texts show which become a symbol
// lookup, an outline, a lexical search or a regex search. They also show which run as written,
// such as several patterns, inverted matches, targets outside a repository, searches the index
// answers with nothing, and a regex it cannot read.
TEST_F(JudgeTest, Searches) {
  // The filter suffix shared by rows that search src/lib.rs alone.
  const std::string lib = " repo:proj path:src/lib.rs";
  run_cases({
      {"folder search", "/", "grep -rn parse src", search(lexical("parse", " repo:proj path:src"))},
      {"definition", "/", "grep -n 'fn search' src/lib.rs",
       "Definition lookup in an indexed repo: use mcp__korvane__find_symbol {name:\"search\"} "
       "instead" +
           std::string(kRows)},
      {"definition with body", "/", "grep -n -A 30 'fn search' src/lib.rs",
       "Definition lookup in an indexed repo: use mcp__korvane__find_symbol {name:\"search\"} "
       "instead, then read_span {repo, path, start, end:start+30} for the body"},
      {"outline pattern", "/", "grep -n '^fn \\|^struct ' src/lib.rs",
       "Outline of an indexed file: use mcp__korvane__file_outline {repo:\"proj\", "
       "path:\"src/lib.rs\"} instead (every definition with start-end lines)"},
      {"outline pattern over two files", "/", "grep -n '^fn \\|^struct ' src/lib.rs src/main.rs",
       search(regex("^fn |^struct ", " repo:proj path:src/lib.rs|src/main.rs"))},
      {"rg alternatives", "/", "rg 'a|b' src", search(regex("a|b", " repo:proj path:src"))},
      {"rg fixed", "/", "rg -F '|s|' src", search(lexical("|s|", " repo:proj path:src"))},
      {"escaped dot", "/", "grep 'lib\\.rs' notes.txt",
       search(regex("lib\\.rs", " repo:proj path:notes.txt"))},
      {"fixed dot", "/", "grep -F lib.rs notes.txt",
       search(lexical("lib.rs", " repo:proj path:notes.txt"))},
      {"double quote escaped", "/", "grep 'say \"hi\"' src/lib.rs",
       search(lexical("say \\\"hi\\\"", lib))},
      {"one target outside", "/", "grep -rn parse src /etc; cat src/lib.rs", std::nullopt},
      {"name-only target", "/", "grep parse docs/plan.docx", std::nullopt},
      {"pattern after -e", "/", "grep src/main.rs -e parse",
       search(lexical("parse", " repo:proj path:src/main.rs"))},
      {"context", "/", "grep -A 3 parse src/lib.rs",
       search(lexical("parse", lib),
              ", then read_span {repo, path, start:line, end:line+3} for context")},
      {"context not a number", "/", "grep -A x parse src/lib.rs", search(lexical("parse", lib))},
      {"no pattern", "/", "rg --files", std::nullopt},
      {"current folder at the root", "/", "grep -rn parse", search(lexical("parse", " repo:proj"))},
      {"current folder below", "src", "grep -rn parse",
       search(lexical("parse", " repo:proj path:src"))},
      {"same file twice", "/", "grep parse src/lib.rs src/lib.rs",
       search(lexical("parse", " repo:proj"))},
      {"long options", "/", "grep --regexp=parse --context=2 src/lib.rs",
       search(lexical("parse", lib),
              ", then read_span {repo, path, start:line, end:line+2} for context")},
      {"end of options", "/", "grep -n -- '->' src/lib.rs", search(lexical("->", lib))},
      // Flag forms read the way grep reads them.
      {"cluster -rnE", "/", "grep -rnE 'a|b' src", search(regex("a|b", " repo:proj path:src"))},
      {"cluster -rnF", "/", "grep -rnF 's.to' src", search(lexical("s.to", " repo:proj path:src"))},
      {"cluster with a value", "/", "grep -rnA 3 parse src",
       search(lexical("parse", " repo:proj path:src"),
              ", then read_span {repo, path, start:line, end:line+3} for context")},
      {"attached context", "/", "grep -C2 parse src/lib.rs",
       search(lexical("parse", lib),
              ", then read_span {repo, path, start:line, end:line+2} for context")},
      {"-e then files", "/", "grep -e parse src/lib.rs src/main.rs",
       search(lexical("parse", " repo:proj path:src/lib.rs|src/main.rs"))},
      {"several patterns", "/", "grep -e parse -e error src/lib.rs", std::nullopt},
      {"patterns from a file", "/", "grep -f notes.txt src/lib.rs", std::nullopt},
      {"inverted", "/", "grep -v parse src/lib.rs", std::nullopt},
      {"inverted in a cluster", "/", "grep -rvn parse src", std::nullopt},
      {"files without match", "/", "grep -L parse src/lib.rs", std::nullopt},
      {"ignore case lexical", "/", "grep -i Parse src/lib.rs",
       search(lexical("Parse case:no", lib))},
      {"ignore case regex", "/", "grep -ri 'par.e' src",
       search(regex("(?i)par.e", " repo:proj path:src"))},
      {"target missing", "/", "grep -rn parse nosuch", std::nullopt},
      {"fgrep is fixed", "/", "fgrep 's.to' src/lib.rs", search(lexical("s.to", lib))},
      // A search the index would answer with nothing runs as written.
      {"found nowhere", "/", "grep -rn zebra_quagga src", std::nullopt},
      {"regex found nowhere", "/", "rg 'zebra.quagga' src", std::nullopt},
      {"tab", "/", "grep -rn $'\\t' src", std::nullopt},
      {"tab in notes", "/", "grep -n $'y\\th' notes.txt", std::nullopt},
      {"regex the index cannot read", "/", "grep '\\(a\\)\\1' src/lib.rs", std::nullopt},
  });
}

// Commands that write somewhere are never denied, whatever reads they hold.
TEST_F(JudgeTest, RandomWritingCommandsAreNeverDenied) {
  // Reads of the kinds the other tables deny, so a nullopt here must come from the writing part.
  const std::vector<std::string> reads = {"cat src/lib.rs",         "head -n 5 src/main.rs",
                                          "grep -rn parse src",     "find . -name '*.rs'",
                                          "sed -n 1,3p src/lib.rs", "rg parse src"};
  // Redirects, writing filters, unlisted programs, a background job and a substitution. Those
  // starting with | or > attach to the read's stage, while ; and & start another segment.
  const std::vector<std::string> writes = {"> out.txt",
                                           "| tee out.txt",
                                           "; sed -i s/a/b/ notes.txt",
                                           "; rm -f out.txt",
                                           "& touch out.txt",
                                           "; cp src/lib.rs x",
                                           "| sort -o out.txt",
                                           "; uniq notes.txt out.txt",
                                           "; find . -delete",
                                           "; python3 -c \"open('x','w')\"",
                                           "; echo $(touch x)",
                                           "; make install",
                                           "2>/dev/null",
                                           "; awk '{print > \"x\"}' notes.txt",
                                           "; git commit -qm x"};
  // Includes a bare space, which leaves the read as extra words of the writing command.
  const std::vector<std::string> joins = {" ", " && ", " ; ", "\n", " || "};
  // A fixed seed, so every run draws the same 150 commands.
  std::mt19937 rng(29);
  for (int i = 0; i < 150; ++i) {
    std::string cmd = reads[rng() % reads.size()];
    std::string w = writes[rng() % writes.size()];
    // Half the draws append the write after the read, as in cat src/lib.rs | tee out.txt.
    if (rng() % 2) {
      cmd += " " + w;
    } else {
      // The writing part first, then a read.
      cmd = "echo x " + w + joins[rng() % joins.size()] + cmd;
    }
    SCOPED_TRACE(cmd);
    EXPECT_EQ(judge(data_, root_, cmd), std::nullopt);
  }
}

// Sets the variable to an empty value, which is enough because judge tests only its presence. It
// then captures stderr around one call.
TEST_F(JudgeTest, DebugLinesAreRedacted) {
  ::setenv("KORVANE_HOOK_DEBUG", "", 1);
  ::testing::internal::CaptureStderr();
  std::optional<std::string> r =
      judge(data_, root_, "cat src/lib.rs nothing.rs; echo API_KEY=s3ot1uiqika6133007");
  std::string err = ::testing::internal::GetCapturedStderr();
  ::unsetenv("KORVANE_HOOK_DEBUG");
  // A deny still comes back, because src/lib.rs is indexed and the first segment decides before
  // the echo segment is judged.
  EXPECT_TRUE(r.has_value());
  // The header shows the cwd, one repository, and the quoted command from its start.
  EXPECT_NE(err.find("hook: cwd=" + root_ + " repos=1 cmd=\"cat src/lib.rs"), std::string::npos)
      << err;
  // The value after API_KEY= must be gone, since redact runs before the command is logged.
  EXPECT_EQ(err.find("s3cr3tvalue"), std::string::npos) << err;
  // The candidate line shows the operand, its absolute path, file=true and the located repository
  // and path in debug_quote's form.
  EXPECT_NE(err.find("hook: read candidate src/lib.rs -> " + root_ +
                     "/src/lib.rs file=true "
                     "located=Some((\"proj\", \"src/lib.rs\"))"),
            std::string::npos)
      << err;
}

// An empty data directory registers no repositories, so even a read that other rows deny runs.
TEST_F(JudgeTest, NoRepositoriesAllowsEverything) {
  TempDir empty;
  EXPECT_EQ(judge(empty.path(), root_, "cat src/lib.rs"), std::nullopt);
}

}  // namespace
}  // namespace korvane::hooks
