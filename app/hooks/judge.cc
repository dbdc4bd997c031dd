/*
 * Decides whether a shell command only reads, lists or searches files the index holds, and returns
 * a deny reason naming the index call to use instead, or nothing to let the command run. judge
 * works in two passes. First a gate checks every segment without touching the data directory,
 * using markers, background jobs, substitutions, redirects, stage_writes and the read-only list.
 * Only then does it build a JudgeContext and run a Walk over the segments in order. The Walk
 * carries the working folder across `cd` and sends each segment's first stage to a read, listing,
 * search or script handler. The first segment that denies or allows settles the answer.
 */
#include "app/hooks/judge.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "app/hooks/grep_judge.h"
#include "app/hooks/judge_context.h"
#include "app/hooks/lookup.h"
#include "app/hooks/patterns.h"
#include "app/hooks/shell_tokens.h"
#include "app/sessions/redact.h"
#include "core/quoting.h"

namespace korvane::hooks {
namespace {

// Programs the gate accepts as the first stage of a segment; any other program word lets the whole
// command run. Being listed is not enough, because stage_writes still checks the writing forms of
// sed, tee, sort, uniq, awk and find.
constexpr std::array<std::string_view, 33> kReadOnly = {
    "cat",    "head", "tail",   "sed",  "less", "more", "nl",   "grep", "rg",  "egrep", "fgrep",
    "ag",     "ack",  "find",   "ls",   "dir",  "wc",   "sort", "uniq", "cut", "tr",    "awk",
    "column", "echo", "printf", "true", "pwd",  "cd",   "type", "test", "[",   "xargs", "tee"};

// Programs allowed in the second and later stages of a pipeline when Walk judges the first stage.
// Programs such as find, ls, xargs and echo are on kReadOnly but not here, so piping into them
// gives no verdict.
constexpr std::array<std::string_view, 19> kFilters = {
    "rg",   "wc",   "tr",   "nl",   "sed",  "awk",  "cut",   "cat",   "tee",   "head",
    "tail", "grep", "sort", "uniq", "less", "more", "egrep", "fgrep", "column"};

// Exact comparison only, so a path such as /bin/cat is not listed.
template <size_t N>
bool listed(std::string_view w, const std::array<std::string_view, N>& set) {
  for (std::string_view s : set) {
    if (w == s) return true;
  }
  return false;
}

// substr clamps to the length of s, so an s shorter than p compares unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The program word as the read-only gate sees it: `rtk X` and `rtk proxy X` run X.
size_t gate_program_index(const std::vector<std::string>& ws) {
  // An empty list yields 0, and [rtk] or [rtk, proxy] yield 1 or 2. All three are past the end, so
  // callers must bound-check the index and treat the program as absent.
  if (ws.empty()) return 0;
  if (ws[0] != "rtk") return 0;
  if (ws.size() > 1 && ws[1] == "proxy") return 2;
  return 1;
}

// True for short-option clusters such as -ni or -rnE. False for a lone '-', long options and
// operands. Callers then scan the letters one by one.
bool single_dash_cluster(std::string_view w) { return w.size() >= 2 && w[0] == '-' && w[1] != '-'; }

// A sed script with a command that writes a file (w, W, the s///w flag) or runs one (e, s///e).
// Regular expressions and the two texts of s and y are skipped; any other w, W or e counts.
bool sed_script_writes(std::string_view s) {
  // Steps two characters on a backslash, so an escaped delimiter does not close the text. When no
  // closing delimiter is found, the result lies past the end and the outer loop stops.
  auto skip_delimited = [&](size_t i, char d) {  // i is just past an opening delimiter
    while (i < s.size() && s[i] != d) {
      if (s[i] == '\\') ++i;
      ++i;
    }
    return i + 1;  // past the closing one
  };
  size_t i = 0;
  // For example, '3,5p' holds no w, W or e and reads, while '1e touch x' stops at the e.
  while (i < s.size()) {
    char c = s[i];
    // Skips a /re/ address so that letters inside it are not read as commands.
    if (c == '/') {
      i = skip_delimited(i + 1, '/');
    } else if (c == '\\' && i + 1 < s.size()) {
      i = skip_delimited(i + 2, s[i + 1]);
    } else if ((c == 's' || c == 'y') && i + 1 < s.size() &&
               std::string_view(" \t\n\\;").find(s[i + 1]) == std::string_view::npos &&
               !std::isalnum(static_cast<unsigned char>(s[i + 1]))) {
      // Skips the pattern and the replacement, so a trailing flag is seen by the next pass. For
      // example, 's/a/b/w out' skips past 'a/' and 'b/' and then meets the w.
      char d = s[i + 1];
      i = skip_delimited(i + 2, d);
      i = skip_delimited(i, d);
    } else if (c == 'w' || c == 'W' || c == 'e') {
      return true;
    } else {
      ++i;
    }
  }
  return false;
}

// Gathers scripts from -e and --expression, falling back to the first operand, and scans each with
// sed_script_writes. --in-place, --file, or an i or f in a cluster before any e answers true at
// once.
bool sed_writes(const std::vector<std::string>& args) {
  std::vector<std::string_view> scripts;
  std::vector<std::string_view> positionals;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view w = args[i];
    // Prefix tests also cover the forms with values, such as --in-place=.bak and --file=x.
    if (starts_with(w, "--in-place") || starts_with(w, "--file")) return true;
    if (starts_with(w, "--expression=")) {
      // 13 is the length of "--expression=".
      scripts.push_back(w.substr(13));
    } else if (w == "--expression") {
      // ++i consumes the value so it is not later taken as an operand.
      if (i + 1 < args.size()) scripts.push_back(args[++i]);
    } else if (single_dash_cluster(w)) {
      for (size_t k = 1; k < w.size(); ++k) {
        if (w[k] == 'i' || w[k] == 'f') return true;  // in place; a script we cannot read
        if (w[k] == 'e') {
          if (k + 1 < w.size()) {
            scripts.push_back(w.substr(k + 1));
          } else if (i + 1 < args.size()) {
            scripts.push_back(args[++i]);
          }
          // Letters after e belong to the script, so the cluster ends here.
          break;
        }
      }
    } else if (w.empty() || w[0] != '-') {
      positionals.push_back(w);
    }
  }
  // Without -e, sed's first operand is the script, so in sed -n 'w out.txt' f the script is 'w
  // out.txt'. Later operands are file names and are never scanned.
  if (scripts.empty() && !positionals.empty()) scripts.push_back(positionals.front());
  for (std::string_view s : scripts) {
    if (sed_script_writes(s)) return true;
  }
  return false;
}

}  // namespace

