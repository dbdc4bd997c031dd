// The random-indexing model and its seen-list (the keys of the texts it learned) are published
// together. `embed`, `embed --repo` and `embed --rebuild-model` are killed at each step between
// their writes (KORVANE_CRASH_AT names the step): after the seen-list's append, after the model's
// rename, after the model is saved and before the new segment pair is published, and after it is;
// `--rebuild-model` also after it removed the model and before the seen-list. The command (a plain
// `embed` after a rebuild of the model) then runs again, and the folder must answer as one whose
// runs were never killed: the same model (its text count and its terms), the same seen-list, the
// same semantic, hybrid and BM25 answers. A seen-list cut short is named with the fix.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <thread>

#include "app/test_process.h"
#include "core/file_util.h"
#include "types/bytes.h"

namespace korvane::app {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::TempDir;
using testing::write_file;

constexpr const char* kModel = "sem/rindex-v2.rimodel";
constexpr const char* kSeen = "embcas/rindex-v2/seen.idx";

ProcessResult run(const std::string& data, std::vector<std::string> args) {
  args.push_back("--data-dir");
  args.push_back(data);
  return testing::run_in_process(args);
}

using testing::run_killed;

// What a folder answers with: the model's text count and terms, the seen-list's keys (sorted),
// and the searches of every semantic leg.
std::vector<std::string> state_of(const std::string& data) {
  std::vector<std::string> out;
  Result<std::string> model = read_file(data + "/" + kModel);
  out.push_back(
      model.ok() && model->size() >= 64
          ? "texts " +
                std::to_string(load_u64_le(reinterpret_cast<const uint8_t*>(model->data()) + 16)) +
                ", terms " +
                std::to_string(load_u32_le(reinterpret_cast<const uint8_t*>(model->data()) + 12))
          : "no model");
  Result<std::string> seen = read_file(data + "/" + kSeen);
  std::vector<std::string> keys;
  if (seen.ok()) {
    for (size_t at = 0; at + 16 <= seen->size(); at += 16) keys.push_back(seen->substr(at, 16));
  }
  std::sort(keys.begin(), keys.end());
  out.push_back("seen keys " + std::to_string(keys.size()) + ", distinct " +
                std::to_string(std::unique(keys.begin(), keys.end()) - keys.begin()));
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"search", "--mode", "semantic", "load the settings file"},
           {"search", "--mode", "hybrid", "open a socket and send a packet"},
           {"search", "--mode", "semantic", "retry with backoff"},
           {"search", "--mode", "bm25", "render report rows"}}) {
    ProcessResult r = run(data, args);
    out.push_back(r.status == 0 ? r.out : "status " + std::to_string(r.status) + " " + r.err);
  }
  return out;
}

class EmbedCrash : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("korvane-embed-crash");
    const std::string src = dir_->sub("src");
    write_file(src + "/src/config.rs",
               "/// Reads the settings file at `path`.\n"
               "pub fn load_settings(path: &Path) -> Config {\n"
               "    Config::parse(&fs::read_to_string(path).unwrap())\n}\n");
    write_file(src + "/src/net.rs",
               "/// Opens a socket on `port` and sends one packet.\n"
               "pub fn send_packet(port: u16, packet: &[u8]) {\n"
               "    Socket::bind(port).write(packet);\n}\n");
    write_file(src + "/tools/report.py",
               "def render_report(rows):\n    return '\\n'.join(str(r) for r in rows)\n");
    write_file(src + "/lib/retry.go",
               "package lib\n\n// retry with backoff and jitter\nfunc Retry(n int) int {\n"
               "\treturn n * 2\n}\n");
    // Indexed, never embedded.
    fresh() = dir_->file("fresh");
    ASSERT_EQ(run(fresh(), {"index", src, "--name", "r"}).status, 0);
    // Embedded once, then changed (a file edited, one removed, one added) and indexed again:
    // `embed --repo` has rows to retire and rows to add.
    embedded() = dir_->file("embedded");
    fs::copy(fresh(), embedded(), fs::copy_options::recursive);
    ASSERT_EQ(run(embedded(), {"embed"}).status, 0);
    write_file(src + "/tools/report.py",
               "def render_report(rows, sep):\n    return sep.join(str(r) for r in rows)\n");
    fs::remove(src + "/lib/retry.go");
    write_file(src + "/lib/backoff.go",
               "package lib\n\n// exponential backoff between retries\nfunc Backoff(n int) int {\n"
               "\treturn n << 1\n}\n");
    ASSERT_EQ(run(embedded(), {"reindex", "--repo", "r"}).status, 0);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string& fresh() {
    static std::string d;
    return d;
  }
  static std::string& embedded() {
    static std::string d;
    return d;
  }

  std::string copy_of(const std::string& start, const std::string& name) {
    std::string data = tmp_ / name;
    fs::copy(start, data, fs::copy_options::recursive);
    return data;
  }

  static TempDir* dir_;
  TempDir tmp_;
};

