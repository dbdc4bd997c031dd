#include "embed/plane_publication.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <tuple>

#include "core/file_util.h"
#include "core/temp_dir.h"
#include "embed/pipeline.h"
#include "embed/pipeline_testing.h"
#include "embed/segment_paths.h"
#include "embed/tomb_side.h"

namespace korvane::embed::pipeline {
namespace {

namespace fs = std::filesystem;
using testing::CountingEmbedder;
using testing::Doc;
using Rows = std::multiset<std::tuple<std::string, std::string, uint32_t>>;

// A data folder where a second run replaced x.txt's rows: the first pair keeps y.txt's row and
// x.txt's old row (retired in its side files), the second pair holds x.txt's new rows.
class Publication : public ::testing::Test {
 public:
  void SetUp() override {
    write({{"a", "x.txt", "x one\n"}, {"a", "y.txt", "y one\n"}});
    ASSERT_TRUE(incremental().ok());
    first_ = segments("vec").at(0);
    write({{"a", "x.txt", "x two\n"}});
    ASSERT_TRUE(incremental().ok());
    second_ = segments("vec").at(1);
    want_ = live();
    retired_ = index::read_tomb_side(first_).value();
    ASSERT_EQ(retired_.size(), 1u);
  }

  void write(const std::vector<Doc>& docs) {
    ASSERT_NE(testing::write_docs(data_.sub("shards"), docs, ++created_), "");
  }
  Result<std::vector<EmbedReport>> incremental() {
    auto set = korvane::index::ShardSet::open_dir(data_.sub("shards"));
    EXPECT_TRUE(set.ok());
    return embed_incremental_with(*set, data_.path(), {"a"}, std::nullopt, nullptr, e_, 1200);
  }
  std::vector<std::string> segments(std::string_view plane) {
    return plane == "vec" ? index::segment_paths(data_.file("vec"), e_.model_id())
                          : bm25::segment_paths(data_.file("bm25"), e_.model_id());
  }
  std::string twin(const std::string& vec) { return bm25::aligned_path(data_.file("bm25"), vec); }
  // (repository, path, first line) of every live row; the two planes must agree.
  Rows live() {
    Rows out;
    auto sets = open_sets(data_.path(), e_.model_id());
    EXPECT_TRUE(sets.ok()) << sets.error().to_string();
    if (!sets.ok() || !*sets) return out;
    for (size_t i = 0; i < (*sets)->vec->segment_count(); ++i) {
      EXPECT_EQ((*sets)->vec->segment_tombs(i), (*sets)->bm25->segment_tombs(i));
    }
    for (uint32_t r : (*sets)->vec->live_rows()) {
      const VecRowMeta* m = (*sets)->vec->row_meta(r);
      out.emplace(m->repo, m->path, m->start);
    }
    return out;
  }
  // Every file of both planes that only a writer at work may leave.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const char* plane : {"vec", "bm25"}) {
      for (const auto& e : fs::directory_iterator(data_ / plane)) {
        std::string name = e.path().filename();
        if (name.find(".tmp") != std::string::npos || name.ends_with(".publish") ||
            name.ends_with(".stale")) {
          out.push_back(name);
        }
      }
    }
    return out;
  }
  void record(const std::string& vec, const std::string& text) {
    ASSERT_TRUE(atomic_write(publication_record_path(vec), text).ok());
  }
  std::string retired_line() {
    return "tombstones " + fs::path(first_).filename().string() + " " +
           std::to_string(retired_.at(0)) + "\n";
  }

  // The planes and the index as SetUp left them, saved once and put back before each case.
  void save_planes() {
    const fs::path clean = data_.sub("clean");
    for (const char* plane : kSaved) {
      if (fs::exists(data_ / plane))
        fs::copy(data_ / plane, clean / plane, fs::copy_options::recursive);
    }
  }
  void restore_planes() {
    const fs::path clean = data_.sub("clean");
    for (const char* plane : kSaved) {
      fs::remove_all(data_ / plane);
      if (fs::exists(clean / plane))
        fs::copy(clean / plane, data_ / plane, fs::copy_options::recursive);
    }
  }
  static constexpr const char* kSaved[] = {"vec", "bm25", "embcas", "shards"};

  TempDir data_;
  CountingEmbedder e_;
  uint64_t created_ = 1000;
  std::string first_, second_;
  Rows want_;
  Rows expect_;  // the rows of the planes a case leaves, as mended
  std::vector<uint32_t> retired_;
};