bool stage_writes(const std::vector<std::string>& ws) {
  // Programs other than the six below, and stages that are empty or hold only the prefix, count as
  // not writing.
  size_t p = gate_program_index(ws);
  if (p >= ws.size()) return false;
  std::string_view program = ws[p];
  std::vector<std::string> args(ws.begin() + long(p) + 1, ws.end());
  if (program == "sed") return sed_writes(args);
  // Any operand, as positional() reports it, is a file that tee writes. A bare tee only passes its
  // input through.
  if (program == "tee") return !positional(args).empty();
  // uniq IN OUT writes OUT; a single operand only reads.
  if (program == "uniq") return positional(args).size() >= 2;
  if (program == "sort") {
    for (std::string_view a : args) {
      if (starts_with(a, "--output") || starts_with(a, "--compress-program")) return true;
      // Any short cluster holding an o, such as -o or -uo, names an output file.
      if (single_dash_cluster(a) && a.find('o') != std::string_view::npos) return true;
    }
    return false;
  }
  if (program == "awk") {
    for (std::string_view a : args) {
      // Matches anywhere in any argument, the program text included. Options that load code or
      // edit in place also count, while awk '{print $1}' passes.
      if (a.find('>') != std::string_view::npos || a.find('|') != std::string_view::npos ||
          a.find("system(") != std::string_view::npos || a == "-i" || a == "-f" ||
          starts_with(a, "--include") || starts_with(a, "--file") || a == "inplace") {
        return true;
      }
    }
    return false;
  }
  if (program == "find") {
    for (std::string_view a : args) {
      // The prefix tests also match -execdir, -okdir and the -fprint variants.
      if (a == "-delete" || a == "-fls" || starts_with(a, "-exec") || starts_with(a, "-ok") ||
          starts_with(a, "-fprint")) {
        return true;
      }
    }
    return false;
  }
  return false;
}