TempDir* EmbedCrash::dir_ = nullptr;

TEST_F(EmbedCrash, ARunKilledAtAnyStepIsMendedByTheNextRun) {
  const std::vector<std::string> kSteps = {"seen-list-appended", "model-renamed", "model-saved",
                                           "pair-published"};
  struct Case {
    std::string_view name;
    bool from_embedded;
    std::vector<std::string> args;
    std::vector<std::string> again;
    std::vector<std::string> extra_steps;
  };
  const Case cases[] = {
      {"first embed", false, {"embed"}, {"embed"}, {}},
      {"embed over earlier planes", true, {"embed"}, {"embed"}, {}},
      {"embed --repo", true, {"embed", "--repo", "r"}, {"embed", "--repo", "r"}, {}},
      {"embed --rebuild-model, then embed",
       true,
       {"embed", "--rebuild-model"},
       {"embed"},
       {"model-removed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& start = c.from_embedded ? embedded() : fresh();
    // The same commands, never killed.
    const std::string clean = copy_of(start, "clean");
    ProcessResult first = run(clean, c.args);
    ASSERT_EQ(first.status, 0) << first.err;
    ProcessResult second = run(clean, c.again);
    ASSERT_EQ(second.status, 0) << second.err;
    const std::vector<std::string> want = state_of(clean);
    ASSERT_NE(want[0], "no model");
    fs::remove_all(clean);

    std::vector<std::string> steps = c.extra_steps;
    steps.insert(steps.end(), kSteps.begin(), kSteps.end());
    for (const std::string& step : steps) {
      SCOPED_TRACE(step);
      const std::string data = copy_of(start, "killed");
      ProcessResult killed = run_killed(data, c.args, step);
      EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.out << killed.err;
      ProcessResult again = run(data, c.again);
      EXPECT_EQ(again.status, 0) << again.out << again.err;
      EXPECT_EQ(state_of(data), want);
      fs::remove_all(data);
    }
  }
}

// Searches started together over a folder left by an `embed` killed while it published its pair
// read no half-published planes: each answers as a search alone does, with its hits.
TEST_F(EmbedCrash, SearchesBesideAKilledEmbedAnswerAsOneAlone) {
  constexpr int kSearches = 8;
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::string step;
  };
  const Case cases[] = {
      {"embed --repo, its vector segment written", {"embed", "--repo", "r"}, "pair-vector-written"},
      {"embed --repo, rows retired in one plane", {"embed", "--repo", "r"}, "vector-rows-retired"},
      {"embed, its vector segment written", {"embed"}, "pair-vector-written"},
      {"embed, the old vector segments removed", {"embed"}, "replaced-vectors-removed"},
  };
  const std::vector<std::vector<std::string>> searches = {
      {"search", "render report rows", "--mode", "bm25", "--json", "--limit", "20"},
      {"search", "exponential backoff between retries", "--mode", "hybrid", "--json"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = copy_of(embedded(), "killed");
    ProcessResult killed = run_killed(data, c.args, c.step);
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.out << killed.err;
    for (std::vector<std::string> args : searches) {
      SCOPED_TRACE(args[1]);
      args.push_back("--data-dir");
      args.push_back(data);
      const std::map<std::string, std::optional<std::string>> env = {
          {"KORVANE_DATA_DIR", std::nullopt}, {"ASAN_OPTIONS", "detect_leaks=0"}};
      std::vector<ProcessResult> together(kSearches);
      std::vector<std::thread> threads;
      for (ProcessResult& r : together) {
        threads.emplace_back([&] { r = testing::run_process(testing::korvane_bin(), args, env); });
      }
      for (std::thread& t : threads) t.join();
      ProcessResult alone = testing::run_process(testing::korvane_bin(), args, env);
      ASSERT_EQ(alone.status, 0) << alone.err;
      EXPECT_NE(alone.out.find("\"path\""), std::string::npos) << alone.out;
      for (const ProcessResult& r : together) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, alone.out);
      }
    }
    fs::remove_all(data);
  }
}

