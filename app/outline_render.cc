/*
 * Turns a file's outline items into the text report and the JSON object that the outline command
 * and the servers emit. format_outline escapes the repo and path through printable_name and lays
 * out each item with the padding helpers of the printers. print_outline only writes that text.
 * outline_to_json reports the same items with the long kind names of symbol_kind_name and keeps
 * the scope string unchanged.
 */
#include "app/outline_render.h"

#include "app/printers.h"

namespace korvane::app {

std::string_view symbol_kind_text(SymbolKind kind) {
  switch (kind) {
    case SymbolKind::kFn:
      return "fn";
    case SymbolKind::kStruct:
      return "struct";
    case SymbolKind::kClass:
      return "class";
    case SymbolKind::kEnum:
      return "enum";
    case SymbolKind::kTrait:
      return "trait";
    case SymbolKind::kImpl:
      return "impl";
    case SymbolKind::kMod:
      return "mod";
    case SymbolKind::kConst:
      return "const";
    case SymbolKind::kType:
      return "type";
    case SymbolKind::kMethod:
      return "method";
    case SymbolKind::kVar:
      return "var";
    case SymbolKind::kInterface:
      return "interface";
    case SymbolKind::kSection:
      return "section";
  }
  // Reached only for a value outside the listed enumerators, which then reads as "fn".
  return "fn";
}

std::string format_outline(std::string_view repo, std::string_view path,
                           const std::vector<symbols::OutlineItem>& items) {
  std::string out;
  // The repo and path are escaped, so a line feed in either cannot start a line that looks like an
  // item.
  out.append(printable_name(repo)).append(":").append(printable_name(path));
  out += "  (" + std::to_string(items.size()) + " definitions)\n";
  for (const symbols::OutlineItem& it : items) {
    out += pad_left(std::to_string(it.line), 5);
    out += '-';
    out += pad_right(std::to_string(it.end_line), 5);
    out += ' ';
    if (!it.container.empty()) {
      // Every "::"-separated piece counts, an empty trailing one included.
      size_t pieces = 1;
      // Each search resumes two bytes past the last match, so "a::b" gives two pieces and four
      // blanks, and "a::" also gives two.
      for (size_t at = it.container.find("::"); at != std::string::npos;
           at = it.container.find("::", at + 2)) {
        ++pieces;
      }
      out.append(2 * pieces, ' ');
    }
    out += symbol_kind_text(it.kind);
    out += ' ';
    out += it.name;
    out += '\n';
  }
  return out;
}

void print_outline(std::string_view repo, std::string_view path,
                   const std::vector<symbols::OutlineItem>& items) {
  print_out(format_outline(repo, path, items));
}

Json outline_to_json(std::string_view repo, std::string_view path,
                     const std::vector<symbols::OutlineItem>& items) {
  Json list = Json::array();
  for (const symbols::OutlineItem& it : items) {
    Json j = Json::object();
    j["end_line"] = it.end_line;
    // These are the long kind names, such as "Method", not the short names of the text report.
    j["kind"] = std::string(symbol_kind_name(it.kind));
    j["name"] = it.name;
    j["scope"] = it.container;
    j["start_line"] = it.line;
    list.push_back(std::move(j));
  }
  Json out = Json::object();
  out["items"] = std::move(list);
  out["path"] = std::string(path);
  out["repo"] = std::string(repo);
  return out;
}

}  // namespace korvane::app
