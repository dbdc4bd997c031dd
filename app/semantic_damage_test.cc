// Damage to the semantic planes is detected and named, never answered silently wrong nor made
// permanent. A small data folder embedded twice with the default model (a base and a delta
// segment pair, tombstone side files, the model file, its embedding cache and built stamp) gets
// one changed byte or a cut in one region of one of those files per case. Every semantic, hybrid
// and BM25 search then answers as on the undamaged folder or fails (status 1) naming the damaged
// file; so does every search after an `embed --repo` and after a `compact --vectors`, and a
// compaction that succeeds answers as a compaction of the undamaged folder does: a damaged input
// is never folded into the merged segments.
//
// KORVANE_SEMANTIC_DAMAGE_CASES sets how many cases run (default 36, spread over the head, the
// body and the end of every file); a long run, as a benchmark, is the same test with a large count.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/damage_case.h"
#include "app/test_process.h"

namespace korvane::app {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::Region;
using testing::sound;
using testing::TempDir;
using testing::write_file;

// The semantic planes' files (vector and BM25 segments, their side files, the model, the
// embedding cache, the built stamp), each cut into its first 32 bytes, its last 12 and the rest.
std::vector<Region> regions_of(const std::string& data) {
  std::vector<std::string> files;
  for (const char* dir : {"vec", "bm25", "sem", "embcas"}) {
    if (!fs::exists(data + "/" + dir)) continue;
    for (const auto& e : fs::recursive_directory_iterator(data + "/" + dir)) {
      if (e.is_regular_file() && e.file_size() > 0) {
        files.push_back(fs::relative(e.path(), data).string());
      }
    }
  }
  std::sort(files.begin(), files.end());
  std::vector<Region> out;
  for (const std::string& rel : files) {
    uint64_t size = fs::file_size(data + "/" + rel);
    uint64_t head = std::min<uint64_t>(32, size);
    uint64_t tail = std::min<uint64_t>(12, size - head);
    out.push_back({rel, 0, head, "head"});
    if (size > head + tail) out.push_back({rel, head, size - head - tail, "body"});
    if (tail > 0) out.push_back({rel, size - tail, tail, "end"});
  }
  return out;
}

using Answers = std::vector<std::string>;

class SemanticDamage : public testing::CommandTest, public ::testing::WithParamInterface<int> {
 protected:
  static void SetUpTestSuite() {
    pristine_ = new TempDir("korvane-semantic-damage");
    const std::string src = pristine_->sub("src");
    write_file(src + "/src/config.rs",
               "pub struct Settings {\n    path: String,\n}\n\n"
               "pub fn load_settings(path: &str) -> Settings {\n"
               "    let text = std::fs::read_to_string(path).unwrap();\n"
               "    parse_settings(&text)\n}\n");
    write_file(src + "/src/net.rs",
               "pub fn open_socket(port: u16) -> Socket {\n    Socket::bind(port)\n}\n\n"
               "pub fn send_packet(s: &Socket, data: &[u8]) {\n    s.write(data);\n}\n");
    write_file(src + "/tools/report.py",
               "def render_report(rows):\n    return '\\n'.join(str(r) for r in rows)\n\n\n"
               "def obsolete_loader(path):\n    return open(path).read()  # legacy settings\n");
    write_file(src + "/README.md", "# Widgets\n\nLoad settings, open sockets, render reports.\n");
    // More chunks, so that the BM25 leg scores (a term in more than 40 % of the rows does not).
    const char* topics[] = {"cache eviction lru",  "token bucket limiter", "retry backoff jitter",
                            "checksum of a block", "merge sorted runs",    "parse command flags",
                            "render html table",   "hash ring nodes"};
    for (int i = 0; i < 8; ++i) {
      write_file(src + "/lib/part" + std::to_string(i) + ".go",
                 "package lib\n\n// " + std::string(topics[i]) + "\nfunc Part" +
                     std::to_string(i) + "(x int) int {\n\treturn x + " + std::to_string(i) +
                     "\n}\n");
    }
    data() = pristine_->file("data");
    auto run = [](const std::string& data, std::vector<std::string> args) {
      args.push_back("--data-dir");
      args.push_back(data);
      return testing::run_in_process(args);
    };
    ASSERT_EQ(run(data(), {"index", src, "--name", "r"}).status, 0);
    ASSERT_EQ(run(data(), {"embed"}).status, 0);
    // A second run: the legacy loader goes, so its rows are retired in the side files.
    write_file(src + "/tools/report.py",
               "def render_report(rows):\n    return '\\n'.join(str(r) for r in rows)\n");
    ASSERT_EQ(run(data(), {"reindex", "--repo", "r"}).status, 0);
    auto second = run(data(), {"embed", "--repo", "r"});
    ASSERT_EQ(second.status, 0) << second.err;

    // The answers of the undamaged folder, as it is, after an embed and after a compaction.
    TempDir copy("korvane-semantic-damage-golden");
    const std::string c = copy.file("data");
    fs::copy(data(), c, fs::copy_options::recursive);
    auto on_copy = [&](std::vector<std::string> args) { return run(c, std::move(args)); };
    golden() = answers_of(on_copy);
    ASSERT_EQ(run(c, {"embed", "--repo", "r"}).status, 0);
    golden_embedded() = answers_of(on_copy);
    auto compacted = run(c, {"compact", "--vectors"});
    ASSERT_EQ(compacted.status, 0) << compacted.err;
    golden_compacted() = answers_of(on_copy);
    ASSERT_NE(golden()[0].find("config.rs"), std::string::npos) << golden()[0];
    ASSERT_NE(golden()[4].find("part2.go"), std::string::npos) << golden()[4];
  }
  static void TearDownTestSuite() {
    delete pristine_;
    pristine_ = nullptr;
  }

