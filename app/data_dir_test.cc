/*
 * Runs resolve_data_dir over a table of flags and in-memory environments, each case named by
 * SCOPED_TRACE, and checks absolute_path against the real working directory.
 */
#include "app/data_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace korvane::app {
namespace {

EnvLookup fake_env(std::map<std::string, std::string> vars) {
  // The map is moved into the lambda, so the lookup does not depend on the Case it came from. An
  // absent key yields nullopt, but a key mapped to "" yields an empty string, which is how the
  // cases reach non_empty's empty-counts-as-unset rule.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(DataDirTest, Resolution) {
  struct Case {
    std::string name;
    std::optional<std::string> flag;
    std::map<std::string, std::string> env;
    std::string want;
  };
  // Only a "~/" or "~\" prefix expands. A lone "~" and "~bob/idx" stay as given, and "~/idx" also
  // stays as given when neither HOME nor USERPROFILE is set. A tilde in KORVANE_DATA_DIR is
  // expanded, but one in HOME is not.
  const Case cases[] = {
      {"flag wins", "/f", {{"KORVANE_DATA_DIR", "/k"}, {"HOME", "/h"}}, "/f"},
      {"variable next", std::nullopt, {{"KORVANE_DATA_DIR", "/k"}, {"HOME", "/h"}}, "/k"},
      {"empty variable counts as unset",
       std::nullopt,
       {{"KORVANE_DATA_DIR", ""}, {"HOME", "/h"}},
       "/h/.korvane"},
      {"home", std::nullopt, {{"HOME", "/h"}}, "/h/.korvane"},
      {"empty home, user profile",
       std::nullopt,
       {{"HOME", ""}, {"USERPROFILE", "/u"}},
       "/u/.korvane"},
      {"nothing set", std::nullopt, {}, "./.korvane"},
      {"flag ~/", "~/idx", {{"HOME", "/h"}}, "/h/idx"},
      {"flag ~\\", "~\\idx", {{"HOME", "/h"}}, "/h/idx"},
      {"lone tilde stays", "~", {{"HOME", "/h"}}, "~"},
      {"~user stays", "~bob/idx", {{"HOME", "/h"}}, "~bob/idx"},
      {"~/ with user profile", "~/idx", {{"HOME", ""}, {"USERPROFILE", "/u"}}, "/u/idx"},
      {"~/ without a home", "~/idx", {}, "~/idx"},
      {"variable with a literal tilde",
       std::nullopt,
       {{"KORVANE_DATA_DIR", "~/idx"}, {"HOME", "/h"}},
       "/h/idx"},
      {"home is not expanded", std::nullopt, {{"HOME", "~/h"}}, "~/h/.korvane"},
      {"home with a trailing slash", "~/idx", {{"HOME", "/h/"}}, "/h/idx"},
      {"non-UTF-8 path without tilde is kept byte for byte", "/d\xff", {}, "/d\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_data_dir(c.flag, fake_env(c.env)), c.want);
  }
}

TEST(DataDirTest, AbsolutePath) {
  std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(absolute_path("/a/b"), "/a/b");
  // The leading "./" is dropped before joining, so the result has no "/./" in the middle.
  EXPECT_EQ(absolute_path("./.korvane"), cwd + "/.korvane");
  EXPECT_EQ(absolute_path("idx"), cwd + "/idx");
  // absolute_path does no tilde expansion: "~" is just a relative name under the working
  // directory.
  EXPECT_EQ(absolute_path("~"), cwd + "/~");
}

}  // namespace
}  // namespace korvane::app