namespace {

// Judges the segments of one command in order and keeps the working folder that `cd` changes
// between them. It holds the JudgeContext by reference, so judge's context must outlive it.
class Walk {
 public:
  Walk(JudgeContext& ctx, std::string cwd) : ctx_(ctx), cwd_(std::move(cwd)) {}

  // Returns none for anything it does not recognise, which passes the turn to the next segment.
  Judgement segment(const Stages& stages) {
    for (size_t k = 1; k < stages.size(); ++k) {
      std::vector<std::string> ws = words(stages[k]);
      if (ws.empty() || !listed(ws[0], kFilters)) return Judgement::none();
      for (const std::string& w : ws) {
        // A bare -i anywhere in a later stage, whatever the program, drops the verdict, as in cat
        // f | grep -i x.
        if (w == "-i") return Judgement::none();
      }
    }
    std::vector<std::string> ws = words(stages[0]);
    if (ws.empty()) return Judgement::none();
    size_t p = 0;
    // Unlike gate_program_index, plain `rtk X` keeps rtk as the program, which matches no handler.
    // So `rtk cat f` runs while `rtk proxy cat f` is judged, and the size check keeps [rtk, proxy]
    // in range.
    if (ws[0] == "rtk" && ws.size() >= 3 && ws[1] == "proxy") p = 2;
    const std::string& program = ws[p];
    std::vector<std::string> args(ws.begin() + long(p) + 1, ws.end());
    if (program == "cd") {
      // A cd target resolves against the current folder, so `cd src && cat lib.rs` reads
      // src/lib.rs. A bare cd changes nothing.
      if (!args.empty()) cwd_ = resolve(cwd_, args[0]);
      return Judgement::none();
    }
    if (program == "cat" || program == "head" || program == "tail" || program == "less" ||
        program == "more" || program == "sed") {
      return file_read(program, args);
    }
    if (program == "find") return folder_listing(args);
    if (program == "grep") return judge_search(args, false, false, cwd_, ctx_);
    if (program == "fgrep") return judge_search(args, false, true, cwd_, ctx_);
    if (program == "rg" || program == "ag" || program == "ack" || program == "egrep") {
      return judge_search(args, true, false, cwd_, ctx_);
    }
    if (program == "py" || program == "python" || program == "python3" || program == "node" ||
        program == "deno" || program == "ruby" || program == "perl" || program == "bun" ||
        program == "php") {
      // Passes the whole stage text rather than its words, so the quoted one-liner stays intact
      // for script_read.
      return script(stages[0]);
    }
    return Judgement::none();
  }

 private:
  std::string outline_suggestion(const Location& loc) {
    return "mcp__korvane__file_outline {repo:\"" + loc.repo + "\", path:\"" +
           escape_quotes(loc.path) + "\"} then read_span for the lines you need";
  }
  // first and last are inclusive, so head -n 20 gives start:1 and end:20.
  std::string span_suggestion(const Location& loc, uint32_t first, uint32_t last) {
    return "mcp__korvane__read_span {repo:\"" + loc.repo + "\", path:\"" + escape_quotes(loc.path) +
           "\", start:" + std::to_string(first) + ", end:" + std::to_string(last) + "}";
  }

  // The file's location when it is a regular file whose real contents the index holds.
  std::optional<Location> indexed(const std::string& path, const std::string* written) {
    // written serves only the debug line; script() passes null, which keeps the line quiet.
    bool file = is_regular_file(path);
    std::optional<Location> loc = locate(ctx_.repositories, path);
    if (ctx_.debug && written != nullptr) {
      std::string located =
          loc ? "Some((" + debug_quote(loc->repo) + ", " + debug_quote(loc->path) + "))" : "None";
      std::fprintf(stderr, "hook: read candidate %s -> %s file=%s located=%s\n", written->c_str(),
                   path.c_str(), file ? "true" : "false", located.c_str());
    }
    if (!file || !loc) return std::nullopt;
    const index::ShardSet* shards = ctx_.shards();
    // A file inside a repository whose contents are not in the shards gives nothing. The same
    // happens when the shards cannot be opened at all.
    if (shards != nullptr && contents_indexed(*shards, loc->repo, loc->path)) return loc;
    if (ctx_.debug) {
      std::fprintf(stderr, "hook: %s:%s not indexed\n", loc->repo.c_str(), loc->path.c_str());
    }
    return std::nullopt;
  }

