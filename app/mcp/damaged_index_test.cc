// Tools reading a damaged shard fail with an error naming it, rather than answer as if the
// damaged documents, posting lists or symbol and call lists were not there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/mcp/call_tool.h"
#include "core/temp_dir.h"
#include "ingest/cas.h"
#include "ingest/first_index.h"
#include "types/bytes.h"

namespace korvane::mcp {
namespace {

namespace fs = std::filesystem;

// Section kinds of the shard file.
constexpr uint32_t kContent = 3, kPostings = 5, kSymbolPostings = 7, kCallPostings = 9;

class DamagedIndex : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pristine_ = new TempDir("korvane-damaged-index");
    const std::string src = pristine_->file("src");
    fs::create_directories(src + "/src");
    std::ofstream(src + "/src/lib.rs")
        << "pub fn alpha() -> u32 {\n    1\n}\n\npub fn beta() {\n    alpha();\n}\n";
    auto cas = ingest::cas::Cas::open(pristine_->file("data/cas"));
    ASSERT_TRUE(cas.ok());
    auto indexed = ingest::index_repo_or_folder(src, "core", pristine_->file("data"), *cas);
    ASSERT_TRUE(indexed.ok()) << indexed.error().to_string();
  }
  static void TearDownTestSuite() {
    delete pristine_;
    pristine_ = nullptr;
  }

  // A copy of the indexed data folder in `data` whose only shard has section `kind` overwritten
  // with 0xFF bytes; returns the shard's path.
  static std::string damaged_copy(const TempDir& data, uint32_t kind) {
    fs::copy(pristine_->file("data"), data.path(), fs::copy_options::recursive);
    std::string shard;
    for (const auto& e : fs::directory_iterator(data / "shards"))
      if (e.path().extension() == ".vrsk") shard = e.path().string();
    EXPECT_FALSE(shard.empty());
    int fd = ::open(shard.c_str(), O_RDWR);
    EXPECT_GE(fd, 0);
    uint8_t header[64];
    EXPECT_EQ(::pread(fd, header, sizeof header, 0), ssize_t(sizeof header));
    const uint32_t sections = load_u32_le(header + 12);
    for (uint32_t i = 0; i < sections; ++i) {
      uint8_t entry[24];
      EXPECT_EQ(::pread(fd, entry, sizeof entry, 64 + 24 * i), ssize_t(sizeof entry));
      if (load_u32_le(entry) != kind) continue;
      std::string ff(load_u64_le(entry + 16), '\xff');
      EXPECT_FALSE(ff.empty());
      EXPECT_EQ(::pwrite(fd, ff.data(), ff.size(), off_t(load_u64_le(entry + 8))),
                ssize_t(ff.size()));
    }
    ::close(fd);
    return shard;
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
      {kContent, "read_span", file},
      {kContent, "file_outline", file},
      {kContent, "code_search", Json{{"query", "alpha"}}},
      {kPostings, "code_search", Json{{"query", "alpha"}}},
      {kPostings, "code_grep", Json{{"pattern", "alpha"}}},
      {kSymbolPostings, "find_symbol", Json{{"name", "alpha"}}},
      {kSymbolPostings, "impact_of_symbol", Json{{"names", "alpha"}}},
      {kCallPostings, "who_calls", Json{{"name", "alpha"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " with section " + std::to_string(c.kind) + " damaged");
    TempDir data;
    const std::string shard = damaged_copy(data, c.kind);
    auto engine = query::Engine::open(data.path());
    ASSERT_TRUE(engine.ok()) << engine.error().to_string();
    ToolResult<Json> r =
        remote_call_tool(**engine, nullptr, nullptr, c.tool, c.args, OutputFormat::kText);
    ASSERT_FALSE(r.ok()) << dump_json(*r);
    EXPECT_EQ(r.error().code, kInternalError);
    EXPECT_NE(r.error().message.find(shard), std::string::npos) << r.error().message;
  }
}

}  // namespace
}  // namespace korvane::mcp
