/*
 * Recognises the shapes of grep patterns, sed scripts and interpreter one-liners found in shell
 * commands, and rewrites grep patterns between syntaxes or into escaped literals. Keyword and
 * marker tables feed small matching helpers; definition_name splits a pattern into words and
 * is_outline_pattern into '|' alternatives, while script_read chains one_liner_code, code_writes
 * and literal_after to turn a read-only one-liner into the file it opens and the literal it
 * searches for. Nothing holds state, and every routine answers with nothing rather than failing.
 */
#include "app/hooks/patterns.h"

#include <array>

#include "app/hooks/shell_tokens.h"
#include "core/utf8.h"
#include "ingest/unicode_text.h"
#include "symbols/unicode_space.h"

namespace korvane::hooks {
namespace {

constexpr std::string_view kMeta = "\\^$.*+?()[]{}|";
// Plain in basic syntax, operators in extended syntax (and the other way round when escaped).
constexpr std::string_view kBreSwap = "()+?{}|";

constexpr std::array<std::string_view, 11> kDefinitionKeywords = {
    "fn",    "def",   "enum",   "impl",     "type",     "func",
    "class", "trait", "struct", "function", "interface"};
// Words definition_name skips before and after the keyword and after the name; "pub(crate)" counts
// only as one whole whitespace-separated word.
constexpr std::array<std::string_view, 7> kModifiers = {"pub",    "async",   "const",     "export",
                                                        "static", "default", "pub(crate)"};
// First words an outline alternative may start with; besides the definition keywords it admits
// pub, mod, async and export.
constexpr std::array<std::string_view, 15> kOutlineKeywords = {
    "fn",    "def",   "pub",   "mod",    "enum",   "impl",     "type",     "func",
    "async", "class", "trait", "struct", "export", "function", "interface"};

// What one-liner code may do besides reading: write, delete, rename or run something. Any of
// these makes the code no plain read.
constexpr std::array<std::string_view, 40> kWriteMarkers = {
    ".write(",    "writeFileSync", "writeFile(",    "appendFile",   "os.remove",     "os.rename",
    "os.unlink",  "shutil",        "subprocess",    "os.system",    "mkdir",         "rmtree",
    "unlinkSync", "renameSync",    "child_process", ".write_text(", ".write_bytes(", ".unlink(",
    ".rmdir(",    ".touch(",       ".rename(",      ".chmod(",      "exec(",         "eval(",
    "__import__", "rmSync",        "rmdirSync",     "fs.rm(",       "copyFile",      "symlink",
    "truncate",   "system(",       "popen",         "spawn",        "execSync",      "os.exec",
    "Deno.run",   "Deno.Command",  "Bun.spawn",     "File.write"};

// Tried in order; the first followed by a quoted literal names the file read.
constexpr std::array<std::string_view, 5> kFileOpeners = {"open(", "readFileSync(", "readFile(",
                                                          "Path(", "read_text("};
// Tried in order; the first followed by a quoted literal supplies the searched text, and later
// markers are not looked at.
constexpr std::array<std::string_view, 8> kSearchMarkers = {
    ".find(",     ".index(",  ".rfind(",      ".indexOf(",
    "re.search(", ".search(", "re.finditer(", "re.findall("};

template <size_t N>
bool one_of(std::string_view w, const std::array<std::string_view, N>& set) {
  for (std::string_view s : set) {
    if (w == s) return true;
  }
  return false;
}

// A quoted literal made only of file-mode letters that asks for writing ('w', "ab", 'r+', 'x').
bool has_write_mode(std::string_view code) {
  for (size_t i = 0; i < code.size(); ++i) {
    char q = code[i];
    if (q != '\'' && q != '"') continue;
    // An opening quote with no closing partner ends the scan with no write mode found.
    size_t end = code.find(q, i + 1);
    if (end == std::string_view::npos) return false;
    std::string_view lit = code.substr(i + 1, end - i - 1);
    // Up to four mode letters including w, a, x or '+': 'rb+' counts, 'rb' and 'r' do not. Any
    // such literal counts wherever it stands, not only as open's second argument.
    if (!lit.empty() && lit.size() <= 4 &&
        lit.find_first_not_of("rwaxbtU+") == std::string_view::npos &&
        lit.find_first_of("wax+") != std::string_view::npos) {
      return true;
    }
    i = end;
  }
  return false;
}

std::vector<std::string_view> split_ws(std::string_view s) {
  return symbols::split_unicode_space(s);
}

}  // namespace

std::optional<uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Accumulates in 64 bits and stops at the first step past the 32-bit maximum, so a twenty-digit
  // string cannot overflow: 4294967296 fails on its last digit.
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return uint32_t(v);
}

