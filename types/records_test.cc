#include "types/records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvane {
namespace {

TEST(RecordsTest, SearchHitJsonSortsKeysAndWritesScores) {
  struct Case {
    std::string_view name;
    float score;
    Lang lang;
    std::string_view want;
  } cases[] = {
      {"half", 0.5f, Lang::kTsJs,
       R"({"col":3,"lang":"TsJs","line":2,"path":"p","repo":"r","score":0.5,"snippet":"s"})"},
      {"tenth", 0.1f, Lang::kUnknown,
       R"({"col":3,"lang":"Unknown","line":2,"path":"p","repo":"r","score":0.10000000149011612,"snippet":"s"})"},
      {"nan", std::nanf(""), Lang::kRust,
       R"({"col":3,"lang":"Rust","line":2,"path":"p","repo":"r","score":null,"snippet":"s"})"},
      {"inf", std::numeric_limits<float>::infinity(), Lang::kRust,
       R"({"col":3,"lang":"Rust","line":2,"path":"p","repo":"r","score":null,"snippet":"s"})"},
      {"-inf", -std::numeric_limits<float>::infinity(), Lang::kRust,
       R"({"col":3,"lang":"Rust","line":2,"path":"p","repo":"r","score":null,"snippet":"s"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    SearchHit h{"r", "p", 2, 3, "s", c.score, c.lang};
    EXPECT_EQ(dump_json(to_json(h)), c.want);
  }
}

TEST(RecordsTest, KindNames) {
  EXPECT_EQ(dump_json(to_json(SymbolKind::kFn)), "\"Fn\"");
  EXPECT_EQ(dump_json(to_json(SymbolKind::kSection)), "\"Section\"");
  EXPECT_FALSE(symbol_kind_from_code(13).has_value());
  EXPECT_FALSE(lang_from_code(8).has_value());
}

TEST(RecordsTest, EngineStatsForms) {
  EngineStats empty;
  EXPECT_EQ(engine_stats_pretty(empty),
            "{\n  \"repos\": [],\n  \"doc_count\": 0,\n  \"total_raw_bytes\": 0,\n"
            "  \"shard_count\": 0,\n  \"cas_entries\": 0,\n  \"cas_bytes\": 0,\n"
            "  \"index_bytes\": 0\n}");
  EXPECT_EQ(dump_json(to_json(empty)),
            R"({"cas_bytes":0,"cas_entries":0,"doc_count":0,"index_bytes":0,"repos":[],"shard_count":0,"total_raw_bytes":0})");
  EngineStats two{{"a", "b\"c"}, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(engine_stats_pretty(two),
            "{\n  \"repos\": [\n    \"a\",\n    \"b\\\"c\"\n  ],\n  \"doc_count\": 5,\n"
            "  \"total_raw_bytes\": 6,\n  \"shard_count\": 7,\n  \"cas_entries\": 8,\n"
            "  \"cas_bytes\": 9,\n  \"index_bytes\": 10\n}");
}

TEST(RecordsTest, BlobIds) {
  // BLAKE3 of the empty input begins af1349b9 f5f9a1a6...
  EXPECT_EQ(BlobId::from_content("").hex(), "af1349b9f5f9a1a6a0404dea36dcc949");
  EXPECT_EQ(BlobId::from_content("abc"), BlobId::from_content("abc"));
  EXPECT_NE(BlobId::from_content("abc"), BlobId::from_content("abd"));
  BlobId b;
  b.bytes[0] = 0x0a;
  EXPECT_EQ(b.hex().substr(0, 2), "0a");
  EXPECT_EQ(BlobId::from_hex(b.hex()), b);
  EXPECT_FALSE(BlobId::from_hex("0a").has_value());
  EXPECT_FALSE(BlobId::from_hex(std::string(32, 'g')).has_value());
}

TEST(RecordsTest, InvalidUtf8IsReplacedNotThrown) {
  SearchHit h{"r", "p\xff", 1, 0, "s", 1, Lang::kText};
  EXPECT_NE(dump_json(to_json(h)).find("p\xEF\xBF\xBD"), std::string::npos);
}

}  // namespace
}  // namespace korvane
