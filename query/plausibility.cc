#include "query/plausibility.h"

#include <algorithm>
#include <array>
#include <optional>

#include "core/utf8.h"
#include "ingest/unicode_text.h"
#include "query/importers.h"
#include "symbols/unicode_space.h"

namespace korvane::query {
namespace {

// Receiver words of well-known library modules and global objects, sorted for binary search.
constexpr auto kLibraryWords = [] {
  std::array<std::string_view, 72> w = {
      "re",         "os",         "io",       "np",        "pd",        "tf",        "fs",
      "sys",        "plt",        "std",      "os_",       "fmt",       "log",       "json",
      "time",       "math",       "http",     "glob",      "copy",      "uuid",      "core",
      "JSON",       "Math",       "Date",     "path",      "util",      "sync",      "queue",
      "torch",      "httpx",      "alloc",    "tokio",     "serde",     "regex",     "Array",
      "bytes",      "random",     "shutil",   "typing",    "string",    "struct",    "socket",
      "base64",     "urllib",     "pickle",   "anyhow",    "Object",    "Number",    "String",
      "window",     "errors",     "asyncio",  "logging",   "pathlib",   "hashlib",   "aiohttp",
      "Promise",    "console",    "process",  "strings",   "strconv",   "context",   "datetime",
      "tempfile",   "requests",   "document", "itertools", "functools", "threading", "subprocess",
      "serde_json", "collections"};
  std::sort(w.begin(), w.end());
  return w;
}();

bool ascii_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool ascii_lower_letter(char c) { return c >= 'a' && c <= 'z'; }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Byte length of the identifier character (Unicode alphanumeric or '_') that ends just before
// text[end], or 0 when the character there is none (or not valid UTF-8).
size_t ident_char_before(std::string_view text, size_t end) {
  if (end == 0) return 0;
  unsigned char last = static_cast<unsigned char>(text[end - 1]);
  if (last < 0x80) return ascii_word_byte(char(last)) ? 1 : 0;
  size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  if (utf8::sequence_length(text, start) != end - start) return 0;
  size_t i = start;
  char32_t c = ingest::unicode::next_code_point(text, i);
  return ingest::unicode::is_alphanumeric(c) ? end - start : 0;
}

// The judgement of a constant-like or type-like receiver that is not a qualifier.
bool constant_like(std::string_view r) {
  bool upper = false;
  for (char c : r) {
    if (ascii_upper(c)) {
      upper = true;
    } else if (!ascii_digit(c) && c != '_') {
      return false;
    }
  }
  return upper;
}
bool type_like(std::string_view r) {
  return !r.empty() && ascii_upper(r[0]) &&
         std::any_of(r.begin(), r.end(), [](char c) { return ascii_lower_letter(c); });
}

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (size_t n = symbols::space_at(s, i)) i += n;
  return s.substr(i);
}

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view p : prefixes) {
    if (s.substr(0, p.size()) == p) return true;
  }
  return false;
}

// The name of a Go file's package clause: the first line that begins with "package " (comments
// and build constraints come before it), up to the end of the identifier that follows.
std::optional<std::string_view> go_package(std::string_view content) {
  constexpr std::string_view kClause = "package ";
  for (size_t at = 0; at < content.size();) {
    size_t lf = content.find('\n', at);
    std::string_view line = content.substr(at, lf == std::string_view::npos ? lf : lf - at);
    if (line.substr(0, kClause.size()) == kClause) {
      std::string_view rest = trim_start(line.substr(kClause.size()));
      size_t end = 0;
      while (end < rest.size() && ascii_word_byte(rest[end])) ++end;
      if (end == 0) return std::nullopt;
      return rest.substr(0, end);
    }
    if (lf == std::string_view::npos) break;
    at = lf + 1;
  }
  return std::nullopt;
}

// The module name of a definition's file: its stem, or for mod/lib/main/index/__init__ files the
// folder that holds it. Nothing when that folder has no name.
std::optional<std::string_view> module_word(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = file.rfind('.');
  std::string_view stem = (dot == std::string_view::npos || dot == 0) ? file : file.substr(0, dot);
  if (stem == "mod" || stem == "lib" || stem == "main" || stem == "index" || stem == "__init__") {
    return parent_dir_name(path);
  }
  return stem;
}

