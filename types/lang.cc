#include "types/lang.h"

#include <array>
#include <string>

namespace korvane {
namespace {

struct Entry {
  std::string_view key;
  Lang lang;
};

// Extensions, grouped by their language; lookups compare the lowered extension byte for byte.
constexpr Entry kExtensions[] = {
    {"rs", Lang::kRust},    {"py", Lang::kPython}, {"pyi", Lang::kPython}, {"go", Lang::kGo},
    {"ts", Lang::kTsJs},    {"js", Lang::kTsJs},   {"tsx", Lang::kTsJs},   {"jsx", Lang::kTsJs},
    {"mts", Lang::kTsJs},   {"cts", Lang::kTsJs},  {"mjs", Lang::kTsJs},   {"cjs", Lang::kTsJs},
    {"java", Lang::kJava},  {"c", Lang::kCpp},     {"h", Lang::kCpp},      {"cc", Lang::kCpp},
    {"hh", Lang::kCpp},     {"cpp", Lang::kCpp},   {"cxx", Lang::kCpp},    {"hpp", Lang::kCpp},
    {"c++", Lang::kCpp},
};

constexpr std::string_view kTextExtensions[] = {
    "d", "f", "m", "r", "s", "v",
    "md", "sh", "tf", "mk", "rb", "kt", "cs", "fs", "jl", "ex", "hs", "ml", "mm", "pl", "pm", "vb",
    "cu", "cl", "el", "j2",
    "mdx", "rst", "txt", "org", "yml", "ini", "cfg", "xml", "htm", "css", "svg", "vue", "zsh", "ps1",
    "bat", "cmd", "sql", "gql", "hcl", "nix", "sbt", "php", "kts", "lua", "exs", "erl", "mli", "clj",
    "edn", "zig", "sol", "elm", "nim", "vhd", "ino", "pde", "cuh", "asm", "f90", "f95", "f03", "for",
    "pas", "tcl", "awk", "scm", "rkt", "pug", "hbs", "erb", "njk", "ejs", "tsv", "csv", "log",
    "adoc", "json", "yaml", "toml", "conf", "html", "scss", "sass", "less", "bash", "fish", "psm1",
    "make", "dart", "cljs", "move", "vhdl", "glsl", "hlsl", "wgsl", "lisp", "twig", "haml",
    "jsonc", "json5", "astro", "proto", "cmake", "swift", "scala", "metal", "jinja",
    "svelte", "thrift", "gradle", "groovy", "coffee", "liquid",
    "graphql", "markdown", "mustache", "properties", "dockerfile",
};

constexpr std::string_view kSpecialNames[] = {
    "readme", "notice", "gemfile", "license", "authors", "makefile", "justfile", "rakefile",
    "procfile", "changelog", "dockerfile", "contributing",
};

constexpr Entry kNames[] = {
    {"rs", Lang::kRust},        {"rust", Lang::kRust},     {"py", Lang::kPython},
    {"python", Lang::kPython},  {"go", Lang::kGo},         {"golang", Lang::kGo},
    {"ts", Lang::kTsJs},        {"js", Lang::kTsJs},       {"tsx", Lang::kTsJs},
    {"jsx", Lang::kTsJs},       {"typescript", Lang::kTsJs}, {"javascript", Lang::kTsJs},
    {"java", Lang::kJava},      {"c", Lang::kCpp},         {"cc", Lang::kCpp},
    {"cpp", Lang::kCpp},        {"c++", Lang::kCpp},       {"cxx", Lang::kCpp},
    {"md", Lang::kText},        {"sh", Lang::kText},       {"txt", Lang::kText},
    {"sql", Lang::kText},       {"text", Lang::kText},     {"json", Lang::kText},
    {"yaml", Lang::kText},      {"toml", Lang::kText},     {"shell", Lang::kText},
    {"markdown", Lang::kText},
};

constexpr std::string_view kSecretExtensions[] = {
    "pem", "key", "p12", "pfx", "jks", "gpg", "pgp", "asc", "der", "crt", "cer", "kdbx", "ovpn",
    "tfstate", "keystore",
};

constexpr std::string_view kNameOnlyExtensions[] = {
    "pdf", "doc", "dot", "xls", "ppt", "odt", "ods", "odp", "rtf", "vsd", "docx", "docm", "dotx",
    "xlsx", "xlsm", "pptx", "pptm", "epub", "vsdx", "pages", "numbers",
};

template <typename List>
bool contains(const List& list, std::string_view s) {
  for (std::string_view x : list)
    if (x == s) return true;
  return false;
}

std::string lowered_file_name(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// The text after the last dot, unless that dot is the first character.
std::optional<std::string_view> extension_of(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

bool meets_secret_name_rule(std::string_view name) {
  if (name == ".env" || starts_with(name, ".env.") || ends_with(name, ".env")) return true;
  if (name == ".pgpass" || name == ".pypirc" || name == ".netrc" || name == ".npmrc") return true;
  for (std::string_view p : {"id_rsa", "id_dsa", "id_ecdsa", "id_ed25519"})
    if (starts_with(name, p)) return true;
  return false;
}

bool is_secret_name(std::string_view name) {
  if (meets_secret_name_rule(name)) {
    for (std::string_view s : {".pub", ".sample", ".example", ".template"})
      if (ends_with(name, s)) return false;
    return true;
  }
  auto ext = extension_of(name);
  return ext && contains(kSecretExtensions, *ext);
}

}  // namespace

std::string_view lang_name(Lang lang) {
  static constexpr std::array<std::string_view, 8> kNamesByCode = {
      "Unknown", "Rust", "Python", "Go", "TsJs", "Java", "Cpp", "Text"};
  auto code = static_cast<uint16_t>(lang);
  return code < kNamesByCode.size() ? kNamesByCode[code] : "Unknown";
}

std::optional<Lang> lang_from_code(uint16_t code) {
  if (code > 7) return std::nullopt;
  return static_cast<Lang>(code);
}

bool is_secret_path(std::string_view path) { return is_secret_name(lowered_file_name(path)); }

bool is_name_only(std::string_view path) {
  std::string name = lowered_file_name(path);
  if (is_secret_name(name)) return false;
  auto ext = extension_of(name);
  return ext && contains(kNameOnlyExtensions, *ext);
}

Lang lang_from_path(std::string_view path) {
  std::string name = lowered_file_name(path);
  if (is_secret_name(name)) return Lang::kUnknown;
  for (std::string_view s : {".min.js", ".min.css", ".map", ".lock", "-lock.json", "-lock.yaml"})
    if (ends_with(name, s)) return Lang::kUnknown;
  auto ext = extension_of(name);
  if (ext && !ext->empty()) {
    for (const Entry& e : kExtensions)
      if (e.key == *ext) return e.lang;
    return contains(kTextExtensions, *ext) ? Lang::kText : Lang::kUnknown;
  }
  if (name.find('.') == std::string::npos)
    return contains(kSpecialNames, name) ? Lang::kText : Lang::kUnknown;
  return Lang::kUnknown;
}

Lang lang_from_name(std::string_view input) {
  std::string lowered(input);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  for (const Entry& e : kNames)
    if (e.key == lowered) return e.lang;
  return Lang::kUnknown;
}

}  // namespace korvane
