#include "app/sessions/import.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/temp_dir.h"

namespace korvane::sessions {
namespace {

namespace fs = std::filesystem;

std::string line(const std::string& role, const std::string& text) {
  return R"({"type":")" + role + R"(","cwd":"/w/app","message":{"content":")" + text + R"("}})";
}

void write(const std::string& path, const std::vector<std::string>& lines) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const auto& l : lines) out << l << "\n";
}

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("KORVANE_RETAIN_DAYS"); }
  std::string claude() const { return home_.path() + "/.claude"; }
  std::string out() const { return data_ / "sessions"; }
  std::string transcript(const std::string& project, const std::string& stem) const {
    return claude() + "/projects/" + project + "/" + stem + ".jsonl";
  }
  TempDir home_, data_;
};

TEST_F(ImportTest, ImportsOnceAndReRendersWhatChanged) {
  write(transcript("-w-app", "s1"), {line("user", "please fix the parser"), line("assistant", "done")});
  write(transcript("-w-app", "s2"), {line("assistant", "no asks here")});
  std::ofstream(claude() + "/projects/-w-app/notes.txt") << "x";
  auto r = import(claude(), out(), std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->seen, 2u);
  EXPECT_EQ(r->imported, 2u);
  EXPECT_EQ(r->parts, 2u);
  EXPECT_EQ(names(out() + "/-w-app"), (std::vector<std::string>{".cards-v1", ".import-state.json",
                                                                "s1.card.md", "s1.md", "s2.md"}));
  r = import(claude(), out(), std::nullopt);
  EXPECT_EQ(r->seen, 2u);
  EXPECT_EQ(r->imported, 0u);

  // A new modification time re-renders; so does a missing marker, for every transcript.
  struct utimbuf t{1'700'000'000 + 0, std::time(nullptr) - 5};
  ::utime(transcript("-w-app", "s1").c_str(), &t);
  EXPECT_EQ(import(claude(), out(), std::nullopt)->imported, 1u);
  fs::remove(out() + "/-w-app/.cards-v1");
  EXPECT_EQ(import(claude(), out(), std::nullopt)->imported, 2u);
  EXPECT_TRUE(fs::exists(out() + "/-w-app/.cards-v1"));
}

TEST_F(ImportTest, PartsShrinkAndOnlyTheSessionsOwnFilesGo) {
  std::vector<std::string> big;
  for (int i = 0; i < 150; ++i) big.push_back(line("assistant", std::string(3900, 'a')));
  write(transcript("p", "abc"), big);
  write(transcript("p", "abcd"), {line("user", "another session asks this")});
  ASSERT_TRUE(import(claude(), out(), std::nullopt).ok());
  EXPECT_TRUE(fs::exists(out() + "/p/abc.part01.md"));
  EXPECT_TRUE(fs::exists(out() + "/p/abc.part03.md"));
  write(transcript("p", "abc"), {line("user", "short now")});
  struct utimbuf t{0, std::time(nullptr) + 5};
  ::utime(transcript("p", "abc").c_str(), &t);
  ASSERT_TRUE(import(claude(), out(), std::nullopt).ok());
  EXPECT_EQ(names(out() + "/p"),
            (std::vector<std::string>{".cards-v1", ".import-state.json", "abc.card.md", "abc.md",
                                      "abcd.card.md", "abcd.md"}));
}

TEST_F(ImportTest, RetentionAndProjectFilter) {
  write(transcript("a", "old"), {line("user", "an old question")});
  write(transcript("b", "new"), {line("user", "a new question")});
  ASSERT_TRUE(import(claude(), out(), std::nullopt).ok());
  struct utimbuf old_time{0, std::time(nullptr) - 31 * 86400};
  ::utime(transcript("a", "old").c_str(), &old_time);
  auto r = import(claude(), out(), std::string("a"));
  EXPECT_EQ(r->expired, 1u);
  EXPECT_FALSE(fs::exists(out() + "/a/old.md"));
  EXPECT_EQ(import(claude(), out(), std::string("a"))->expired, 0u);  // counted once

  ::setenv("KORVANE_RETAIN_DAYS", "18446744073709551615", 1);  // saturates: keeps everything
  write(transcript("a", "old"), {line("user", "an old question")});
  ::utime(transcript("a", "old").c_str(), &old_time);
  EXPECT_EQ(import(claude(), out(), std::string("a"))->imported, 1u);
  ::unsetenv("KORVANE_RETAIN_DAYS");

  r = import(claude(), out(), std::string("missing"));
  EXPECT_EQ(r->seen, 0u);
  EXPECT_FALSE(fs::exists(out() + "/missing"));
  TempDir none;
  EXPECT_EQ(import(none.path(), out(), std::nullopt)->seen, 0u);
}

}  // namespace
}  // namespace korvane::sessions
