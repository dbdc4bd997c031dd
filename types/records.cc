#include "types/records.h"

#include <array>

namespace korvane {

std::string_view symbol_kind_name(SymbolKind kind) {
  static constexpr std::array<std::string_view, 13> kNames = {
      "Fn", "Struct", "Class", "Enum", "Trait", "Impl", "Mod",
      "Const", "Type", "Method", "Var", "Interface", "Section"};
  auto code = static_cast<uint8_t>(kind);
  return code < kNames.size() ? kNames[code] : "Fn";
}

std::optional<SymbolKind> symbol_kind_from_code(uint8_t code) {
  if (code > 12) return std::nullopt;
  return static_cast<SymbolKind>(code);
}

Json to_json(const SearchHit& hit) {
  Json j = Json::object();
  j["repo"] = hit.repo;
  j["path"] = hit.path;
  j["line"] = hit.line;
  j["col"] = hit.col;
  j["snippet"] = hit.snippet;
  j["score"] = json_f32(hit.score);
  j["lang"] = to_json(hit.lang);
  return j;
}

Json to_json(const std::vector<SearchHit>& hits) {
  Json arr = Json::array();
  for (const SearchHit& h : hits) arr.push_back(to_json(h));
  return arr;
}

Json to_json(const EngineStats& s) {
  Json j = Json::object();
  j["repos"] = s.repos;
  j["doc_count"] = s.doc_count;
  j["total_raw_bytes"] = s.total_raw_bytes;
  j["shard_count"] = s.shard_count;
  j["cas_entries"] = s.cas_entries;
  j["cas_bytes"] = s.cas_bytes;
  j["index_bytes"] = s.index_bytes;
  return j;
}

std::string engine_stats_pretty(const EngineStats& s) {
  std::string out = "{\n  \"repos\": ";
  if (s.repos.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (size_t i = 0; i < s.repos.size(); ++i) {
      out += "    " + json_quote(s.repos[i]);
      out += i + 1 < s.repos.size() ? ",\n" : "\n";
    }
    out += "  ]";
  }
  auto member = [&out](std::string_view key, uint64_t v, bool last) {
    out += ",\n  \"";
    out += key;
    out += "\": ";
    out += std::to_string(v);
    if (last) out += "\n";
  };
  member("doc_count", s.doc_count, false);
  member("total_raw_bytes", s.total_raw_bytes, false);
  member("shard_count", s.shard_count, false);
  member("cas_entries", s.cas_entries, false);
  member("cas_bytes", s.cas_bytes, false);
  member("index_bytes", s.index_bytes, true);
  out += "}";
  return out;
}

}  // namespace korvane
