// `embed --rebuild-model` starts the model over: its model file, cache and segments go, then
// every repository is embedded again. Killed at each of its steps (KORVANE_CRASH_AT names the
// step), the model never answers for some repositories with status 0: every semantic search
// names `korvane embed` until a later embedding run finishes the rebuild, and then every
// repository answers as after a rebuild that was never stopped. A rebuild that cannot read the
// shards removes nothing.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "app/test_process.h"
#include "core/file_util.h"

namespace korvane::app {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::TempDir;
using testing::write_file;

ProcessResult run(const std::string& data, std::vector<std::string> args) {
  args.push_back("--data-dir");
  args.push_back(data);
  return testing::run_in_process(args);
}

using testing::run_killed;

// The searches that tell whether every repository answers: every mode for repository a (whose
// rows a stopped rebuild loses), the semantic mode for b.
const std::vector<std::vector<std::string>>& searches() {
  static const std::vector<std::vector<std::string>> s = {
      {"search", "--mode", "semantic", "repo:a load the settings file"},
      {"search", "--mode", "bm25", "repo:a open a socket and send a packet"},
      {"search", "--mode", "hybrid", "repo:a load the settings file"},
      {"search", "--mode", "semantic", "repo:b render report rows"},
  };
  return s;
}

std::vector<std::string> answers(const std::string& data) {
  std::vector<std::string> out;
  for (const std::vector<std::string>& args : searches()) {
    ProcessResult r = run(data, args);
    out.push_back(r.status == 0 ? r.out : "status " + std::to_string(r.status) + " " + r.err);
  }
  return out;
}

// The files that hold the model and its planes, with their bytes.
std::map<std::string, std::string> model_files(const std::string& data) {
  std::map<std::string, std::string> out;
  for (const char* dir : {"sem", "embcas", "vec", "bm25"}) {
    if (!fs::exists(data + "/" + dir)) continue;
    for (const auto& e : fs::recursive_directory_iterator(data + "/" + dir)) {
      if (e.is_regular_file()) out[e.path().string()] = *read_file(e.path().string());
    }
  }
  return out;
}

class ModelRestart : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("korvane-model-restart");
    const std::string a = dir_->sub("a"), b = dir_->sub("b");
    write_file(a + "/src/config.rs",
               "/// Reads the settings file at `path`.\n"
               "pub fn load_settings(path: &Path) -> Config {\n"
               "    Config::parse(&fs::read_to_string(path).unwrap())\n}\n");
    write_file(a + "/src/net.rs",
               "/// Opens a socket on `port` and sends one packet.\n"
               "pub fn send_packet(port: u16, packet: &[u8]) {\n"
               "    Socket::bind(port).write(packet);\n}\n");
    write_file(b + "/tools/report.py",
               "def render_report(rows):\n    return '\\n'.join(str(r) for r in rows)\n");
    write_file(b + "/lib/retry.go",
               "package lib\n\n// retry with backoff and jitter\nfunc Retry(n int) int {\n"
               "\treturn n * 2\n}\n");
    embedded() = dir_->file("embedded");
    ASSERT_EQ(run(embedded(), {"index", a, "--name", "a"}).status, 0);
    ASSERT_EQ(run(embedded(), {"index", b, "--name", "b"}).status, 0);
    ASSERT_EQ(run(embedded(), {"embed"}).status, 0);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string& embedded() {
    static std::string d;
    return d;
  }
  std::string copy_of_embedded(const std::string& name) {
    std::string data = tmp_ / name;
    fs::copy(embedded(), data, fs::copy_options::recursive);
    return data;
  }

  static TempDir* dir_;
  TempDir tmp_;
};

TempDir* ModelRestart::dir_ = nullptr;

