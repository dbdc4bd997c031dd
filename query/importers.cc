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
  size_t dot = file.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return file;
  return file.substr(0, dot);
}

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
    if (c == '.' || c == '-') out += '\\';
    out += c;
  }
  return out;
}

std::string_view pattern_template(Lang lang) {
  switch (lang) {
    case Lang::kRust:
      return R"(\b(?:mod|use)\b[^;]*\b{}\b)";
    case Lang::kPython:
      return R"((?:from|import)\s+[\w.]*\b{}\b)";
    case Lang::kGo:
      return R"("[^"\n]*/{}")";
    case Lang::kTsJs:
      return R"((?:from|import|require\()\s*['"][^'"\n]*/{}(?:\.[cm]?[jt]sx?)?['"])";
    case Lang::kJava:
      return R"(import\s+(?:static\s+)?[\w.]*\b{}\b)";
    case Lang::kCpp:
      return R"(#include\s*["<][^">\n]*\b{}\.h)";
    default:
      return {};
  }
}

// The word other files of `lang` import `path` by, before the character check.
std::optional<std::string_view> import_word(Lang lang, std::string_view path) {
  std::string_view stem = file_stem(path);
  switch (lang) {
    case Lang::kRust:
      if (stem == "mod" || stem == "lib") return parent_dir_name(path);
      if (stem == "main" || stem == "build") return std::nullopt;
      return stem;
    case Lang::kPython:
      if (stem == "__init__" || stem == "__main__") return parent_dir_name(path);
      return stem;
    case Lang::kGo:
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

}  // namespace

std::optional<std::string_view> parent_dir_name(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view dir = path.substr(0, slash);
  size_t prev = dir.rfind('/');
  std::string_view name = prev == std::string_view::npos ? dir : dir.substr(prev + 1);
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<ImportPattern> import_pattern(Lang lang, std::string_view path) {
  std::optional<std::string_view> word = import_word(lang, path);
  if (!word || !word_allowed(*word)) return std::nullopt;
  std::string_view tmpl = pattern_template(lang);
  size_t hole = tmpl.find("{}");
  if (hole == std::string_view::npos) return std::nullopt;
  ImportPattern out;
  out.word = std::string(*word);
  out.pattern =
      std::string(tmpl.substr(0, hole)) + regex_escape(*word) + std::string(tmpl.substr(hole + 2));
  return out;
}

std::vector<SearchHit> who_imports(const Engine& engine, std::string_view repo,
                                   std::string_view path, size_t limit) {
  Lang lang = lang_from_path(path);
  std::optional<ImportPattern> pat = import_pattern(lang, path);
  if (!pat) return {};
  Query q;
  q.literals.push_back(Literal{pat->word, false, false});
  q.regexes.push_back(pat->pattern);
  q.lang = lang;
  size_t want = limit == std::numeric_limits<size_t>::max() ? limit : limit + 1;
  SearchResult found = engine.search_with_cap_lines(q, want, kImporterMaxDocs, 1);
  std::vector<SearchHit> hits;
  for (SearchHit& h : found.hits) {
    if (h.repo == repo && h.path == path) continue;
    if (hits.size() == limit) break;
    hits.push_back(std::move(h));
  }
  return hits;
}

}  // namespace korvane::query
