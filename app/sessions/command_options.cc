#include "app/sessions/command_options.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>
#include <optional>

#include "app/sessions/clause_reader.h"

namespace korvane::sessions {
namespace {

constexpr size_t kNone = std::string_view::npos;

// Where a program's name begins on a command line, also one written in a transcript's JSON: the
// line's start, white space, a shell separator, a subshell or a path, an opening quote.
#define CMD_START R"re((?:^|[\t\n ;&|(/"'`]))re"
// Where a word begins: as above, but not inside a path. A name preceded by a path is the name of
// a program in a bin folder (/usr/bin/mysql, ~/opt/mysql/bin/mysql) or in the current folder
// (./mysql); any other path ending in the name is a folder (-I/usr/include/mysql, /var/lib/mysql).
#define CMD_WORD_START          \
  R"re((?:^|[\t\n ;&|("'`]))re" \
  R"re((?:(?:(?:[^\t\n\x0B\f\r ;&|()"'`<>=\-][^\t\n\x0B\f\r ;&|()"'`<>=]*)?/)?bin/|\./)?)re"
// Where an option's word begins: after white space, or after the quote of a word quoted whole.
#define OPT_START R"re([\t\n\x0B\f\r '"])re"
// Later on the command's line, or on a later line when the command's line holds a quote or a
// backslash (which a clause needs to go on past its line), an option's word that begins so.
#define LATER_OPTION(option) R"re((?:[^\n]*(?:['"\\](?s:.*))?)re" OPT_START R"re()?)re" option

// The candidates, in the order of CommandRule: each rule's program's name, the match ending
// after the blank that follows it, and the password option's name at a word's start (--password,
// --db-password, --passwd), the match ending after it.
#define PASSWORD_OPTION \
  R"re((?i)(?:^|[\t\n\x0B\f\r ])(?:'|\\*")?--(?:[a-z0-9]+[-_])*(?:password|passwd))re"
#define MYSQL_COMMAND                                                                     \
  CMD_WORD_START R"re((?:mysql|mysqldump|mysqladmin|mysqlimport|mysqlcheck|mysqlshow|)re" \
                 R"re(mariadb|mariadb-dump|mariadb-admin)[\t ])re"
#define CURL_COMMAND CMD_START R"re(curl[\t ])re"
// docker and podman: "login" comes after the program's global options, if any.
#define LOGIN_COMMAND CMD_START R"re((?:docker|podman)[\t ])re"
#define SSHPASS_COMMAND CMD_START R"re(sshpass[\t ])re"
constexpr const char* kCandidates[] = {PASSWORD_OPTION, MYSQL_COMMAND, CURL_COMMAND, LOGIN_COMMAND,
                                       SSHPASS_COMMAND};
static_assert(std::size(kCandidates) == std::size(kCommandRules));

struct Compiled {
  std::array<std::unique_ptr<RE2>, std::size(kCandidates)> candidates;
  std::unique_ptr<RE2> any_command;  // every candidate at once
  std::unique_ptr<RE2> password_name;
  std::unique_ptr<RE2> plain_word;
};

const Compiled& compiled() {
  static const Compiled* c = [] {
    RE2::Options o;
    o.set_max_mem(int64_t{16} << 20);
    o.set_log_errors(false);
    auto* out = new Compiled;
    std::string any;
    for (size_t i = 0; i < std::size(kCandidates); ++i) {
      out->candidates[i] = std::make_unique<RE2>(kCandidates[i], o);
      if (!out->candidates[i]->ok()) std::abort();
      any += (i ? "|(?:" : "(?:") + std::string(kCandidates[i]) + ")";
    }
    out->any_command = std::make_unique<RE2>(any, o);
    out->password_name =
        std::make_unique<RE2>(R"re((?i)(?:[a-z0-9]+[-_])*(?:password|passwd))re", o);
    // A word that is prose, not a password (as the assignment rule judges a value): letters only
    // and shorter than 20 characters ("Using --password via the CLI").
    out->plain_word = std::make_unique<RE2>(R"re(\pL{1,19})re", o);
    if (!out->any_command->ok() || !out->password_name->ok() || !out->plain_word->ok()) {
      std::abort();
    }
    return out;
  }();
  return *c;
}

const RE2& candidate(CommandRule rule) { return *compiled().candidates[static_cast<size_t>(rule)]; }