// The states a writer killed between two of its steps leaves behind. Readers take them for the
// last complete planes before anything is mended, and the next writer puts the planes in step
// and ends with the rows of an uninterrupted run.
TEST_F(Publication, TheNextWriterRepairsWhatADeadWriterLeft) {
  struct Case {
    std::string_view name;
    std::function<void(Publication&)> crash;
  } cases[] = {
      {"the pair in place, its record's tombstones not yet applied",
       [](Publication& t) {
         fs::remove(index::tomb_side_path(t.first_));
         fs::remove(index::tomb_side_path(t.twin(t.first_)));
         t.record(t.second_, t.retired_line());
       }},
      {"the vector segment in place, not its twin",
       [](Publication& t) {
         fs::remove(index::tomb_side_path(t.first_));
         fs::remove(index::tomb_side_path(t.twin(t.first_)));
         fs::remove(t.twin(t.second_));
         t.record(t.second_, t.retired_line());
       }},
      {"the vector side file written, not the BM25 one",
       [](Publication& t) { fs::remove(index::tomb_side_path(t.twin(t.first_))); }},
      {"a pair replacing the first one, whose vector segment is removed, not yet its twin",
       [](Publication& t) {
         t.record(t.second_, "replaces " + fs::path(t.first_).filename().string() + "\n");
         fs::remove(t.first_);
         std::erase_if(t.expect_, [](const auto& row) { return std::get<1>(row) == "y.txt"; });
       }},
      {"a pair replacing the first one, whose twin is not written yet",
       [](Publication& t) {
         t.record(t.second_, "replaces " + fs::path(t.first_).filename().string() + "\n");
         fs::remove(t.twin(t.second_));
         // Taken back: the first pair stands as it is.
         std::erase_if(t.expect_, [](const auto& row) { return std::get<1>(row) == "x.txt"; });
       }},
      {"temporaries of segments, side files and records",
       [](Publication& t) {
         for (const std::string& f :
              {t.second_ + ".tmp", t.twin(t.second_) + ".tmp", t.first_ + ".tomb.tmp",
               publication_record_path(t.second_) + ".tmp.99.1.2"}) {
           ASSERT_TRUE(atomic_write(f, "partial").ok());
         }
       }},
  };
  save_planes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restore_planes();
    expect_ = want_;
    c.crash(*this);
    EXPECT_EQ(live(), expect_) << "as a reader takes the planes before they are mended";
    ::testing::internal::CaptureStderr();
    auto again = incremental();
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    EXPECT_NE(err.find("semantic planes repaired"), std::string::npos) << err;
    EXPECT_EQ(live(), want_);
    EXPECT_EQ(segments("vec").size(), segments("bm25").size());
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

// A record whose pair is whole is finished by the repair alone: the replaced segments go, the
// retired rows are retired in both planes, and nothing else changes.
TEST_F(Publication, ARecordedPairIsRolledForwardOrBack) {
  fs::remove(index::tomb_side_path(first_));
  fs::remove(index::tomb_side_path(twin(first_)));
  record(second_, retired_line());
  {
    PlaneLock lock = *PlaneLock::acquire(data_.path());
    ::testing::internal::CaptureStderr();
    RepairReport r = repair_planes(data_.path(), e_.model_id());
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.rolled_forward, 1u);
    EXPECT_EQ(r.rolled_back + r.side_files + r.temporaries, 0u);
  }
  EXPECT_EQ(live(), want_);

  // A record that replaces the first pair, with the second pair's twin missing: undone, and the
  // first pair stays.
  fs::remove(twin(second_));
  record(second_, "replaces " + fs::path(first_).filename().string() + "\n");
  {
    PlaneLock lock = *PlaneLock::acquire(data_.path());
    ::testing::internal::CaptureStderr();
    RepairReport r = repair_planes(data_.path(), e_.model_id());
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.rolled_back, 1u);
  }
  EXPECT_EQ(segments("vec"), std::vector<std::string>{first_});
  EXPECT_EQ(segments("bm25"), std::vector<std::string>{twin(first_)});
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A published pair (no record covers it) that lost one of its files lost rows: readers and the
// next incremental writer name the missing file and the full run that mends it, the repair
// leaves it alone, and a full rebuild replaces it with the rest of the planes.
TEST_F(Publication, APublishedPairThatLostAFileIsNamedUntilAFullRun) {
  struct Case {
    std::string_view name;
    bool lose_vector;
  } cases[] = {{"its BM25 segment removed", false}, {"its vector segment removed", true}};
  save_planes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restore_planes();
    const std::string lost = c.lose_vector ? second_ : twin(second_);
    fs::remove(lost);
    auto opened = open_sets(data_.path(), e_.model_id());
    ASSERT_FALSE(opened.ok());
    const std::string named = opened.error().to_string();
    EXPECT_NE(named.find(lost + ": "), std::string::npos) << named;
    EXPECT_NE(named.find("korvane embed"), std::string::npos) << named;
    ::testing::internal::CaptureStderr();
    auto again = incremental();
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().to_string(), named);

    auto set = korvane::index::ShardSet::open_dir(data_.sub("shards"));
    ASSERT_TRUE(set.ok());
    ::testing::internal::CaptureStderr();
    auto rebuilt = embed_all_with(*set, data_.path(), e_, 1200);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().to_string();
    EXPECT_EQ(live(), want_);
    EXPECT_EQ(segments("vec").size(), 1u);
    EXPECT_EQ(segments("bm25").size(), 1u);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace korvane::embed::pipeline
