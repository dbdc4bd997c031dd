// Tools reading a damaged shard fail with an error naming it, rather than answer as if the
// damaged documents, posting lists or symbol and call lists were not there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/mcp/call_tool.h"
#include "app/mcp/embedded_folder_testing.h"
#include "app/mcp/semantic_ops.h"
#include "app/mcp/server.h"
#include "app/mcp/stdio.h"
#include "core/temp_dir.h"
#include "embed/hash_embedder.h"
#include "index/pending_deletions.h"
#include "index/shard_damage_testing.h"
#include "ingest/worktree.h"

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
    // What mends it: the damaged file goes, and the repository it held is indexed again.
    EXPECT_NE(r.error().message.find("; to mend the index, remove "), std::string::npos)
        << r.error().message;
    EXPECT_TRUE(r.error().message.ends_with(" --worktree --data-dir " + data.file("copy")))
        << r.error().message;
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

// A session over a data folder of two repositories, one shard each, one of which is damaged
// before the session starts or while it runs.
class DamagedShardSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KORVANE_NO_USAGE", "1", 1);
    build();
  }
  void TearDown() override { ::unsetenv("KORVANE_NO_USAGE"); }

  // A fresh folder: the plain folders core and other (with `more` further notes), indexed into
  // <root>/data.
  void build(int more = 0) {
    root_ = std::make_unique<TempDir>("korvane-damaged-session");
    put("core/src/lib.rs", "pub fn alpha() -> u32 {\n    1\n}\n");
    put("other/notes.md", "# other notes\n\nbeta is here.\n");
    for (int i = 0; i < more; ++i) put("other/n" + std::to_string(i) + ".md", "note\n");
    auto cas = ingest::cas::Cas::open(data() + "/cas");
    ASSERT_TRUE(cas.ok());
    for (const char* repo : {"core", "other"}) {
      auto r = ingest::index_repo_or_folder(root_->file(repo), repo, data(), *cas);
      ASSERT_TRUE(r.ok()) << r.error().to_string();
    }
  }
  std::string data() const { return root_->file("data"); }
  void put(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(root_->file(rel)).parent_path());
    std::ofstream(root_->file(rel)) << text;
  }
  // The shard file that holds `repo`'s documents.
  std::string shard_of(const std::string& repo) {
    for (const auto& e : std::filesystem::directory_iterator(data() + "/shards")) {
      auto shard = index::Shard::open(e.path().string());
      if (shard.ok() && shard->repos() == std::vector<std::string>{repo}) return e.path().string();
    }
    ADD_FAILURE() << "no shard of " << repo;
    return "";
  }
  // A server as `korvane mcp` starts it: over the shards that open.
  std::unique_ptr<McpServer> server() {
    auto engine = query::Engine::open(data(), nullptr, index::OnDamagedShard::kLeaveOut,
                                      index::OnDamagedRecord::kKeepAside);
    EXPECT_TRUE(engine.ok()) << engine.error().to_string();
    return std::make_unique<McpServer>(std::move(*engine), nullptr, nullptr);
  }
  static Json send(McpServer& s, const std::string& method, const Json& params) {
    Json msg{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
    std::optional<std::string> reply = handle_line(s, dump_json(msg));
    EXPECT_TRUE(reply.has_value());
    return reply ? Json::parse(*reply) : Json();
  }
  static Json call(McpServer& s, const std::string& tool, const Json& args) {
    return send(s, "tools/call", Json{{"name", tool}, {"arguments", args}});
  }
  // The text of list_files with no arguments, or "error: <message>".
  static std::string listing(McpServer& s) {
    Json r = call(s, "list_files", Json::object());
    if (r.contains("error")) return "error: " + r["error"]["message"].get<std::string>();
    return r["result"]["content"][0]["text"];
  }
  static bool lists(const std::string& listed, const char* file) {
    return listed.find(file) != std::string::npos;
  }

  std::unique_ptr<TempDir> root_;
};