// The end of the bracket group that opens at text[open] ('<' or '['), nested groups of the same
// kind counted; npos when it does not close. The '>' of an arrow ("->") closes nothing.
size_t group_end(std::string_view text, size_t open) {
  const char o = text[open];
  const char c = o == '<' ? '>' : ']';
  size_t depth = 0;
  for (size_t i = open; i < text.size(); ++i) {
    if (text[i] == o) {
      ++depth;
    } else if (text[i] == c && !(c == '>' && i > 0 && text[i - 1] == '-') && --depth == 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

size_t skip_space(std::string_view text, size_t i) {
  while (size_t n = symbols::space_at(text, i)) i += n;
  return i;
}

// Where the parameter list of the definition of `name` opens in its head: the '(' that follows
// a whole-word occurrence of the name, past white space and generic parameters ("<T>", "[T]").
// Without one, the first '(' of the head's first line; npos when it has none. So the parentheses
// of a visibility such as pub(crate) or of a Go receiver are not taken for the parameter list.
size_t params_open(std::string_view head, std::string_view name) {
  if (!name.empty()) {
    for (size_t pos = head.find(name); pos != std::string_view::npos;
         pos = head.find(name, pos + 1)) {
      if (pos > 0 && ascii_word_byte(head[pos - 1])) continue;
      size_t i = pos + name.size();
      if (i < head.size() && ascii_word_byte(head[i])) continue;
      i = skip_space(head, i);
      if (i < head.size() && (head[i] == '<' || head[i] == '[')) {
        i = group_end(head, i);
        if (i == std::string_view::npos) continue;
        i = skip_space(head, i);
      }
      if (i < head.size() && head[i] == '(') return i;
    }
  }
  size_t paren = head.find('(');
  return paren < head.find('\n') ? paren : std::string_view::npos;
}

// The parameters of a definition: the text after the '(' that opens its list, white space
// (line ends included) removed from the start; empty without a list.
std::string_view params_of(std::string_view head, std::string_view name) {
  size_t open = params_open(head, name);
  return open == std::string_view::npos ? std::string_view() : trim_start(head.substr(open + 1));
}

// Whether a Rust parameter list begins with a receiver: self, mut self, &self, &mut self, also
// with a lifetime (&'a self, &'a mut self). Only the prefix counts, as for the other forms.
bool rust_receiver(std::string_view p) {
  if (!p.empty() && p[0] == '&') {
    p = trim_start(p.substr(1));
    if (!p.empty() && p[0] == '\'') {
      size_t i = 1;
      while (i < p.size() && ascii_word_byte(p[i])) ++i;
      p = trim_start(p.substr(i));
    }
  }
  if (p.substr(0, 3) == "mut" && symbols::space_at(p, 3) != 0) p = trim_start(p.substr(3));
  return p.substr(0, 4) == "self";
}

// The class (or namespace) that qualifies the name of an out-of-line C++ definition
// (`void Factory::SetParameters(` gives Factory); empty for an unqualified name.
std::string_view cpp_owner(std::string_view head, std::string_view name) {
  if (name.empty()) return {};
  for (size_t pos = head.find(name); pos != std::string_view::npos;
       pos = head.find(name, pos + 1)) {
    if (pos < 2 || head.substr(pos - 2, 2) != "::") continue;
    size_t i = pos + name.size();
    if (i < head.size() && ascii_word_byte(head[i])) continue;
    i = skip_space(head, i);
    if (i >= head.size() || (head[i] != '(' && head[i] != '<')) continue;
    // Past the template arguments of a class template (`Box<T>::get(`).
    std::string_view owner = symbols::trim_unicode_space_end(head.substr(0, pos - 2));
    size_t depth = 0;
    for (size_t k = owner.size(); k > 0 && owner.back() == '>';) {
      --k;
      if (owner[k] == '>') ++depth;
      if (owner[k] == '<' && --depth == 0) owner = owner.substr(0, k);
    }
    return trailing_ident(owner);
  }
  return {};
}

}  // namespace

std::string definition_head(std::string_view from_line, std::string_view name) {
  std::string head;
  size_t at = 0;
  for (size_t n = 0; n < kHeadLines; ++n) {
    size_t lf = from_line.find('\n', at);
    std::string_view line = from_line.substr(at, lf == std::string_view::npos ? lf : lf - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (n > 0) head += '\n';
    if (utf8::is_valid(line)) {
      head.append(line);
    } else {
      head += utf8::lossy(line);
    }
    if (lf == std::string_view::npos) break;
    at = lf + 1;
    size_t open = params_open(head, name);
    if (open != std::string_view::npos && skip_space(head, open + 1) < head.size()) break;
  }
  return head;
}

bool is_library_word(std::string_view word) {
  return std::binary_search(kLibraryWords.begin(), kLibraryWords.end(), word);
}

std::string_view trailing_ident(std::string_view text) {
  for (;;) {
    text = symbols::trim_unicode_space_end(text);
    if (text.empty()) return {};
    char last = text.back();
    if (last != ')' && last != ']') break;
    char open = last == ')' ? '(' : '[';
    size_t depth = 0;
    size_t i = text.size();
    bool matched = false;
    while (i > 0) {
      --i;
      if (text[i] == last) {
        ++depth;
      } else if (text[i] == open && --depth == 0) {
        matched = true;
        break;
      }
    }
    if (!matched) return {};
    text = text.substr(0, i);
  }
  size_t start = text.size();
  while (size_t n = ident_char_before(text, start)) start -= n;
  return text.substr(start);
}

void RootShape::add_definition(std::string_view name, std::string_view path, Lang lang,
                               std::string_view container, std::string_view head,
                               std::string_view content, std::optional<SymbolKind> kind) {
  // The last non-empty "::" segment of the container that is not the name itself; in C++ every
  // such segment.
  std::string_view word;
  for (size_t i = 0; i <= container.size();) {
    size_t sep = container.find("::", i);
    if (sep == std::string_view::npos) sep = container.size();
    std::string_view piece = container.substr(i, sep - i);
    if (!piece.empty() && piece != name) {
      word = piece;
      if (lang == Lang::kCpp) qualifiers.emplace(piece);
    }
    i = sep + 2;
  }
  if (!word.empty()) qualifiers.emplace(word);

  switch (lang) {
    case Lang::kRust:
      if (rust_receiver(params_of(head, name))) method = true;
      break;
    case Lang::kPython:
      if (starts_with_any(params_of(head, name), {"self", "cls"}) || kind == SymbolKind::kMethod) {
        method = true;
      }
      break;
    default: {
      if (!container.empty() || trim_start(head).substr(0, 6) == "func (") method = true;
      if (lang != Lang::kCpp) break;
      // An indented C++ definition without a container lies in a scope the grammar lost.
      if (container.empty() && symbols::space_at(head, 0) != 0) {
        method = true;
        lost_scope = true;
      }
      if (std::string_view owner = cpp_owner(head, name); !owner.empty()) {
        qualifiers.emplace(owner);
        method = true;
      }
      break;
    }
  }

  langs.insert(lang);
  if (std::optional<std::string_view> m = module_word(path)) qualifiers.emplace(*m);
  // Every folder on the path: a package may name the definition in a call, the one that holds
  // it (a Go package, a TypeScript folder whose index re-exports it) or one further up that
  // re-exports it (a Python package's __init__).
  for (size_t at = 0, slash; (slash = path.find('/', at)) != std::string_view::npos;
       at = slash + 1) {
    std::string_view folder = path.substr(at, slash - at);
    if (!folder.empty() && folder != "." && folder != "..") qualifiers.emplace(folder);
  }
  // A Go call may also name the package by its package clause where that differs from the
  // folder's name.
  if (lang == Lang::kGo) {
    if (std::optional<std::string_view> p = go_package(content)) qualifiers.emplace(*p);
  }
}

bool lang_plausible(Lang lang, const RootShape& shape) {
  return shape.open || shape.langs.empty() || shape.langs.count(lang) != 0;
}

bool site_plausible(std::string_view line, std::string_view name, const RootShape& shape) {
  if (name.empty() || shape.open) return true;
  bool rejected = false;
  size_t from = 0;
  while (from <= line.size()) {
    size_t pos = line.find(name, from);
    if (pos == std::string_view::npos) break;
    from = pos + name.size();
    if (pos > 0 && ascii_word_byte(line[pos - 1])) continue;
    std::string_view after = line.substr(pos + name.size());
    if (!(after.substr(0, 1) == "(" || after.substr(0, 3) == "::<" || after.substr(0, 2) == "!(")) {
      continue;
    }
    if (pos <= 1) return true;
    std::string_view before = line.substr(0, pos);
    std::string_view two = before.substr(pos - 2);
    if (two == "::") {
      std::string_view q = trailing_ident(before.substr(0, pos - 2));
      if (q.empty() || q == "self" || q == "Self" || q == "super" || q == "crate") return true;
      rejected = true;
      // A qualifier spelled like a constant is a macro that names a namespace
      // (`_GLIBCXX_STD_A::`): no constant or type qualifies a call.
      if (shape.qualifiers.count(q) || constant_like(q)) return true;
      if (shape.lost_scope && !type_like(q)) return true;
      continue;
    }
    std::string_view object;  // the text of the receiver expression
    if (two == "?." || two == "->") {
      object = before.substr(0, pos - 2);
    } else if (before.back() == '.') {
      object = before.substr(0, pos - 1);
    } else {
      return true;  // a plain call
    }
    std::string_view receiver = trailing_ident(object);
    if (receiver.empty() || shape.qualifiers.count(receiver)) return true;
    rejected = true;
    if (is_library_word(receiver)) continue;
    // A receiver that is the result of a call (`EXPECT_CALL(m, f()).name(`, Go's
    // `Make(x).name(`, `GetTestInfo(i)->name(`) is a value of its own, whatever the called name
    // looks like: a macro, a function named in capitals, a constructor.
    bool call_result = symbols::trim_unicode_space_end(object).ends_with(')');
    if (!call_result && (constant_like(receiver) || type_like(receiver))) continue;
    if (shape.method) return true;
  }
  return !rejected;
}

}  // namespace korvane::query
