// Tools reading a damaged shard fail with an error naming it, rather than answer as if the
// damaged documents, posting lists or symbol and call lists were not there.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/mcp/call_tool.h"
#include "app/mcp/embedded_folder_testing.h"
#include "app/mcp/semantic_ops.h"
#include "core/temp_dir.h"
#include "embed/hash_embedder.h"
#include "index/shard_damage_testing.h"

namespace korvane::mcp {
namespace {

namespace section = index::section;

class DamagedIndex : public ::testing::Test {
 protected:
  // A Rust folder "core" and a session transcript "sessions", with their vectors and BM25 rows.
  static void SetUpTestSuite() {
    pristine_ = new TempDir("korvane-damaged-index");
    testing::index_and_embed(
        *pristine_,
        {{"core", "src/lib.rs",
          "pub fn alpha() -> u32 {\n    1\n}\n\npub fn beta() {\n    alpha();\n}\n"},
         {"sessions", "-w-app/s1.md", "we fixed the linker error today\n"}},
        embedder());
  }
  static void TearDownTestSuite() {
    delete pristine_;
    pristine_ = nullptr;
  }
  static const embed::EmbedderPtr& embedder() {
    static const embed::EmbedderPtr hash = std::make_shared<embed::HashEmbedder>(64);
    return hash;
  }

  static TempDir* pristine_;
};

TempDir* DamagedIndex::pristine_ = nullptr;

TEST_F(DamagedIndex, ToolsNameTheDamagedShard) {
  struct Case {
    uint32_t kind;
    const char* tool;
    Json args;
  };
  const Json file{{"repo", "core"}, {"path", "src/lib.rs"}};
  const Case cases[] = {
      {section::kContent, "read_span", file},
      {section::kContent, "file_outline", file},
      {section::kContent, "code_search", Json{{"query", "alpha"}}},
      {section::kPostings, "code_search", Json{{"query", "alpha"}}},
      {section::kContent, "code_search", Json{{"query", "alpha"}, {"mode", "semantic"}}},
      {section::kContent, "code_search", Json{{"query", "alpha"}, {"mode", "hybrid"}}},
      {section::kContent, "semantic_search", Json{{"query", "alpha"}}},
      {section::kPostings, "code_grep", Json{{"pattern", "alpha"}}},
      {section::kSymbolPostings, "find_symbol", Json{{"name", "alpha"}}},
      {section::kContent, "find_symbol", Json{{"name", "alpha"}}},  // the row's line unreadable
      {section::kSymbolPostings, "impact_of_symbol", Json{{"names", "alpha"}}},
      {section::kCallPostings, "who_calls", Json{{"name", "alpha"}}},
      {section::kPostings, "recall", Json{{"query", "linker error"}}},
      {section::kContent, "recall", Json{{"query", "linker error"}, {"limit", 1}}},
      {section::kPostings, "recall", Json{{"query", "linker error"}, {"brief", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + dump_json(c.args) + " with section " +
                 std::to_string(c.kind) + " damaged");
    TempDir data;
    const std::vector<std::string> shards =
        index::testing::damaged_copy(pristine_->file("data"), data.file("copy"), c.kind);
    auto engine = query::Engine::open(data.file("copy"));
    ASSERT_TRUE(engine.ok()) << engine.error().to_string();
    ToolResult<Json> r =
        remote_call_tool(**engine, embedder().get(), nullptr, c.tool, c.args, OutputFormat::kText);
    if (r.ok()) {
      ADD_FAILURE() << "answered " << dump_json(*r);
      continue;
    }
    EXPECT_EQ(r.error().code, kInternalError);
    EXPECT_TRUE(index::testing::names_one_of(r.error().message, shards)) << r.error().message;
  }
}

// The documents a server learns readable before its first search are read through shards of
// their own: damage met there is neither recorded for the engine's shards (no other call fails
// for it) nor learnt, so the semantic search meets it and fails as without the learning. Sound
// documents are learnt, and the answers stay those of an engine that learnt nothing. The idle
// vector search that follows reads no document: it records no damage and changes no answer.
TEST_F(DamagedIndex, LearningReadableDocumentsKeepsDamageForTheSearch) {
  const std::pair<const char*, Json> calls[] = {
      {"semantic_search", Json{{"query", "alpha"}}},
      {"code_search", Json{{"query", "alpha"}, {"mode", "semantic"}}},
  };
  for (const auto& [tool, args] : calls) {
    SCOPED_TRACE(std::string(tool) + " " + dump_json(args));
    TempDir data;
    const std::vector<std::string> shards =
        index::testing::damaged_copy(pristine_->file("data"), data.file("copy"), section::kContent);
    auto engine = query::Engine::open(data.file("copy"));
    ASSERT_TRUE(engine.ok()) << engine.error().to_string();
    semantic::learn_readable_rows(**engine, embedder()->model_id());
    semantic::warm_semantic_rows(**engine, *embedder(), "alpha");
    EXPECT_FALSE((*engine)->shards().lookup_damage().has_value());
    EXPECT_TRUE((*engine)->readable_docs().empty());
    ToolResult<Json> r =
        remote_call_tool(**engine, embedder().get(), nullptr, tool, args, OutputFormat::kText);
    ASSERT_FALSE(r.ok()) << dump_json(*r);
    EXPECT_EQ(r.error().code, kInternalError);
    EXPECT_TRUE(index::testing::names_one_of(r.error().message, shards)) << r.error().message;

    auto sound = query::Engine::open(pristine_->file("data"));
    auto learnt = query::Engine::open(pristine_->file("data"));
    ASSERT_TRUE(sound.ok() && learnt.ok());
    semantic::learn_readable_rows(**learnt, embedder()->model_id());
    semantic::warm_semantic_rows(**learnt, *embedder(), "alpha");
    EXPECT_FALSE((*learnt)->readable_docs().empty());
    ToolResult<Json> want =
        remote_call_tool(**sound, embedder().get(), nullptr, tool, args, OutputFormat::kText);
    ToolResult<Json> got =
        remote_call_tool(**learnt, embedder().get(), nullptr, tool, args, OutputFormat::kText);
    ASSERT_TRUE(want.ok() && got.ok());
    EXPECT_EQ(dump_json(*got), dump_json(*want));
    EXPECT_NE(dump_json(*got).find("alpha"), std::string::npos);
  }
}

}  // namespace
}  // namespace korvane::mcp
