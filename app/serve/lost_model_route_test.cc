// GET /search over a data folder whose model file went missing, was emptied or was cut short while
// the vectors made with it remain: semantic and hybrid searches fail with 500 and a JSON error
// naming the file and the command that mends it, as the server's start-up selection gives it its
// embedder; after that command the answers are right again. Over the wire on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "app/embedder_selection.h"
#include "app/serve/serve_command.h"
#include "app/serve/serve_testing.h"
#include "app/test_process.h"
#include "core/temp_dir.h"
#include "embed/noop_reranker.h"

namespace korvane::serve {
namespace {

namespace fs = std::filesystem;
using testing::curl;
using testing::Reply;
using testing::serve_folder;

constexpr const char* kQuery = "q=open+a+socket+and+send+a+packet&limit=3";

// The server as `korvane serve` starts it: the embedder from the start-up selection.
std::unique_ptr<RunningServer> serve(const std::string& data) {
  return serve_folder(data, app::select_embedder_or_fallback(data),
                      AuthState{AuthConfig{AuthNone{}}, {}});
}

app::testing::ProcessResult korvane(const std::string& data, std::vector<std::string> args) {
  args.push_back("--data-dir");
  args.push_back(data);
  return app::testing::run_process(
      app::testing::korvane_bin(), args,
      {{"KORVANE_DATA_DIR", std::nullopt}, {"ASAN_OPTIONS", "detect_leaks=0"}});
}

TEST(LostModelRoute, SemanticAndHybridSearchesFailNamingTheFileUntilItIsRebuilt) {
  TempDir tmp("korvane-serve-lost-model");
  const std::string src = tmp.sub("src");
  app::testing::write_file(
      src + "/net.rs",
      "pub fn open_socket(port: u16) -> Socket {\n    Socket::bind(port)\n}\n\n"
      "pub fn send_packet(s: &Socket, data: &[u8]) {\n    s.write(data);\n}\n");
  app::testing::write_file(src + "/config.rs",
                           "pub fn load_settings(path: &str) -> Settings {\n"
                           "    parse_settings(&std::fs::read_to_string(path).unwrap())\n}\n");
  app::testing::write_file(src + "/report.py",
                           "def render_report(rows):\n    return '\\n'.join(map(str, rows))\n");
  const std::string data = tmp.file("data");
  ASSERT_EQ(korvane(data, {"index", src, "--name", "r"}).status, 0);
  ASSERT_EQ(korvane(data, {"embed"}).status, 0);
  const std::string model = data + "/sem/rindex-v2.rimodel";
  std::map<std::string, std::string> golden;
  {
    auto server = serve(data);
    ASSERT_TRUE(server);
    for (const char* mode : {"semantic", "hybrid"}) {
      Reply r = curl({server->url() + "/search?" + kQuery + "&mode=" + mode});
      ASSERT_EQ(r.status, 200) << r.body;
      ASSERT_EQ(r.json()["hits"].size(), 3u) << r.body;
      golden[mode] = r.body;
    }
  }

  // Error texts name files of the data folder relative to it.
  const std::string named = "sem/rindex-v2.rimodel";
  const std::string tail =
      ", but vectors made with it remain; run `korvane embed` to rebuild "
      "the model and its vectors";
  struct Case {
    std::string_view name;
    std::function<void()> lose;
    std::string error;  // the reply's "error" after "<mode> search failed: "
    std::vector<std::string> mend;
    bool same_server;  // the running server answers right after the mend, unrestarted
  };
  const Case cases[] = {
      {"deleted",
       [&] { fs::remove(model); },
       named + ": rindex model file is missing" + tail,
       {"embed"},
       true},
      {"emptied",
       [&] { fs::resize_file(model, 0); },
       named + ": rindex model file is empty" + tail,
       {"embed"},
       true},
      {"cut short",
       [&] { fs::resize_file(model, 100); },
       named + ": corrupt rindex model file; rebuild it with `korvane embed --rebuild-model`, then "
               "restart the server",
       {"embed", "--rebuild-model"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.lose();
    auto server = serve(data);
    ASSERT_TRUE(server);
    for (const char* mode : {"semantic", "hybrid"}) {
      SCOPED_TRACE(mode);
      Reply r = curl({server->url() + "/search?" + kQuery + "&mode=" + mode});
      EXPECT_EQ(r.status, 500) << r.body;
      EXPECT_EQ(r.json()["error"], std::string(mode) + " search failed: " + c.error) << r.body;
    }
    // What needs no model still answers.
    EXPECT_EQ(curl({server->url() + "/search?q=send_packet"}).status, 200);

    ASSERT_EQ(korvane(data, c.mend).status, 0);
    if (!c.same_server) server = serve(data);
    ASSERT_TRUE(server);
    for (const char* mode : {"semantic", "hybrid"}) {
      SCOPED_TRACE(mode);
      Reply r = curl({server->url() + "/search?" + kQuery + "&mode=" + mode});
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.body, golden[mode]);
    }
  }
}

}  // namespace
}  // namespace korvane::serve