  Judgement file_read(const std::string& program, const std::vector<std::string>& args) {
    // Tries each operand in turn and denies on the first indexed one. So in cat nothing.rs
    // src/main.rs the missing first file falls through to the second.
    for (const std::string& cand : positional(args)) {
      // For sed, an operand ending in p is taken as a print script such as 3,5p, not as a file.
      if (program == "sed" && !cand.empty() && cand.back() == 'p') continue;
      std::string path = resolve(cwd_, cand);
      std::optional<Location> loc = indexed(path, &cand);
      if (!loc) continue;
      std::string suggestion = outline_suggestion(*loc);
      if (program == "sed") {
        if (auto r = sed_range(args)) suggestion = span_suggestion(*loc, r->first, r->second);
      } else if (program == "head") {
        std::optional<uint32_t> count;
        for (size_t k = 0; k < args.size(); ++k) {
          // Only the first -n counts, and its value must parse. head -20 matches neither form and
          // keeps the outline suggestion.
          if (args[k] == "-n") {
            if (k + 1 < args.size()) count = parse_u32(args[k + 1]);
            break;
          }
        }
        if (!count) {
          for (const std::string& a : args) {
            // size > 2 excludes a bare -n, leaving the attached form -n20.
            if (a.size() > 2 && starts_with(a, "-n")) {
              count = parse_u32(std::string_view(a).substr(2));
              if (count) break;
            }
          }
        }
        if (count) suggestion = span_suggestion(*loc, 1, *count);
      }
      // Reuses the shards that indexed() opened.
      freshen(ctx_.data_dir, loc->repo, ctx_.opened_shards());
      // The message names the operand as typed (lib.rs), while the suggestion carries the
      // repository path (src/lib.rs).
      return Judgement::deny(cand + " is indexed: use " + suggestion +
                             " instead (numbered, fresh)");
    }
    return Judgement::none();
  }

  // find START [-name P | -iname P] [-type f] [-print] [-maxdepth N] [-mindepth N]: what
  // list_files answers, when the index holds a file that matches. Any other predicate (time,
  // size, type other than file, permissions, owners, -newer, -path, -regex, operators, actions)
  // and any start that the index holds nothing for (a folder git ignores or a listing skips, a
  // kind of file it leaves out: go.mod, *.lock) let the command run.
  Judgement folder_listing(const std::vector<std::string>& args) {
    size_t k = 0;
    while (k < args.size() && (args[k] == "-H" || args[k] == "-P")) ++k;
    std::vector<std::string> starts;
    for (; k < args.size(); ++k) {
      const std::string& a = args[k];
      // Start points end at the first dash word or operator; an empty word still counts as a
      // start.
      if (!a.empty() && (a[0] == '-' || a == "(" || a == "!" || a == ")" || a == ",")) break;
      starts.push_back(a);
    }
    // allow, unlike none, ends the whole judgement and lets the command run.
    if (starts.size() > 1) return Judgement::allow();
    std::optional<std::string> name;
    for (; k < args.size(); ++k) {
      const std::string& a = args[k];
      const bool has_value = k + 1 < args.size();
      // Only the first -name or -iname is kept; a second one falls to the last branch and allows.
      if ((a == "-name" || a == "-iname") && has_value && !name) {
        name = args[++k];
      } else if (a == "-type" && has_value && args[k + 1] == "f") {
        ++k;
      } else if ((a == "-maxdepth" || a == "-mindepth") && has_value && parse_u32(args[k + 1])) {
        ++k;
      } else if (a != "-print" && a != "-print0") {
        return Judgement::allow();
      }
    }
    std::string start = starts.empty() ? cwd_ : resolve(cwd_, starts[0]);
    std::optional<Location> loc = locate(ctx_.repositories, start);
    // Outside every repository, for example find /etc, gives no verdict.
    if (!loc) return Judgement::none();
    std::string glob =
        loc->path.empty() ? "**/" + name.value_or("*") : loc->path + "/**/" + name.value_or("*");
    const index::ShardSet* shards = ctx_.shards();
    if (shards == nullptr || !holds_matching(*shards, loc->repo, glob)) return Judgement::allow();
    return Judgement::deny("Indexed folder: use mcp__korvane__list_files {pattern:\"" +
                           escape_quotes(glob) + "\", repo:\"" + loc->repo + "\"} instead");
  }