bool is_regex_meta(char c) { return kMeta.find(c) != std::string_view::npos; }

bool has_regex_meta(std::string_view text) {
  return text.find_first_of(kMeta) != std::string_view::npos;
}

std::string bre_to_ere(std::string_view pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    // An unescaped member of the swap set is literal in basic syntax, so it gains a backslash:
    // "a+b" becomes "a\+b".
    if (kBreSwap.find(c) != std::string_view::npos) {
      out += '\\';
      out += c;
    } else if (c == '\\') {
      if (i + 1 < pattern.size()) {
        char d = pattern[++i];
        // A backslashed swap character becomes the bare operator ("\|" to "|"), while any other
        // escape such as "\." keeps its backslash; a trailing lone backslash is copied as is.
        if (kBreSwap.find(d) == std::string_view::npos) out += '\\';
        out += d;
      } else {
        out += '\\';
      }
    } else {
      out += c;
    }
  }
  return out;
}

std::string grep_literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The metacharacters are all ASCII, so bytes of multi-byte UTF-8 characters pass unchanged.
    if (is_regex_meta(c)) out += '\\';
    out += c;
  }
  return out;
}

std::optional<std::string> literal_after(std::string_view code, std::string_view marker) {
  size_t at = code.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  size_t i = at + marker.size();
  // Skips blanks and prefix letters in any number and order, so "rb'x'" and "( u 'x'" both reach
  // the quote.
  while (i < code.size() && std::string_view(" \tbBrRfu").find(code[i]) != std::string_view::npos) {
    ++i;
  }
  if (i >= code.size() || (code[i] != '\'' && code[i] != '"')) return std::nullopt;
  size_t end = code.find(code[i], i + 1);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(code.substr(i + 1, end - i - 1));
}

size_t identifier_char_at(std::string_view text, size_t i, bool at_sign) {
  char c = text[i];
  // '_' and, when asked, '@' are single bytes; anything else is decoded and accepted only if
  // alphanumeric, returning its full UTF-8 length so callers step whole characters.
  if (c == '_' || (at_sign && c == '@')) return 1;
  std::optional<uint32_t> cp = utf8::decode_at(text, i);
  if (!cp || !ingest::unicode::is_alphanumeric(char32_t(*cp))) return 0;
  return utf8::sequence_length(text, i);
}

std::optional<std::string> definition_name(std::string_view pattern) {
  while (!pattern.empty() && pattern[0] == '^') pattern.remove_prefix(1);
  // Leading carets are dropped first, so "^^fn search" splits into the words fn and search.
  std::vector<std::string_view> ws = split_ws(symbols::trim_unicode_space(pattern));
  size_t k = 0;
  auto skip_modifiers = [&] {
    while (k < ws.size() && one_of(ws[k], kModifiers)) ++k;
  };
  skip_modifiers();
  if (k >= ws.size() || !one_of(ws[k], kDefinitionKeywords)) return std::nullopt;
  ++k;
  skip_modifiers();
  if (k >= ws.size()) return std::nullopt;
  // The name word may carry trailing punctuation: "search(" yields search, since the scan stops at
  // the first non-identifier character.
  std::string_view w = ws[k++];
  size_t len = 0;
  while (len < w.size()) {
    size_t n = identifier_char_at(w, len, false);
    if (n == 0) break;
    len += n;
  }
  // Names shorter than two bytes are rejected: "fn x" gives nothing.
  if (len < 2) return std::nullopt;
  skip_modifiers();
  // Any word left after trailing modifiers, such as "u32" in "fn search(query: u32)" or "extends"
  // after a class name, rejects the pattern.
  if (k < ws.size()) return std::nullopt;
  return std::string(w.substr(0, len));
}

bool is_outline_pattern(std::string_view pattern) {
  bool any = false;
  size_t start = 0;
  // Splits on every '|', using a start past the end as the stop mark, so a trailing empty
  // alternative is still visited and then skipped.
  while (start <= pattern.size()) {
    size_t bar = pattern.find('|', start);
    std::string_view part =
        pattern.substr(start, bar == std::string_view::npos ? bar : bar - start);
    start = bar == std::string_view::npos ? pattern.size() + 1 : bar + 1;
    part = symbols::trim_unicode_space(part);
    if (part.empty()) continue;
    any = true;
    // Every non-empty alternative must start with a caret; one bare alternative such as "main" in
    // "^fn|main" rejects the whole pattern.
    if (part[0] != '^') return false;
    part.remove_prefix(1);
    while (part.substr(0, 3) == "\\s*") part.remove_prefix(3);
    while (part.substr(0, 3) == "\\s+") part.remove_prefix(3);
    part = symbols::trim_unicode_space(part);
    // Runs of \s* and then of \s+ are stripped, so "^\s*pub\s+fn" reduces to the word pub; a group
    // such as "(pub )?" leaves no word and fails.
    size_t len = 0;
    while (len < part.size()) {
      size_t n = identifier_char_at(part, len, true);
      if (n == 0) break;
      len += n;
    }
    std::string_view word = part.substr(0, len);
    if (word.empty()) return false;
    if (word[0] != '@' && !one_of(word, kOutlineKeywords)) return false;
  }
  // An empty pattern, or one made only of bars, has no alternatives and yields false.
  return any;
}

