// Damage to a data folder is detected and named, never answered silently wrong nor made
// permanent. A small real data folder (two shards, a tombstone, an extraction cache, a state file)
// gets one damaged byte or a cut in one region of one file per case; every command then either
// answers exactly as on the undamaged folder or fails (status 1) naming the damaged file, and a
// compact that succeeds keeps every document.
//
// Lookups decode the document posting lists they read strictly, so damage there is reported like
// any other. Records and strings are read in place a few bytes each, but the open checks both
// sections whole against the checksums META keeps of them. The maps and the symbol and call lists
// are read in place too, and nothing there carries a checksum that a lookup could check without
// reading the whole section: damage in those regions may change an answer (a key or a symbol's
// document changed) unless it breaks their structure. For them the test requires what a
// reader can promise: no crash, status 0 or an error naming the file, and a compact that fails
// naming the file or loses nothing, since the merge reads those sections whole and checks them.
//
// The cases run in this process through the command fixture. KORVANE_CORRUPTION_CASES sets how
// many (default 12, spread over the regions of every file); a long run, as a benchmark, is the
// same test with a large count.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <set>
#include <sstream>

#include "app/damage_case.h"
#include "app/test_process.h"
#include "core/file_util.h"
#include "types/bytes.h"

namespace korvane::app {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::Region;
using testing::sound;
using testing::TempDir;
using testing::write_file;

// Header, directory and every section of a shard; each other file whole.
std::vector<Region> regions_of(const std::string& data) {
  std::vector<Region> shards, others;
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(data))
    if (e.is_regular_file()) files.push_back(fs::relative(e.path(), data).string());
  std::sort(files.begin(), files.end());
  for (const std::string& rel : files) {
    std::string bytes = *read_file(data + "/" + rel);
    if (rel.ends_with(".vrsk")) {
      const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data());
      uint32_t n = load_u32_le(p + 12);
      shards.push_back({rel, 0, 64, "header"});
      shards.push_back({rel, 64, 24 * uint64_t(n), "directory"});
      static const char* kNames[] = {"",      "DOCS",          "STRINGS",    "CONTENT",
                                     "GRAMS", "POSTINGS",      "SYMBOLS",    "SYMBOL_POSTINGS",
                                     "CALLS", "CALL_POSTINGS", "TOMBSTONES", "META"};
      for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* e = p + 64 + 24 * i;
        uint32_t kind = load_u32_le(e);
        uint64_t len = load_u64_le(e + 16);
        // TOMBSTONES is mostly zero padding, which readers ignore: damage its bitmap.
        if (kind == 10) len = std::min<uint64_t>(len, 64);
        if (len > 0) shards.push_back({rel, load_u64_le(e + 8), len, kNames[kind % 12]});
      }
    } else {
      others.push_back({rel, 0, bytes.size(), "whole"});
    }
  }
  shards.insert(shards.end(), others.begin(), others.end());
  return shards;
}

// The outputs of the commands that answer questions, with the parts a damage may legitimately
// change (how long a run took) left out.
struct Answers {
  std::vector<std::string> outputs;
  bool operator==(const Answers&) const = default;
};

