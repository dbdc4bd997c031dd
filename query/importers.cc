/*
 * Turns a file's path into the word other files import it by and a per-language regular expression
 * for an import statement naming that word, then runs one lexical search for it. import_word picks
 * the word (the file's stem, its folder, or the crate name), word_allowed rejects words with
 * characters regex_escape does not handle, and import_pattern splices the escaped word into the
 * template's "{}" hole. For a Rust crate root, import_query first reads the crate folder's
 * Cargo.toml through the engine to learn the crate's name. ImporterSearches keeps each search's
 * hits by language, repository and pattern, so files imported by the same word pay for one search.
 */
#include "query/importers.h"

#include <limits>

#include "query/query.h"

namespace korvane::query {
namespace {

// The importer search verifies at most this many candidate documents, one line per file.
constexpr size_t kImporterMaxDocs = 2000;

// The file name's stem: up to its last '.', unless there is none or it is the first character.
std::string_view file_stem(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Only the last '.' splits: "src/my-mod.part.rs" gives "my-mod.part", while ".bashrc" (dot at 0)
  // stays whole as its own stem.
  size_t dot = file.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return file;
  return file.substr(0, dot);
}

// Accepts only ASCII letters, digits, '_', '-' and '.'; a space or any byte of a multi-byte UTF-8
// character fails, and so does an empty word.
bool word_allowed(std::string_view word) {
  if (word.empty()) return false;
  for (char c : word) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// The word escaped for literal use: of the allowed characters only '.' and '-' are special.
std::string regex_escape(std::string_view word) {
  std::string out;
  for (char c : word) {
    // For example "my-mod.part" becomes "my\-mod\.part", so neither character acts as a regex
    // operator.
    if (c == '.' || c == '-') out += '\\';
    out += c;
  }
  return out;
}

// Each template holds one "{}" for the escaped word; a language with no import form gets an empty
// view, which has no hole.
std::string_view pattern_template(Lang lang) {
  switch (lang) {
    case Lang::kRust:
      return R"(\b(?:mod|use)\b[^;]*\b{}\b)";
    case Lang::kPython:
      return R"((?:from|import)\s+[\w.]*\b{}\b)";
    case Lang::kGo:
      // The word must follow a '/' inside the quoted import path, so a bare "store" with no slash
      // before it does not match.
      return R"("[^"\n]*/{}")";
    case Lang::kTsJs:
      // The optional group accepts an extension such as .js, .ts, .tsx or .mjs after the word, or
      // none at all.
      return R"((?:from|import|require\()\s*['"][^'"\n]*/{}(?:\.[cm]?[jt]sx?)?['"])";
    case Lang::kJava:
      return R"(import\s+(?:static\s+)?[\w.]*\b{}\b)";
    case Lang::kCpp:
      // The word must be followed by ".h", so both util.cpp and util.h are found through includes
      // of "util.h".
      return R"(#include\s*["<][^">\n]*\b{}\.h)";
    default:
      return {};
  }
}

bool crate_root_stem(std::string_view stem) { return stem == "lib" || stem == "main"; }

// The word other files of `lang` import `path` by, before the character check.
std::optional<std::string_view> import_word(Lang lang, std::string_view path,
                                            std::optional<std::string_view> crate) {
  std::string_view stem = file_stem(path);
  switch (lang) {
    case Lang::kRust:
      // A mod.rs is named by its folder; lib.rs and main.rs by the crate, which may be absent and
      // then gives no word.
      if (stem == "mod") return parent_dir_name(path);
      if (crate_root_stem(stem)) return crate;
      if (stem == "build") return std::nullopt;
      return stem;
    case Lang::kPython:
      if (stem == "__init__" || stem == "__main__") return parent_dir_name(path);
      return stem;
    case Lang::kGo:
      // Go imports whole packages, so every Go file maps to its folder; a file at the top has
      // none.
      return parent_dir_name(path);
    case Lang::kTsJs:
      if (stem == "index") return parent_dir_name(path);
      return stem;
    case Lang::kJava:
    case Lang::kCpp:
      return stem;
    default:
      return std::nullopt;
  }
}

// The trailing '\r' is dropped too, so manifests with CRLF line ends read the same.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The `name = "..."` of the [package] and [lib] tables of a Cargo.toml; only the plain forms that
// manifests write (a bare key, a quoted string value) are read.
struct CargoNames {
  std::optional<std::string_view> package;
  std::optional<std::string_view> lib;
};

// Walks the manifest line by line, remembering the table of the last "[...]" header; a later name
// in the same table overwrites an earlier one.
CargoNames cargo_names(std::string_view toml) {
  CargoNames out;
  std::string_view table;
  size_t pos = 0;
  while (pos < toml.size()) {
    size_t nl = toml.find('\n', pos);
    std::string_view line =
        trim_blanks(toml.substr(pos, nl == std::string_view::npos ? nl : nl - pos));
    pos = nl == std::string_view::npos ? toml.size() : nl + 1;
    if (line.starts_with("[")) {
      size_t close = line.find(']');
      // A header without ']' clears the table, so keys under it are ignored.
      table = close == std::string_view::npos ? std::string_view()
                                              : trim_blanks(line.substr(1, close - 1));
      continue;
    }
    if (table != "package" && table != "lib") continue;
    // A key such as "names" also passes this test but is dropped at the '=' check, as "s" is left
    // before it.
    if (!line.starts_with("name")) continue;
    std::string_view rest = trim_blanks(line.substr(4));
    if (!rest.starts_with("=")) continue;
    rest = trim_blanks(rest.substr(1));
    // The value must open with a double or single quote and close with the same kind;
    // "'regex-syntax'" yields regex-syntax.
    if (rest.size() < 2 || (rest.front() != '"' && rest.front() != '\'')) continue;
    size_t end = rest.find(rest.front(), 1);
    if (end == std::string_view::npos) continue;
    std::string_view name = rest.substr(1, end - 1);
    (table == "package" ? out.package : out.lib) = name;
  }
  return out;
}

}  // namespace

// "tokio/src/lib.rs" gives "tokio", "crates/core/lib.rs" gives "crates/core", and both
// "src/lib.rs" and "lib.rs" give "".
std::string_view crate_dir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  std::string_view dir = path.substr(0, slash);
  size_t prev = dir.rfind('/');
  std::string_view last = prev == std::string_view::npos ? dir : dir.substr(prev + 1);
  if (last != "src") return dir;
  return prev == std::string_view::npos ? std::string_view() : dir.substr(0, prev);
}

std::optional<std::string> crate_name(std::string_view path,
                                      std::optional<std::string_view> cargo_toml) {
  std::optional<std::string_view> name;
  if (cargo_toml) {
    CargoNames names = cargo_names(*cargo_toml);
    // The [lib] name applies only to lib.rs; main.rs takes the [package] name even when a [lib]
    // name is present.
    name = file_stem(path) == "lib" && names.lib ? names.lib : names.package;
  }
  // An empty name in the manifest counts as none and falls back to the last part of the crate
  // folder.
  if (!name || name->empty()) {
    std::string_view dir = crate_dir(path);
    if (dir.empty()) return std::nullopt;
    size_t slash = dir.rfind('/');
    name = slash == std::string_view::npos ? dir : dir.substr(slash + 1);
    if (name->empty()) return std::nullopt;
  }
  std::string out(*name);
  for (char& c : out) {
    // "cli-app" becomes "cli_app".
    if (c == '-') c = '_';
  }
  return out;
}

// "a//b.go" and "/b.go" both have an empty folder name and so give nothing.
std::optional<std::string_view> parent_dir_name(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view dir = path.substr(0, slash);
  size_t prev = dir.rfind('/');
  std::string_view name = prev == std::string_view::npos ? dir : dir.substr(prev + 1);
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<ImportPattern> import_pattern(Lang lang, std::string_view path,
                                            std::optional<std::string_view> crate) {
  std::optional<std::string_view> word = import_word(lang, path, crate);
  if (!word || !word_allowed(*word)) return std::nullopt;
  std::string_view tmpl = pattern_template(lang);
  // Replaces the first "{}" with the escaped word, keeping the template text on both sides
  // unchanged.
  size_t hole = tmpl.find("{}");
  if (hole == std::string_view::npos) return std::nullopt;
  ImportPattern out;
  out.word = std::string(*word);
  out.pattern =
      std::string(tmpl.substr(0, hole)) + regex_escape(*word) + std::string(tmpl.substr(hole + 2));
  return out;
}

std::optional<Query> import_query(const Engine& engine, std::string_view repo,
                                  std::string_view path) {
  Lang lang = lang_from_path(path);
  std::optional<std::string> crate;
  if (lang == Lang::kRust && crate_root_stem(file_stem(path))) {
    std::string_view dir = crate_dir(path);
    // The manifest may be absent; crate_name then falls back to the folder name.
    std::string manifest = dir.empty() ? "Cargo.toml" : std::string(dir) + "/Cargo.toml";
    std::optional<std::string> toml = engine.file_content(repo, manifest);
    crate = crate_name(path, toml ? std::optional<std::string_view>(*toml) : std::nullopt);
  }
  std::optional<ImportPattern> pat =
      import_pattern(lang, path, crate ? std::optional<std::string_view>(*crate) : std::nullopt);
  if (!pat) return std::nullopt;
  Query q;
  // The word also goes in as the query's literal, so its trigrams narrow the candidates before the
  // pattern is verified on each.
  q.literals.push_back(Literal{pat->word, false, false});
  q.regexes.push_back(pat->pattern);
  q.lang = lang;
  q.repo_exact = std::string(repo);
  return q;
}

// A fresh ImporterSearches per call, so nothing is kept between calls.
std::vector<SearchHit> who_imports(const Engine& engine, std::string_view repo,
                                   std::string_view path, size_t limit) {
  ImporterSearches searches(engine, limit);
  return searches.who_imports(repo, path);
}

std::vector<SearchHit> ImporterSearches::who_imports(std::string_view repo, std::string_view path) {
  std::optional<Query> q = import_query(engine_, repo, path);
  if (!q) return {};
  // One more than the limit, as the file itself may be among them.
  size_t want = limit_ == std::numeric_limits<size_t>::max() ? limit_ : limit_ + 1;
  // The key holds the language number, repository and pattern but not the path, so two files with
  // the same word share hits and the file itself is filtered out below.
  std::string key = std::to_string(int(q->lang.value_or(Lang::kUnknown))) + '\n' +
                    q->repo_exact.value_or("") + '\n' + q->regexes.front();
  auto [it, fresh] = done_.try_emplace(std::move(key));
  // A line cap of 1 keeps one hit per file, and at most kImporterMaxDocs candidates are verified.
  if (fresh) it->second = engine_.search_with_cap_lines(*q, want, kImporterMaxDocs, 1).hits;
  std::vector<SearchHit> hits;
  for (const SearchHit& h : it->second) {
    if (h.repo == repo && h.path == path) continue;
    // Checked before each push, so a limit of zero returns nothing.
    if (hits.size() == limit_) break;
    hits.push_back(h);
  }
  return hits;
}

}  // namespace korvane::query