// A run stopped between the index and the publication of its rows (here the index is ahead of
// the planes: a file edited, one removed, one added) leaves rows a later `sync` would not look at,
// since its own re-index changes nothing. The sync finds them from the index and the planes, and
// the folder answers as after an uninterrupted run; the sync after it has nothing to embed.
TEST_F(EmbedCrash, ASyncAfterARunStoppedBeforeItsRowsAnswersAsAnUninterruptedOne) {
  const std::string clean = copy_of(embedded(), "clean");
  ASSERT_EQ(run(clean, {"embed", "--repo", "r"}).status, 0);
  const std::vector<std::string> want = state_of(clean);
  fs::remove_all(clean);
  struct Case {
    std::string_view name;
    std::string step;  // where `embed --repo` is killed first; empty: it never ran
  };
  const Case cases[] = {
      {"re-indexed, its embedding never ran", ""},
      {"embed --repo killed with the model saved", "model-saved"},
      {"embed --repo killed with its vector segment written", "pair-vector-written"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = copy_of(embedded(), "stopped");
    if (!c.step.empty()) {
      ProcessResult killed = run_killed(data, {"embed", "--repo", "r"}, c.step);
      ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.out << killed.err;
    }
    ProcessResult sync = run(data, {"sync"});
    ASSERT_EQ(sync.status, 0) << sync.out << sync.err;
    EXPECT_NE(sync.out.find("0 files added, 0 deleted"), std::string::npos) << sync.out;
    EXPECT_NE(sync.out.find("semantic plane:"), std::string::npos) << sync.out;
    EXPECT_EQ(state_of(data), want);
    ProcessResult again = run(data, {"sync"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out.find("semantic plane:"), std::string::npos) << again.out;
    fs::remove_all(data);
  }
}

// A published pair that lost one of its files lost rows: every semantic leg fails naming the
// missing file and `korvane embed`, which mends it.
TEST_F(EmbedCrash, APublishedPairThatLostAFileIsNamedByEveryMode) {
  const std::string two = copy_of(embedded(), "two-pairs");
  ASSERT_EQ(run(two, {"embed", "--repo", "r"}).status, 0);
  struct Case {
    std::string_view name;
    std::string plane, ext;
  };
  const Case cases[] = {{"its BM25 segment removed", "bm25", ".vrbm25"},
                        {"its vector segment removed", "vec", ".vrvec"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = copy_of(two, "lost");
    // The larger segment: the first pair's, which holds most rows.
    std::string lost;
    for (const auto& e : fs::directory_iterator(data + "/" + c.plane)) {
      if (e.path().extension() != c.ext) continue;
      if (lost.empty() || e.file_size() > fs::file_size(lost)) lost = e.path().string();
    }
    ASSERT_FALSE(lost.empty());
    fs::remove(lost);
    for (const char* mode : {"semantic", "bm25", "hybrid"}) {
      SCOPED_TRACE(mode);
      ProcessResult r = run(data, {"search", "--mode", mode, "render report rows"});
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_NE(r.err.find(lost + ": "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("korvane embed"), std::string::npos) << r.err;
    }
    ProcessResult mended = run(data, {"embed"});
    ASSERT_EQ(mended.status, 0) << mended.err;
    for (const char* mode : {"semantic", "bm25", "hybrid"}) {
      ProcessResult r = run(data, {"search", "--mode", mode, "render report rows"});
      EXPECT_EQ(r.status, 0) << mode << " " << r.err;
      EXPECT_NE(r.out.find("report.py"), std::string::npos) << mode << " " << r.out;
    }
    fs::remove_all(data);
  }
}

// A first `embed` killed with its vector segment written and not its BM25 twin published no
// vectors: the semantic mode says so, as for a folder never embedded, with how to make them.
TEST_F(EmbedCrash, AFirstEmbedKilledHalfWaySaysThereAreNoVectors) {
  const std::string data = copy_of(fresh(), "half");
  ProcessResult killed = run_killed(data, {"embed"}, "pair-vector-written");
  ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.out << killed.err;
  ASSERT_TRUE(fs::exists(data + "/vec"));
  const std::string never = copy_of(fresh(), "never");
  struct Case {
    std::string_view mode;
    std::string note;
  };
  const Case cases[] = {{"semantic", "no vectors for the model \"rindex-v2\" in this index"},
                        {"bm25", "no BM25 rows for the model \"rindex-v2\" in this index"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ProcessResult r =
        run(data, {"search", "--mode", std::string(c.mode), "load the settings file"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.note + "; make them with: korvane embed"), std::string::npos) << r.err;
  }
  ProcessResult none = run(never, {"search", "--mode", "semantic", "load the settings file"});
  EXPECT_NE(none.err.find(cases[0].note + "; make them with: korvane embed"), std::string::npos)
      << none.err;
}

TEST_F(EmbedCrash, ASeenListThatLostKeysIsNamedWithTheFix) {
  const std::string clean = copy_of(embedded(), "clean");
  ASSERT_EQ(run(clean, {"embed", "--repo", "r"}).status, 0);
  const std::vector<std::string> want = state_of(clean);
  struct Case {
    std::string_view name;
    int64_t cut;  // bytes cut off the end; -1: the file removed
  };
  const Case cases[] = {{"one key", 16}, {"half a key", 8}, {"all but one key", -2}, {"gone", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = copy_of(clean, "cut");
    const std::string seen = data + "/" + kSeen;
    const uint64_t size = fs::file_size(seen);
    if (c.cut == -1) {
      fs::remove(seen);
    } else {
      fs::resize_file(seen, c.cut == -2 ? 16 : size - uint64_t(c.cut));
    }
    ProcessResult r = run(data, {"embed", "--repo", "r"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find(seen), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("korvane embed --rebuild-model"), std::string::npos) << r.err;
    ProcessResult full = run(data, {"embed"});
    EXPECT_EQ(full.status, 1) << full.out;
    // Searches still answer from the model, which is whole.
    ProcessResult search = run(data, {"search", "--mode", "semantic", "load the settings file"});
    EXPECT_EQ(search.status, 0) << search.err;
    // The fix named mends it.
    ProcessResult rebuilt = run(data, {"embed", "--rebuild-model"});
    EXPECT_EQ(rebuilt.status, 0) << rebuilt.err;
    ProcessResult again = run(data, {"embed", "--repo", "r"});
    EXPECT_EQ(again.status, 0) << again.err;
    fs::remove_all(data);
  }
}

TEST_F(EmbedCrash, AModelThatDoesNotDecodeIsNamedAndNeverReplaced) {
  struct Case {
    std::string_view name;
    std::string bytes;
  };
  // An empty file is no model at all: `korvane embed` replaces it (lost_model_test.cc).
  const Case cases[] = {{"4 bytes", "RIMD"},
                        {"7 bytes", "RIMDL00"},
                        {"no magic, no footer", std::string(600, '\x5a')}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = copy_of(embedded(), "damaged");
    const std::string model = data + "/" + kModel;
    write_file(model, c.bytes);
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"search", "--mode", "semantic", "load the settings file"},
             {"search", "--mode", "hybrid", "load the settings file"},
             {"embed"},
             {"embed", "--repo", "r"}}) {
      ProcessResult r = run(data, args);
      EXPECT_EQ(r.status, 1) << args[0] << " " << r.out;
      EXPECT_NE(r.err.find(model), std::string::npos) << r.err;
      EXPECT_EQ(*read_file(model), c.bytes);
    }
    // Asked to, the rebuild starts the model over.
    ProcessResult rebuilt = run(data, {"embed", "--rebuild-model"});
    EXPECT_EQ(rebuilt.status, 0) << rebuilt.err;
    ProcessResult search = run(data, {"search", "--mode", "semantic", "load the settings file"});
    EXPECT_EQ(search.status, 0) << search.err;
    fs::remove_all(data);
  }
}

}  // namespace
}  // namespace korvane::app