std::optional<std::pair<uint32_t, uint32_t>> sed_range(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    std::string_view s = a;
    while (!s.empty() && (s.front() == '\'' || s.front() == '"')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '\'' || s.back() == '"')) s.remove_suffix(1);
    // Surrounding quotes are peeled first, so "'10,20p'" is read as 10,20; arguments not ending in
    // p are skipped, and one like "1,$p" fails to parse so the search moves on.
    if (s.empty() || s.back() != 'p') continue;
    s.remove_suffix(1);
    if (size_t comma = s.find(','); comma != std::string_view::npos) {
      auto first = parse_u32(s.substr(0, comma));
      auto last = parse_u32(s.substr(comma + 1));
      if (first && last) return std::make_pair(*first, *last);
    } else if (auto n = parse_u32(s)) {
      return std::make_pair(*n, *n);
    }
  }
  return std::nullopt;
}

std::optional<std::string> one_liner_code(const std::vector<std::string>& ws) {
  if (ws.empty()) return std::nullopt;
  std::string_view name = ws[0];
  // Only the base name counts, after either kind of separator and with any repeated ".exe"
  // suffixes removed.
  if (size_t slash = name.find_last_of("/\\"); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  while (name.size() >= 4 && name.substr(name.size() - 4) == ".exe") name.remove_suffix(4);
  std::vector<std::string_view> options;
  // Any name starting with "python" matches, so python3.12 qualifies.
  if ((name.size() >= 6 && name.substr(0, 6) == "python") || name == "py") {
    options = {"-c"};
  } else if (name == "node" || name == "deno" || name == "bun") {
    options = {"-e", "-p", "--eval", "--print"};
  } else if (name == "ruby" || name == "perl") {
    options = {"-e", "-E"};
  } else if (name == "php") {
    options = {"-r"};
  } else {
    return std::nullopt;
  }
  size_t opt = 0;
  // The first word equal to one of the code options is taken; the words before it must all be
  // flags or utf8/utf-8, so "python -X utf8 -c" passes but "node script.js -e" does not.
  for (size_t i = 1; i < ws.size() && opt == 0; ++i) {
    for (std::string_view o : options) {
      if (ws[i] == o) {
        opt = i;
        break;
      }
    }
  }
  if (opt == 0) return std::nullopt;
  for (size_t i = 1; i < opt; ++i) {
    const std::string& w = ws[i];
    if (w.empty() || (w[0] != '-' && w != "utf8" && w != "utf-8")) return std::nullopt;
  }
  // An option with no word after it gives nothing.
  if (opt + 1 >= ws.size()) return std::nullopt;
  return ws[opt + 1];
}

// Markers are matched as plain substrings, so an occurrence anywhere, even inside a string
// literal, counts as writing.
bool code_writes(std::string_view code) {
  for (std::string_view m : kWriteMarkers) {
    if (code.find(m) != std::string_view::npos) return true;
  }
  return has_write_mode(code);
}

std::optional<ScriptRead> script_read(std::string_view stage) {
  std::optional<std::string> code = one_liner_code(words(stage));
  if (!code || code_writes(*code)) return std::nullopt;
  std::optional<std::string> file;
  for (std::string_view opener : kFileOpeners) {
    if ((file = literal_after(*code, opener))) break;
  }
  // Writing code is refused before any file is looked for, and a file literal containing '*' is
  // refused as a glob.
  if (!file || file->find('*') != std::string::npos) return std::nullopt;
  ScriptRead out{std::move(*file), std::nullopt};
  for (std::string_view marker : kSearchMarkers) {
    if (auto lit = literal_after(*code, marker)) {
      // A blank search literal is left unset but still ends the search for markers.
      if (!symbols::trim_unicode_space(*lit).empty()) out.literal = std::move(lit);
      break;
    }
  }
  return out;
}

}  // namespace korvane::hooks