std::string_view content(std::string_view t, const WordPart& p) {
  return t.substr(p.content, p.content_end - p.content);
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A bare piece that is only a quote character that opens nothing, or an escaped one ('\'').
bool lone_quote(std::string_view t, const WordPart& p) {
  return !p.quoted() && (t[p.content_end - 1] == '\'' || t[p.content_end - 1] == '"');
}

// Whether piece `p` begins with the quote that ends a string the command is written in (a
// transcript's "command":"mysql -pS3cret","description":..., a program's {'cmd': '...', ...}),
// not a piece of the shell word: a quote that opens nothing (an escaped double quote, as JSON
// in JSON writes a string's end, only before a blank, the line's end or the text's), or any
// quote that opens a piece beginning with ',', ':', '}' or ']'. Such a quote and what follows it
// are no part of a value.
bool ends_string(std::string_view t, const WordPart& p) {
  if (lone_quote(t, p)) {
    if (t[p.begin] != '\\') return true;
    if (t[p.content_end - 1] != '"') return false;  // \' joins quoted pieces ('It'\''s')
  } else if (!p.quoted()) {
    return false;
  }
  const size_t after = p.quoted() ? p.content : p.end;
  if (after >= t.size()) return true;
  const char c = t[after];
  if (c == ',' || c == ':' || c == '}' || c == ']') return true;
  return !p.quoted() && (c == ' ' || c == '\t' || c == '\r' || c == '\n');
}

// When piece `i` of `w` holds nothing from `at` on, moves `i` and `at` to the start of the piece
// glued after it; false when there is none.
bool to_glued_piece(const ShellWord& w, size_t& i, size_t& at) {
  if (at < w.parts[i].content_end) return true;
  if (i + 1 >= w.part_count) return false;
  ++i;
  at = w.parts[i].content;
  return true;
}

struct Value {
  size_t begin;
  size_t end;
  bool bare;  // the value begins in a bare piece
};

// The value that begins at `at` in piece `i` of `w`: the rest of the word, whatever its pieces
// (the shell joins glued quoted and bare pieces into one word: 'It'"'"'s' is It's), up to a
// quote that ends a string the command is written in. A quoted piece that the value begins
// with goes whole, its quotes too; a value that begins inside a quoted piece (after the option
// or the user held in the same quotes) keeps the closing quote of its last piece, when that is
// a quoted one. When piece `i` holds nothing after `at`, the value begins with the piece glued
// after it, if any.
std::optional<Value> value_at(std::string_view t, const ShellWord& w, size_t i, size_t at) {
  if (!to_glued_piece(w, i, at)) return std::nullopt;
  const WordPart& p = w.parts[i];
  if (lone_quote(t, p)) return std::nullopt;
  // A value whose first piece reads as a string's end (a quoted password may begin with ':' or
  // ',') is that piece alone: what follows it is no more the word's than in a value it ends.
  const bool alone = ends_string(t, p);
  size_t last = i;
  while (!alone && last + 1 < w.part_count && !ends_string(t, w.parts[last + 1])) ++last;
  const WordPart& end_piece =
      !alone && last + 1 == w.part_count && w.more_parts ? w.last : w.parts[last];
  const bool inside_quotes = p.quoted() && at > p.content;
  const size_t begin = p.quoted() && !inside_quotes ? p.begin : at;
  const size_t end = inside_quotes && end_piece.quoted() ? end_piece.content_end : end_piece.end;
  return Value{begin, end, !p.quoted()};
}

void add(std::vector<OptionValue>& out, size_t command, const std::optional<Value>& v) {
  if (v) out.push_back({command, v->begin, v->end});
}

bool blank_or_break(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// curl's USER:PASS beginning at `at` in piece `i` of `w`: the password, after the first colon
// (the user may be quoted, the colon glued after it). The user holds no blank, quote or
// backslash; without a colon curl asks for the password.
std::optional<Value> curl_password(std::string_view t, const ShellWord& w, size_t i, size_t at) {
  if (!to_glued_piece(w, i, at)) return std::nullopt;
  for (; i < w.part_count; ++i) {
    const WordPart& p = w.parts[i];
    if (lone_quote(t, p)) return std::nullopt;
    for (size_t k = std::max(at, p.content); k < p.content_end; ++k) {
      const char c = t[k];
      if (c == ':') return value_at(t, w, i, k + 1);
      if (c == '\\' || c == '\'' || c == '"' || blank_or_break(c)) return std::nullopt;
    }
  }
  return std::nullopt;
}

// The rules' readings of a command's clause, from the word after the program's name. `ends`
// receives the end of each word read that is one bare piece: a program named again in the
// clause is such a word, and the words after it are read alike whether the clause is read from
// the first name or from that one.
void note_word(const ShellWord& w, std::vector<size_t>& ends) {
  if (w.part_count == 1 && !w.parts[0].quoted()) ends.push_back(w.end);
}

// mysql -pVALUE, the value attached (a lone -p asks for it; "-p<" is a redirection).
void mysql_options(std::string_view t, ClauseReader& r, size_t command,
                   std::vector<OptionValue>& out, std::vector<size_t>& ends) {
  ShellWord w;
  while (r.next(w)) {
    note_word(w, ends);
    const WordPart& p = w.parts[0];
    if (!starts_with(content(t, p), "-p")) continue;
    std::optional<Value> v = value_at(t, w, 0, p.content + 2);
    if (v && !(v->bare && t[v->begin] == '<')) add(out, command, v);
  }
}

// The options of a clause whose value is attached to them or is the next word. `option(w, c)`
// says where the value begins in word `w`'s first piece, whose content is `c` (at its end when
// the value is the next word), or kNone for a word that is no such option; `take(w, at)` takes
// the value that begins at `at` in `w`'s first piece.
template <typename Option, typename Take>
void options_with_values(std::string_view t, ClauseReader& r, std::vector<size_t>& ends,
                         Option option, Take take) {
  ShellWord w;
  bool value_next = false;
  while (r.next(w)) {
    note_word(w, ends);
    const WordPart& p = w.parts[0];
    if (value_next) {
      value_next = false;
      take(w, p.content);
      continue;
    }
    const size_t at = option(w, content(t, p));
    if (at == kNone) continue;
    if (at == p.content_end && w.part_count == 1) {
      value_next = true;
    } else {
      take(w, at);
    }
  }
}

// curl -u USER:PASS, -uUSER:PASS, -sSu USER:PASS, --user USER:PASS, --user=USER:PASS.
void curl_options(std::string_view t, ClauseReader& r, size_t command,
                  std::vector<OptionValue>& out, std::vector<size_t>& ends) {
  auto option = [](const ShellWord& w, std::string_view c) -> size_t {
    const size_t from = w.parts[0].content;
    if (c == "--user") return from + c.size();
    if (starts_with(c, "--user=")) return from + 7;
    if (c.size() < 2 || c[0] != '-' || c[1] == '-') return kNone;
    // A group of one-letter flags that holds u: the user follows the u.
    size_t letters = 1;
    while (letters < c.size() && (c[letters] | 0x20) >= 'a' && (c[letters] | 0x20) <= 'z') {
      ++letters;
    }
    const size_t u = c.find('u', 1);
    return u < letters ? from + u + 1 : kNone;
  };
  options_with_values(t, r, ends, option, [&](const ShellWord& w, size_t at) {
    add(out, command, curl_password(t, w, 0, at));
  });
}

// Global options of docker and podman that take no value.
bool global_flag(std::string_view c) {
  for (std::string_view f :
       {"-D", "--debug", "--tls", "--tlsverify", "-v", "--version", "-h", "--help", "-r",
        "--remote", "--syslog", "--transient-store", "--noout"}) {
    if (c == f) return true;
  }
  return false;
}

// docker or podman login -p PASS, -pPASS, -p=PASS (the long --password forms are the password
// option's). "login" may come after the program's global options (docker --context prod login,
// docker -H tcp://10.0.0.5:2375 login, podman --remote login): one that may take a value takes
// the next word for it, unless that word is an option or "login".
void registry_options(std::string_view t, ClauseReader& r, size_t command,
                      std::vector<OptionValue>& out, std::vector<size_t>& ends) {
  ShellWord w;
  for (bool value_next = false;;) {
    if (!r.next(w)) return;
    note_word(w, ends);
    const std::string_view c = content(t, w.parts[0]);
    const bool one_piece = w.part_count == 1;
    if (one_piece && c == "login") break;
    if (!c.empty() && c[0] == '-') {
      value_next = one_piece && c.find('=') == std::string_view::npos && !global_flag(c);
      continue;
    }
    if (!value_next) return;  // another command than login
    value_next = false;
  }
  auto option = [](const ShellWord& w, std::string_view c) -> size_t {
    if (!starts_with(c, "-p") || (c == "-p=" && w.part_count == 1)) return kNone;
    return w.parts[0].content + (c.size() > 2 && c[2] == '=' ? 3 : 2);
  };
  options_with_values(t, r, ends, option, [&](const ShellWord& w, size_t at) {
    add(out, command, value_at(t, w, 0, at));
  });
}

// sshpass -p PASS: only sshpass's own options (-v, -e, -P PROMPT) may come before it, so that
// the -p of the command it runs (ssh -p 22) is never taken.
void sshpass_options(std::string_view t, ClauseReader& r, size_t command,
                     std::vector<OptionValue>& out) {
  ShellWord w;
  while (r.next(w)) {
    const WordPart& p = w.parts[0];
    std::string_view c = content(t, p);
    const bool alone = c.size() == 2 && w.part_count == 1;
    if (c == "-v" || starts_with(c, "-e")) continue;
    if (starts_with(c, "-P")) {
      if (alone && !r.next(w)) return;
      continue;
    }
    if (!starts_with(c, "-p")) return;
    if (!alone) {
      add(out, command, value_at(t, w, 0, p.content + 2));
    } else if (r.next(w)) {
      add(out, command, value_at(t, w, 0, w.parts[0].content));
    }
    return;
  }
}

// Whether a password option named `name` (after its "--") takes a value: --no-password,
// --skip-password and --ask-vault-password say that they take none.
bool takes_password(std::string_view name) {
  const Compiled& c = compiled();
  if (!RE2::FullMatch(re2::StringPiece(name.data(), name.size()), *c.password_name)) return false;
  std::string first(name.substr(0, name.find_first_of("-_")));
  for (char& ch : first) ch = static_cast<char>(ch | 0x20);
  return first != "no" && first != "skip" && first != "ask";
}

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// --password=VALUE (any value, one too short or plain for the assignment rule included, but not
// the next option), --password VALUE (quoted, or a bare word that is not a plain word), in the
// word that begins at `word`. The reader `r` reads from there.
void password_option(std::string_view t, size_t word, std::vector<OptionValue>& out,
                     ClauseReader& r) {
  ShellWord w;
  if (!r.next(w) || w.begin != word) return;
  const WordPart& p = w.parts[0];
  std::string_view c = content(t, p);
  if (!starts_with(c, "--")) return;
  size_t k = 2;
  while (k < c.size() && name_char(c[k])) ++k;
  if (!takes_password(c.substr(2, k - 2))) return;
  if (k < c.size()) {
    if (c[k] != '=') return;
    std::optional<Value> v = value_at(t, w, 0, p.content + k + 1);
    if (v && !(v->bare && t[v->begin] == '-')) add(out, word, v);
    return;
  }
  if (w.part_count > 1 || !r.next(w)) return;
  std::optional<Value> v = value_at(t, w, 0, w.parts[0].content);
  if (!v) return;
  if (v->bare) {
    std::string_view s = t.substr(v->begin, v->end - v->begin);
    if (s[0] == '-' ||
        RE2::FullMatch(re2::StringPiece(s.data(), s.size()), *compiled().plain_word)) {
      return;
    }
  }
  add(out, word, v);
}

// The option's word: the candidate match begins with the white space before it, or at the
// text's start.
size_t option_word(std::string_view t, size_t match) {
  return blank_or_break(t[match]) ? match + 1 : match;
}

// Reads the command whose candidate match is [begin, end) with `rule`'s reading.
void read_command(std::string_view t, CommandRule rule, size_t begin, size_t end,
                  std::vector<OptionValue>& out, std::vector<size_t>& ends) {
  if (rule == CommandRule::kPasswordOption) {
    const size_t word = option_word(t, begin);
    ClauseReader r(t, word);
    return password_option(t, word, out, r);
  }
  ClauseReader r(t, end);
  switch (rule) {
    case CommandRule::kMysql:
      return mysql_options(t, r, begin, out, ends);
    case CommandRule::kCurl:
      return curl_options(t, r, begin, out, ends);
    case CommandRule::kRegistryLogin:
      return registry_options(t, r, begin, out, ends);
    default:
      return sshpass_options(t, r, begin, out);
  }
}

// Calls `f(begin, end)` for each candidate match of `rule` in `t` at or after `from`.
template <typename F>
void for_each_candidate(std::string_view t, CommandRule rule, size_t from, F f) {
  const RE2& re = candidate(rule);
  re2::StringPiece input(t.data(), t.size());
  re2::StringPiece m;
  size_t pos = from;
  while (pos < t.size() && re.Match(input, pos, t.size(), RE2::UNANCHORED, &m, 1)) {
    const size_t begin = static_cast<size_t>(m.data() - t.data());
    const size_t end = begin + m.size();
    if (!f(begin, end)) return;
    // The blank after a program's name may begin the next one's match.
    pos = rule == CommandRule::kPasswordOption ? end : end - 1;
  }
}

}  // namespace

const char* command_rule_presence(CommandRule rule) {
  switch (rule) {
    case CommandRule::kPasswordOption:
      // The value attached, quoted, after a line continuation, or a next word that is no plain
      // word and no option (what password_option takes, and a few more): a log that only says
      // "Using --password via the CLI" costs no reading of its clauses.
      return PASSWORD_OPTION R"re((?:[='"\\]|[\t\x0B\f\r ]+(?:['"\\]|[^\pL\t\n\x0B\f\r \-]|)re"
                             R"re(\pL{1,19}[^\pL\t\n\x0B\f\r ]|\pL{20})))re";
    case CommandRule::kMysql:
      return MYSQL_COMMAND LATER_OPTION(R"re(-p[^\t\n\x0B\f\r ])re");
    case CommandRule::kCurl:
      return CURL_COMMAND LATER_OPTION(R"re(-(?:[A-Za-z]*u|-user))re");
    case CommandRule::kRegistryLogin:
      return LOGIN_COMMAND LATER_OPTION("login") LATER_OPTION("-p");
    case CommandRule::kSshpass:
      // Only sshpass's own options come before its -p.
      return CMD_START R"re(sshpass(?:(?:[\t ]|\\\r?\n)+(?:-v|-e[^\t\n ]*|-P(?:[\t ]|\\\r?\n)*)re"
                       R"re((?:\\*'[^']*'|\\*"[^"]*"|[^\t\n ]+)))*(?:[\t ]|\\\r?\n)+)re"
                       R"re((?:\\*['"])?-p)re";
  }
  return "";
}

