// A model file that went missing (deleted, emptied or cut short) while vectors made with it remain
// is never answered from: semantic and hybrid searches of the command line and of the MCP server
// fail naming the file and the command that mends it, an incremental run refuses to add vectors
// of a fresh model beside the old ones, and the named command gives the right answers back.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/test_process.h"
#include "types/json.h"

namespace korvane::app {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::write_file;

constexpr const char* kQuestion = "open a socket and send a packet";

class LostModel : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    const std::string src = tmp_.sub("src");
    write_file(src + "/net.rs",
               "pub fn open_socket(port: u16) -> Socket {\n    Socket::bind(port)\n}\n\n"
               "pub fn send_packet(s: &Socket, data: &[u8]) {\n    s.write(data);\n}\n");
    write_file(src + "/config.rs",
               "pub fn load_settings(path: &str) -> Settings {\n"
               "    let text = std::fs::read_to_string(path).unwrap();\n"
               "    parse_settings(&text)\n}\n");
    const char* topics[] = {"cache eviction lru",  "token bucket limiter", "retry backoff jitter",
                            "checksum of a block", "merge sorted runs",    "render html table"};
    for (int i = 0; i < 6; ++i) {
      write_file(src + "/lib/part" + std::to_string(i) + ".go",
                 "package lib\n\n// " + std::string(topics[i]) + "\nfunc Part" + std::to_string(i) +
                     "(x int) int {\n\treturn x + " + std::to_string(i) + "\n}\n");
    }
    ASSERT_EQ(exe({"index", src, "--name", "r"}).status, 0);
    ProcessResult embedded = exe({"embed"});
    ASSERT_EQ(embedded.status, 0) << embedded.err;
    model_ = data_ + "/sem/rindex-v2.rimodel";
    seen_ = data_ + "/embcas/rindex-v2/seen.idx";
    ASSERT_TRUE(fs::exists(model_));
    golden_ = exe({"search", "--mode", "semantic", kQuestion});
    ASSERT_EQ(golden_.status, 0) << golden_.err;
    ASSERT_EQ(golden_.out.rfind("r:net.rs:", 0), 0u) << golden_.out;
  }

  // The replies of an MCP server over standard input to code_search in semantic and hybrid mode
  // and to semantic_search, by id (2, 3, 4).
  std::map<int, Json> mcp_replies() {
    const std::string q = Json(kQuestion).dump();
    std::string input =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n";
    int id = 2;
    for (std::string args :
         {R"({"query":)" + q + R"(,"mode":"semantic"})",
          R"({"query":)" + q + R"(,"mode":"hybrid"})", R"({"query":)" + q + "}"}) {
      const char* tool = id == 4 ? "semantic_search" : "code_search";
      input += R"({"jsonrpc":"2.0","id":)" + std::to_string(id++) +
               R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" + args +
               "}}\n";
    }
    ProcessResult r = testing::run_process(testing::korvane_bin(), {"mcp", "--data-dir", data_},
                                           {{"KORVANE_DATA_DIR", std::nullopt},
                                            {"ASAN_OPTIONS", "detect_leaks=0"},
                                            {"KORVANE_NO_USAGE", "1"}},
                                           tmp_.path(), input);
    std::map<int, Json> out;
    size_t at = 0;
    while (at < r.out.size()) {
      size_t end = r.out.find('\n', at);
      if (end == std::string::npos) end = r.out.size();
      if (std::optional<Json> j = parse_json(r.out.substr(at, end - at));
          j && j->contains("id") && (*j)["id"].is_number()) {
        out[(*j)["id"].get<int>()] = *j;
      }
      at = end + 1;
    }
    return out;
  }

  std::string model_;
  std::string seen_;
  ProcessResult golden_;
};

// Every way of losing the model file: the searches of both front ends fail naming the file and
// the command that mends it, and after that command the answer is the one before the loss.
TEST_F(LostModel, SearchesFailNamingTheFileAndTheMendingCommandUntilItRuns) {
  struct Case {
    std::string_view name;
    std::function<void(const std::string&)> lose;
    std::string message;            // what every failing search says
    std::vector<std::string> mend;  // the command it names
  };
  const std::string tail =
      ", but vectors made with it remain; run `korvane embed` to rebuild "
      "the model and its vectors";
  const Case cases[] = {
      {"deleted",
       [](const std::string& p) { fs::remove(p); },
       model_ + ": rindex model file is missing" + tail,
       {"embed"}},
      {"emptied",
       [](const std::string& p) { fs::resize_file(p, 0); },
       model_ + ": rindex model file is empty" + tail,
       {"embed"}},
      {"cut short",
       [](const std::string& p) { fs::resize_file(p, 100); },
       model_ + ": corrupt rindex model file; rebuild it with `korvane embed --rebuild-model`",
       {"embed", "--rebuild-model"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.lose(model_);
    for (const char* mode : {"semantic", "hybrid"}) {
      SCOPED_TRACE(mode);
      ProcessResult r = exe({"search", "--mode", mode, kQuestion});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find("error: " + c.message + "\n"), std::string::npos) << r.err;
    }
    std::map<int, Json> replies = mcp_replies();
    for (int id : {2, 3, 4}) {
      SCOPED_TRACE(id);
      ASSERT_TRUE(replies.count(id));
      const Json& reply = replies[id];
      ASSERT_TRUE(reply.contains("error")) << reply.dump();
      EXPECT_NE(reply["error"]["message"].get<std::string>().find(c.message), std::string::npos)
          << reply.dump();
    }
    // The lexical search and the BM25 leg do not need the model.
    EXPECT_EQ(exe({"search", "send_packet"}).status, 0);

    std::vector<std::string> mend = c.mend;
    ProcessResult mended = exe(mend);
    ASSERT_EQ(mended.status, 0) << mended.err;
    ProcessResult again = exe({"search", "--mode", "semantic", kQuestion});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, golden_.out);
  }
}

// An incremental run over planes whose model file is missing or empty would learn a fresh model
// from one repository and add its vectors beside the old ones; its save would then hide the loss.
// It is refused, naming the full run, and leaves the model file and the seen-list as they were.
TEST_F(LostModel, AnIncrementalRunRefusesToMixAFreshModelWithTheOldVectors) {
  struct Case {
    std::string_view name;
    bool remove;  // else emptied
    std::string state;
  };
  const Case cases[] = {{"deleted", true, "missing"}, {"emptied", false, "empty"}};
  const uint64_t seen_size = fs::file_size(seen_);
  ASSERT_GT(seen_size, 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.remove) {
      fs::remove(model_);
    } else {
      fs::resize_file(model_, 0);
    }
    ProcessResult r = exe({"embed", "--repo", "r"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("error: an incremental run would mix a fresh model's vectors with the "
                         "old ones: " +
                         model_ + ": rindex model file is " + c.state +
                         ", but vectors made with it remain; run `korvane embed` to rebuild the "
                         "model and its vectors\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(fs::exists(model_), !c.remove);
    if (!c.remove) {
      EXPECT_EQ(fs::file_size(model_), 0u);
    }
    EXPECT_EQ(fs::file_size(seen_), seen_size);
    EXPECT_EQ(exe({"search", "--mode", "semantic", kQuestion}).status, 1);

    ASSERT_EQ(exe({"embed"}).status, 0);
    ProcessResult again = exe({"search", "--mode", "semantic", kQuestion});
    EXPECT_EQ(again.out, golden_.out);
    EXPECT_EQ(fs::file_size(seen_), seen_size);
  }
}

}  // namespace
}  // namespace korvane::app