  Judgement script(const std::string& stage) {
    std::optional<ScriptRead> read = script_read(stage);
    if (!read) return Judgement::none();
    std::optional<Location> loc = indexed(resolve(cwd_, read->file), nullptr);
    if (!loc) return Judgement::none();
    freshen(ctx_.data_dir, loc->repo, ctx_.opened_shards());
    // With a literal, the suggestion is a code_grep pinned to the file. For example, find('fn
    // parse(') becomes the pattern fn parse\( after grep_literal.
    std::string suggestion = read->literal
                                 ? "mcp__korvane__code_grep {pattern:\"" +
                                       escape_quotes(grep_literal(*read->literal)) + "\", repo:\"" +
                                       loc->repo + "\", path:\"" + escape_quotes(loc->path) +
                                       "\"} then read_span {repo, path, start:line, end:line+60}"
                                 : outline_suggestion(*loc);
    return Judgement::deny(read->file + " is indexed: use " + suggestion +
                           " instead of a script that opens it (numbered, fresh)");
  }

  JudgeContext& ctx_;
  // Starts as the caller's folder and changes only on cd.
  std::string cwd_;
};

}  // namespace

std::optional<std::string> judge(const std::string& data_dir, std::string_view cwd,
                                 std::string_view command) {
  // A command holding this marker anywhere, even in a trailing comment, runs unexamined.
  if (command.find("KORVANE_RAW") != std::string_view::npos) return std::nullopt;
  // Substitutions and background jobs run commands the gate cannot see.
  if (has_background(command) || has_substitution(command)) return std::nullopt;
  std::vector<Stages> segments = split(command);
  for (const Stages& seg : segments) {
    for (const std::string& stage : seg) {
      // Every stage of every segment is checked, so cat f | tee copy.rs runs.
      if (has_redirect(stage)) return std::nullopt;
      if (stage_writes(words(stage))) return std::nullopt;
    }
    std::vector<std::string> ws = words(seg[0]);
    size_t p = gate_program_index(ws);
    std::string_view program = p < ws.size() ? std::string_view(ws[p]) : std::string_view();
    if (program == "sed") {
      for (size_t k = p + 1; k < ws.size(); ++k) {
        // Any word that starts with -i, such as -i.bak, lets the command run.
        if (starts_with(ws[k], "-i")) return std::nullopt;
      }
    }
    // A one-liner that script_read recognises passes the gate, although its interpreter is not on
    // kReadOnly.
    if (script_read(seg[0])) continue;
    // An empty program word passes; any other unlisted program, such as make, lets the whole
    // command run.
    if (!program.empty() && !listed(program, kReadOnly)) return std::nullopt;
  }

  JudgeContext ctx;
  ctx.data_dir = data_dir;
  ctx.repositories = repos(data_dir);
  // Only the variable's presence is tested, so an empty value turns debugging on.
  ctx.debug = std::getenv("KORVANE_HOOK_DEBUG") != nullptr;
  if (ctx.debug) {
    // The command may carry credentials; the debug line is a log like any other.
    std::string line = "hook: cwd=" + std::string(cwd) +
                       " repos=" + std::to_string(ctx.repositories.size()) +
                       " cmd=" + debug_quote(sessions::redact(command).view()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  // With no registered repositories nothing can be indexed, so every command runs.
  if (ctx.repositories.empty()) return std::nullopt;

  Walk walk(ctx, std::string(cwd));
  for (const Stages& seg : segments) {
    Judgement j = walk.segment(seg);
    // A deny returns its reason and an allow lets the command run; none moves on to the next
    // segment.
    if (j.kind == Judgement::Kind::kReason) return std::move(j.reason);
    if (j.kind == Judgement::Kind::kAllow) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace korvane::hooks