std::vector<OptionValue> option_values(std::string_view text, CommandRule rule) {
  std::vector<OptionValue> out;
  // The words of the last clause read: a later candidate that is one of them (the same program
  // named again in the clause) was read with it.
  std::vector<size_t> ends;
  for_each_candidate(text, rule, 0, [&](size_t begin, size_t end) {
    if (std::binary_search(ends.begin(), ends.end(), end - 1)) return true;
    ends.clear();
    read_command(text, rule, begin, end, out, ends);
    return true;
  });
  return out;
}

namespace {

// Reads on in `r` as open_command reads a clause of `rule` (a password option reads its own
// word and the next, other rules the whole clause); `words` counts the words read, from the
// number read before.
void read_clause(CommandRule rule, ClauseReader& r, size_t& words) {
  ShellWord w;
  while (r.next(w)) {
    if (rule == CommandRule::kPasswordOption && ++words == 2) break;
  }
}

}  // namespace

OpenClause open_command(std::string_view text, size_t from) {
  const Compiled& c = compiled();
  OpenClause first;
  // A command at the start of a line begins its match with the line break before it.
  if (from > 0) --from;
  re2::StringPiece input(text.data(), text.size());
  if (from >= text.size() ||
      !c.any_command->Match(input, from, text.size(), RE2::UNANCHORED, nullptr, 0)) {
    return first;
  }
  for (CommandRule rule : kCommandRules) {
    for_each_candidate(text, rule, from, [&](size_t begin, size_t end) {
      if (begin >= first.command) return false;
      const size_t origin = rule == CommandRule::kPasswordOption ? option_word(text, begin) : end;
      ClauseReader r(text, origin);
      size_t words = 0;
      read_clause(rule, r, words);
      if (!r.unfinished()) return true;
      first = OpenClause{begin, rule, origin, r.resume(), r.words_before_resume()};
      return false;
    });
  }
  return first;
}

bool still_open(std::string_view text, OpenClause& clause) {
  ClauseReader r(text, clause.resume, clause.origin);
  size_t words = clause.words;
  read_clause(clause.rule, r, words);
  if (!r.unfinished()) return false;
  clause.words += r.words_before_resume();
  clause.resume = r.resume();
  return true;
}

}  // namespace korvane::sessions