TEST_F(DamagedShardSession, AShardThatDoesNotOpenFailsEachCallNamingItAndTheMend) {
  struct Case {
    const char* name;
    void (*damage)(const std::string& shard);
    const char* says;  // the reader's own words for the damage
  };
  const Case cases[] = {
      {"META overwritten",
       [](const std::string& shard) {
         ASSERT_TRUE(index::testing::overwrite_section(shard, section::kMeta));
       },
       "shard: bad META json"},
      {"cut short",
       [](const std::string& shard) {
         ASSERT_EQ(::truncate(shard.c_str(), off_t(std::filesystem::file_size(shard) / 2)), 0);
       },
       "shard: "},
  };
  const Json file{{"repo", "core"}, {"path", "src/lib.rs"}};
  const std::pair<const char*, Json> calls[] = {
      {"list_files", Json::object()},
      {"list_files", Json{{"repo", "core"}}},
      {"code_grep", Json{{"pattern", "alpha"}}},
      {"code_search", Json{{"query", "alpha"}}},
      {"find_symbol", Json{{"name", "alpha"}}},
      {"read_span", file},
      {"file_outline", file},
      {"index_stats", Json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build();
    const std::string damaged = shard_of("other");
    c.damage(damaged);
    auto s = server();
    // The session starts: the handshake and the tool list answer.
    Json init = send(*s, "initialize", Json::object());
    EXPECT_EQ(init["result"]["protocolVersion"], "2024-11-05") << init;
    EXPECT_EQ(send(*s, "tools/list", Json::object())["result"]["tools"].size(), 13u);
    // Which repositories the file held cannot be read: every answer could miss some of them.
    for (const auto& [tool, args] : calls) {
      SCOPED_TRACE(std::string(tool) + " " + dump_json(args));
      Json r = call(*s, tool, args);
      ASSERT_TRUE(r.contains("error")) << r;
      EXPECT_EQ(r["error"]["code"], kInternalError);
      const std::string message = r["error"]["message"];
      EXPECT_TRUE(
          message.starts_with("cannot read the whole index: reading " + damaged + ": " + c.says))
          << message;
      EXPECT_TRUE(
          message.ends_with("to mend the index, remove it and re-index: korvane reindex "
                            "--all --worktree --data-dir " +
                            data()))
          << message;
    }
    // The mend, as the message gives it: the file goes, the next call answers from the rest,
    // and the re-index by content brings back what the file held.
    ASSERT_TRUE(std::filesystem::remove(damaged));
    std::string listed = listing(*s);
    EXPECT_TRUE(lists(listed, "lib.rs") && !lists(listed, "notes.md")) << listed;
    auto cas = ingest::cas::Cas::open(data() + "/cas");
    ASSERT_TRUE(cas.ok());
    for (const char* repo : {"core", "other"}) {
      auto r = ingest::reindex_worktree_cached(repo, data(), *cas, nullptr);
      ASSERT_TRUE(r.ok()) << r.error().to_string();
    }
    listed = listing(*s);
    EXPECT_TRUE(lists(listed, "lib.rs") && lists(listed, "notes.md")) << listed;
  }
}

// A record of pending deletions that does not decode: what it hides is unknown, so the session
// starts and every call fails naming the record and its repair, which then gives answers again.
TEST_F(DamagedShardSession, ADamagedRecordFailsEachCallNamingItAndTheRepair) {
  build();
  index::PendingDeletion d;
  d.repo = "other";
  d.anchor = std::filesystem::path(shard_of("other")).filename().string();
  d.anchor_included = true;
  d.paths = {"notes.md"};
  auto record = index::write_pending(data() + "/shards", d);
  ASSERT_TRUE(record.ok()) << record.error().to_string();
  std::string text = index::encode_pending(d);
  text[text.find("notes.md")] ^= 1;
  std::ofstream(*record, std::ios::trunc) << text;
  auto s = server();
  EXPECT_EQ(send(*s, "initialize", Json::object())["result"]["protocolVersion"], "2024-11-05");
  for (const char* tool : {"list_files", "code_search", "index_stats"}) {
    SCOPED_TRACE(tool);
    Json r = call(*s, tool,
                  tool == std::string("code_search") ? Json{{"query", "beta"}} : Json::object());
    ASSERT_TRUE(r.contains("error")) << r;
    EXPECT_EQ(r["error"]["code"], kInternalError);
    const std::string message = r["error"]["message"];
    EXPECT_TRUE(
        message.starts_with("cannot read the whole index: damaged record of pending "
                            "deletions " +
                            *record))
        << message;
    EXPECT_NE(message.find("korvane reindex --repo other"), std::string::npos) << message;
  }
  // The repair it names: the re-index of the repository replaces what the record may hide and
  // removes it; the session's next call answers from the whole index.
  auto cas = ingest::cas::Cas::open(data() + "/cas");
  ASSERT_TRUE(cas.ok());
  auto r = ingest::reindex_worktree_cached("other", data(), *cas, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_FALSE(std::filesystem::exists(*record));
  ASSERT_TRUE(s->swap_engine(data()).ok());
  const std::string listed = listing(*s);
  EXPECT_TRUE(lists(listed, "lib.rs") && lists(listed, "notes.md")) << listed;
}

// A shard cut short while the session has it open: a call on the engine that still maps it meets
// the cut and names it, rather than list what reads as zeros; the session's next call opens the
// index again without the file and names it. (The shard's records run past its first page: a
// read within the last page of a cut file gives zeros without a fault, which the reopen catches.)
TEST_F(DamagedShardSession, AShardCutShortWhileOpenIsNamed) {
  build(200);
  auto s = server();
  std::string listed = listing(*s);
  EXPECT_TRUE(lists(listed, "lib.rs") && lists(listed, "n0.md")) << listed;
  auto mapped = query::Engine::open(data());
  ASSERT_TRUE(mapped.ok());
  const std::string cut = shard_of("other");
  ASSERT_EQ(::truncate(cut.c_str(), 64), 0);

  ToolResult<Json> r = remote_call_tool(**mapped, nullptr, nullptr, "list_files", Json::object(),
                                        OutputFormat::kText);
  ASSERT_FALSE(r.ok()) << dump_json(*r);
  EXPECT_EQ(r.error().code, kInternalError);
  EXPECT_TRUE(
      r.error().message.starts_with("reading " + cut + ": shard: file cut short while in use"))
      << r.error().message;
  EXPECT_TRUE(r.error().message.ends_with("; to mend the index, remove " + cut +
                                          " and re-index what it held: korvane reindex --repo "
                                          "other --worktree --data-dir " +
                                          data()))
      << r.error().message;

  listed = listing(*s);
  EXPECT_TRUE(listed.starts_with("error: cannot read the whole index: reading " + cut)) << listed;
}

}  // namespace
}  // namespace korvane::mcp
