// The plain records that every library passes around. Each owns its text and lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/blob_id.h"
#include "types/json.h"
#include "types/lang.h"

namespace korvane {

// Stored as one byte in a shard's symbol payload.
enum class SymbolKind : uint8_t {
  kFn = 0,
  kStruct = 1,
  kClass = 2,
  kEnum = 3,
  kTrait = 4,
  kImpl = 5,
  kMod = 6,
  kConst = 7,
  kType = 8,
  kMethod = 9,
  kVar = 10,
  kInterface = 11,
  kSection = 12,
};

// "Fn", "Struct", ..., "Section": the JSON form.
std::string_view symbol_kind_name(SymbolKind kind);
std::optional<SymbolKind> symbol_kind_from_code(uint8_t code);

struct SearchHit {
  std::string repo;
  std::string path;
  uint32_t line = 0;  // from 1
  uint32_t col = 0;   // byte column, from 0
  std::string snippet;
  float score = 0;
  Lang lang = Lang::kUnknown;
};

struct DocMeta {
  std::string path;
  BlobId blob;
  uint32_t repo_id = 0;
  uint32_t size = 0;
  Lang lang = Lang::kUnknown;
};

struct SymbolRec {
  std::string name;
  SymbolKind kind = SymbolKind::kFn;
  uint32_t line = 0;  // of the name, from 1
  uint32_t col = 0;   // byte column of the name, from 0
  std::string container;

  bool operator==(const SymbolRec&) const = default;
};

struct CallRec {
  std::string callee;
  std::string caller;
  uint32_t line = 0;

  bool operator==(const CallRec&) const = default;
};

// A trigram: three bytes of content packed big-endian into the low 24 bits, so that the integer
// order is the byte order of the three bytes.
using Gram = uint32_t;
inline Gram make_gram(const uint8_t* p) { return Gram(p[0]) << 16 | Gram(p[1]) << 8 | p[2]; }
inline Gram make_gram(std::string_view s) {
  return make_gram(reinterpret_cast<const uint8_t*>(s.data()));
}
inline std::string gram_bytes(Gram g) {
  return {char(uint8_t(g >> 16)), char(uint8_t(g >> 8)), char(uint8_t(g))};
}

struct ExtractedArtifact {
  std::vector<Gram> grams;  // distinct, ascending
  std::vector<SymbolRec> symbols;
  std::vector<CallRec> calls;  // sorted by line
  uint32_t size = 0;
  Lang lang = Lang::kUnknown;

  bool operator==(const ExtractedArtifact&) const = default;
};

struct EngineStats {
  std::vector<std::string> repos;  // in the order first met
  uint64_t doc_count = 0;
  uint64_t total_raw_bytes = 0;
  uint64_t shard_count = 0;
  uint64_t cas_entries = 0;
  uint64_t cas_bytes = 0;
  uint64_t index_bytes = 0;
};

// JSON values (keys sorted).
Json to_json(const SearchHit& hit);
Json to_json(const std::vector<SearchHit>& hits);
Json to_json(const EngineStats& stats);
inline Json to_json(Lang lang) { return std::string(lang_name(lang)); }
inline Json to_json(SymbolKind kind) { return std::string(symbol_kind_name(kind)); }

// The pretty text of `stats --json`: keys in declaration order, no final line feed.
std::string engine_stats_pretty(const EngineStats& stats);

}  // namespace korvane