  static std::string& data() {
    static std::string d;
    return d;
  }
  static Answers& golden() {
    static Answers a;
    return a;
  }
  static Answers& golden_embedded() {
    static Answers a;
    return a;
  }
  static Answers& golden_compacted() {
    static Answers a;
    return a;
  }

  // The searches of every semantic leg; a failed one is recorded as its status.
  template <typename Run>
  static Answers answers_of(Run&& run, std::vector<ProcessResult>* raw = nullptr) {
    Answers a;
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"search", "--mode", "semantic", "load the settings file"},
             {"search", "--mode", "hybrid", "load the settings file"},
             {"search", "--mode", "bm25", "obsolete loader legacy settings"},
             {"search", "--mode", "semantic", "send a packet on a socket"},
             {"search", "--mode", "bm25", "retry backoff with jitter"}}) {
      ProcessResult r = run(args);
      a.push_back(r.status == 0 ? r.out : "status " + std::to_string(r.status));
      if (raw) raw->push_back(r);
    }
    return a;
  }

  void expect_sound_answers(const Answers& want, const std::string& damaged,
                            const std::string& when) {
    std::vector<ProcessResult> raw;
    answers_of([&](std::vector<std::string> args) { return korvane(std::move(args)); }, &raw);
    for (size_t i = 0; i < raw.size(); ++i) {
      SCOPED_TRACE(when + ", answer " + std::to_string(i));
      EXPECT_TRUE(sound(raw[i], want[i], damaged));
    }
  }

  static TempDir* pristine_;
};

TempDir* SemanticDamage::pristine_ = nullptr;

TEST_P(SemanticDamage, EveryRunIsRightOrNamesTheDamagedFile) {
  const int k = GetParam();
  std::vector<Region> regions = regions_of(data());
  ASSERT_GT(regions.size(), 12u);
  data_ = tmp_ / "data";
  fs::copy(data(), data_, fs::copy_options::recursive);
  const testing::Damage damage = testing::damage_case(regions, k, 5, 4, data_);
  const std::string& damaged = damage.path;
  SCOPED_TRACE(damage.trace);

  expect_sound_answers(golden(), damaged, "damaged");

  ProcessResult embed = korvane({"embed", "--repo", "r"});
  if (embed.status != 0) {
    EXPECT_TRUE(sound(embed, "", damaged));
  } else {
    expect_sound_answers(golden_embedded(), damaged, "after embed");
  }

  ProcessResult compact = korvane({"compact", "--vectors"});
  if (compact.status != 0) {
    EXPECT_TRUE(sound(compact, "", damaged));
  } else {
    expect_sound_answers(golden_compacted(), damaged, "after compact");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SemanticDamage,
    ::testing::Range(0, testing::case_count("KORVANE_SEMANTIC_DAMAGE_CASES", 36)));

}  // namespace
}  // namespace korvane::app