class Corruption : public testing::CommandTest, public ::testing::WithParamInterface<int> {
 protected:
  static void SetUpTestSuite() {
    pristine_ = new TempDir("korvane-corruption");
    const std::string src = pristine_->sub("src");
    write_file(src + "/src/lib.rs",
               "pub struct Widget {\n    size: u32,\n}\n\nimpl Widget {\n"
               "    pub fn greet(&self) -> u32 {\n        helper(self.size)\n    }\n}\n\n"
               "fn helper(x: u32) -> u32 {\n    x + 1\n}\n");
    write_file(src + "/src/main.rs",
               "fn main() {\n    let w = Widget { size: 3 };\n"
               "    println!(\"{}\", w.greet());\n}\n");
    write_file(src + "/tools/run.py",
               "def greet(name):\n    return 'hello ' + name\n\n\n"
               "def main():\n    print(greet('world'))\n");
    write_file(src + "/README.md", "# Widgets\n\nCall greet to say hello.\n");
    write_file(src + "/old.txt", "this file is removed before the second run\n");
    data() = pristine_->file("data");
    auto run = [](std::vector<std::string> args) {
      args.push_back("--data-dir");
      args.push_back(data());
      return testing::run_in_process(args);
    };
    ASSERT_EQ(run({"index", src, "--name", "r"}).status, 0);
    // A second run: one changed file, one removed (tombstones in the first shard).
    write_file(src + "/tools/run.py",
               "def greet(name):\n    return 'hi ' + name\n\n\n"
               "def main():\n    print(greet('world'))\n");
    fs::remove(src + "/old.txt");
    auto second = run({"reindex", "--repo", "r"});
    ASSERT_EQ(second.status, 0) << second.err;
    golden() = answers_of(run);
    golden_stats() = run({"stats"}).out;
    ASSERT_EQ(golden().outputs.size(), 4u);
    ASSERT_NE(golden().outputs[0].find("lib.rs"), std::string::npos) << golden().outputs[0];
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
  static std::string& golden_stats() {
    static std::string s;
    return s;
  }

  // Runs the question commands; an answer that failed is recorded as its error.
  template <typename Run>
  static Answers answers_of(Run&& run, std::vector<ProcessResult>* raw = nullptr) {
    Answers a;
    for (std::vector<std::string> args :
         std::vector<std::vector<std::string>>{{"search", "greet"},
                                               {"search", "/fn \\w+/ lang:rust"},
                                               {"span", "r:src/lib.rs", "1:20"},
                                               {"outline", "r:src/lib.rs"}}) {
      ProcessResult r = run(args);
      a.outputs.push_back(r.status == 0 ? r.out : "status " + std::to_string(r.status));
      if (raw) raw->push_back(r);
    }
    return a;
  }

  static TempDir* pristine_;

  // Copies the undamaged folder to this test's data folder.
  void copy_pristine() {
    data_ = tmp_ / "data";
    fs::remove_all(data_);
    fs::copy(data(), data_, fs::copy_options::recursive);
  }

  // Every command on the damaged copy either answers as the undamaged folder did or fails
  // naming the damaged file.
  void expect_sound_runs(const testing::Damage& damage);
};

TempDir* Corruption::pristine_ = nullptr;

std::string without_line(std::string text, std::string_view prefix) {
  std::istringstream in(text);
  std::string out, line;
  while (std::getline(in, line))
    if (!line.starts_with(prefix)) out += line + "\n";
  return out;
}

TEST_P(Corruption, EveryRunIsRightOrNamesTheDamagedFile) {
  const int k = GetParam();
  std::vector<Region> regions = regions_of(data());
  ASSERT_GT(regions.size(), 20u);
  copy_pristine();
  const testing::Damage damage = testing::damage_case(regions, k, 7, 5, data_);
  SCOPED_TRACE(damage.trace);
  expect_sound_runs(damage);
}

// Records and strings are read in place a few bytes at a time, where a changed byte may still
// point inside the file (a path one byte longer reads the next string's first byte): the
// checksums META keeps of both sections catch what the structure checks cannot.
TEST_P(Corruption, DamagedRecordOrStringIsNamed) {
  const int k = GetParam();
  std::vector<Region> regions;
  for (Region& r : regions_of(data()))
    if (r.name == "DOCS" || r.name == "STRINGS") regions.push_back(std::move(r));
  ASSERT_GE(regions.size(), 4u);  // both sections of both shards
  copy_pristine();
  const testing::Damage damage = testing::damage_case(regions, k, 3, INT_MAX, data_);
  SCOPED_TRACE(damage.trace);
  expect_sound_runs(damage);
}

TEST_F(Corruption, PathLengthOneLargerIsNamed) {
  copy_pristine();
  std::vector<std::string> shards;
  for (const auto& e : fs::directory_iterator(fs::path(data_) / "shards"))
    if (e.path().extension() == ".vrsk") shards.push_back(e.path().string());
  std::sort(shards.begin(), shards.end());
  ASSERT_EQ(shards.size(), 2u);
  for (const std::string& shard : shards) {
    SCOPED_TRACE(shard);
    copy_pristine();
    std::string bytes = *read_file(shard);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data());
    const uint64_t docs = load_u64_le(p + 64 + 8);  // the DOCS entry comes first
    ASSERT_EQ(load_u32_le(p + 64), 1u);
    bytes[size_t(docs + 24)] = char(uint8_t(bytes[size_t(docs + 24)]) + 1);
    write_file(shard, bytes);
    ProcessResult r = korvane({"search", "greet"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find(fs::path(shard).filename().string()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("DOCS does not match its checksum"), std::string::npos) << r.err;
  }
}

// `stats` reads every shard whole: one changed bit in a map, the records, the strings or the
// deleted set of either shard fails it (status 1) naming that shard, and so does `compact`
// where it merges nothing: over both shards, and over the single shard a full merge leaves.
TEST_F(Corruption, StatsAndCompactReadEveryShardWhole) {
  const char* const kSections[] = {"GRAMS", "SYMBOLS", "CALLS", "DOCS", "STRINGS", "TOMBSTONES"};
  const fs::path merged = tmp_ / "merged";
  for (const bool merged_first : {false, true}) {
    if (merged_first) {
      copy_pristine();
      ProcessResult merge = korvane({"compact", "--max-shards", "1"});
      ASSERT_EQ(merge.status, 0) << merge.err;
      fs::copy(data_, merged, fs::copy_options::recursive);
    }
    // The undamaged folder of two shards, or of the one shard the merge left.
    auto prepare = [&] {
      copy_pristine();
      if (!merged_first) return;
      fs::remove_all(data_);
      fs::copy(merged, data_, fs::copy_options::recursive);
    };
    for (const char* section : kSections) {
      prepare();
      std::vector<Region> regions;
      for (Region& r : regions_of(data_))
        if (r.name == section) regions.push_back(std::move(r));
      ASSERT_EQ(regions.size(), merged_first ? 1u : 2u) << section;
      for (const Region& region : regions) {
        SCOPED_TRACE(std::string(section) + " of " + region.file +
                     (merged_first ? " (one shard)" : ""));
        prepare();
        const std::string path = data_ + "/" + region.file;
        std::string bytes = *read_file(path);
        // One bit in the middle of the region; in the deleted set, of its first value (a shard
        // that deleted nothing has only the 8 bytes of the empty set there: the rest is padding).
        const bool tombstones = std::string(section) == "TOMBSTONES";
        if (tombstones &&
            load_u32_le(reinterpret_cast<const uint8_t*>(bytes.data()) + region.off + 4) == 0)
          continue;
        const size_t at = size_t(region.off + (tombstones ? 16 : region.len / 2));
        bytes[at] = char(uint8_t(bytes[at]) ^ 0x10);
        write_file(path, bytes);
        const std::string name = fs::path(path).filename().string();
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{"stats"}, {"compact"}}) {
          ProcessResult r = korvane(args);
          EXPECT_EQ(r.status, 1) << args[0] << ": " << r.out;
          EXPECT_NE(r.err.find(name), std::string::npos) << args[0] << ": " << r.err;
        }
      }
    }
  }
}