TEST_F(ModelRestart, ARebuildStoppedAtAnyStepIsNamedThenFinishedByTheNextEmbed) {
  // The same steps, never stopped.
  const std::string clean = copy_of_embedded("clean");
  ASSERT_EQ(run(clean, {"embed", "--rebuild-model"}).status, 0);
  ASSERT_EQ(run(clean, {"embed", "--repo", "b"}).status, 0);
  ASSERT_EQ(run(clean, {"compact", "--vectors"}).status, 0);
  const std::vector<std::string> want = answers(clean);
  for (const std::string& a : want) ASSERT_NE(a.find("r"), std::string::npos) << a;
  ASSERT_NE(want[0].find("a:src/config.rs"), std::string::npos) << want[0];
  fs::remove_all(clean);

  struct Case {
    std::string_view name;
    std::string step;
  };
  const Case cases[] = {
      {"model file removed", "model-removed"},
      {"cache removed", "cache-removed"},
      {"vector segments removed, BM25 ones left", "vector-segments-cleared"},
      {"segments removed", "segments-cleared"},
      {"first repository embedded", "repo-embedded"},
      {"fresh model saved", "model-saved"},
      {"new vector segment written", "pair-vector-written"},
      {"new pair published", "pair-published"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = copy_of_embedded("killed");
    ProcessResult killed = run_killed(data, {"embed", "--rebuild-model"}, c.step);
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.out << killed.err;
    // Until the rebuild is finished every semantic mode names the command that finishes it;
    // lexical search answers.
    for (const char* mode : {"semantic", "bm25"}) {
      ProcessResult r = run(data, {"search", "--mode", mode, "repo:a load the settings file"});
      EXPECT_EQ(r.status, 1) << mode << " " << r.out;
      EXPECT_NE(r.err.find("korvane embed"), std::string::npos) << mode << " " << r.err;
    }
    EXPECT_EQ(run(data, {"search", "load_settings"}).status, 0);
    // Another repository's embedding finishes it: every repository is embedded again.
    ProcessResult repo_b = run(data, {"embed", "--repo", "b"});
    ASSERT_EQ(repo_b.status, 0) << repo_b.err;
    EXPECT_NE(repo_b.out.find("\na "), std::string::npos) << repo_b.out;
    ProcessResult compact = run(data, {"compact", "--vectors"});
    EXPECT_EQ(compact.status, 0) << compact.out << compact.err;
    EXPECT_EQ(answers(data), want);
    fs::remove_all(data);
  }
}

TEST_F(ModelRestart, EveryStepAfterAStoppedRebuildNamesItOrFinishesIt) {
  const std::string stopped = copy_of_embedded("stopped");
  ProcessResult killed = run_killed(stopped, {"embed", "--rebuild-model"}, "repo-embedded");
  ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    int status;  // 0: the step finished the rebuild
  };
  const Case cases[] = {
      {"compact --vectors", {"compact", "--vectors"}, 1},
      {"hybrid search", {"search", "--mode", "hybrid", "load the settings file"}, 1},
      {"embed", {"embed"}, 0},
      {"sync", {"sync"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = tmp_ / "step";
    fs::copy(stopped, data, fs::copy_options::recursive);
    ProcessResult r = run(data, c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.status != 0) {
      EXPECT_NE((r.out + r.err).find("korvane embed"), std::string::npos) << r.out << r.err;
    } else {
      ProcessResult search = run(data, {"search", "--mode", "semantic", "repo:a load settings"});
      EXPECT_EQ(search.status, 0) << search.err;
      EXPECT_NE(search.out.find("a:src/config.rs"), std::string::npos) << search.out;
    }
    fs::remove_all(data);
  }
}

TEST_F(ModelRestart, ARebuildThatCannotReadTheShardsRemovesNothing) {
  const std::string data = copy_of_embedded("damaged");
  const std::map<std::string, std::string> before = model_files(data);
  std::string shard;
  for (const auto& e : fs::directory_iterator(data + "/shards")) {
    if (e.path().extension() == ".vrsk") shard = e.path().string();
  }
  ASSERT_FALSE(shard.empty());
  const std::string bytes = *read_file(shard);
  write_file(shard, "XXXXXXXX" + bytes.substr(8));
  ProcessResult r = run(data, {"embed", "--rebuild-model"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.err.find(fs::path(shard).filename().string()), std::string::npos) << r.err;
  EXPECT_EQ(model_files(data), before);
  // Mended, the planes answer as before.
  write_file(shard, bytes);
  for (const std::string& a : answers(data))
    EXPECT_EQ(a.rfind("status", 0), std::string::npos) << a;
}

}  // namespace
}  // namespace korvane::app