void Corruption::expect_sound_runs(const testing::Damage& damage) {
  const std::string& damaged = damage.path;

  auto run = [&](std::vector<std::string> args) { return korvane(std::move(args)); };
  static const std::set<std::string> kReadInPlace = {"GRAMS", "SYMBOLS", "SYMBOL_POSTINGS", "CALLS",
                                                     "CALL_POSTINGS"};
  const bool answers_checked = damage.cut || !kReadInPlace.count(damage.region.name);
  std::vector<ProcessResult> raw;
  answers_of(run, &raw);
  for (size_t i = 0; i < raw.size(); ++i) {
    SCOPED_TRACE("answer " + std::to_string(i));
    if (answers_checked) {
      EXPECT_TRUE(sound(raw[i], golden().outputs[i], damaged));
    } else {
      EXPECT_TRUE(raw[i].status == 0 || sound(raw[i], "", damaged)) << raw[i].err;
    }
  }
  // Cache sizes count the damaged file's bytes as they are now.
  ProcessResult stats = korvane({"stats"});
  stats.out = without_line(stats.out, "cas bytes:");
  EXPECT_TRUE(sound(stats, without_line(golden_stats(), "cas bytes:"), damaged));

  // A re-index either fails naming the file or leaves an index that answers as before (it may
  // have replaced a damaged document).
  ProcessResult reindex = korvane({"reindex", "--repo", "r"});
  if (reindex.status != 0) {
    EXPECT_TRUE(sound(reindex, "", damaged));
  } else {
    raw.clear();
    answers_of(run, &raw);
    for (size_t i = 0; i < raw.size() && answers_checked; ++i) {
      SCOPED_TRACE("after reindex, answer " + std::to_string(i));
      EXPECT_TRUE(sound(raw[i], golden().outputs[i], damaged));
    }
  }

  // A compact that succeeds has lost nothing: the merged shard answers as the undamaged folder.
  ProcessResult compact = korvane({"compact", "--max-shards", "1"});
  if (compact.status != 0) {
    EXPECT_TRUE(sound(compact, "", damaged));
  } else {
    raw.clear();
    Answers after = answers_of(run, &raw);
    EXPECT_EQ(after, golden()) << compact.out << compact.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Corruption,
                         ::testing::Range(0, testing::case_count("KORVANE_CORRUPTION_CASES", 12)));

}  // namespace
}  // namespace korvane::app
