// Test fixture of the hook tests: a git repository "proj" of a few source files, registered and
// indexed in a temporary data folder once per test suite.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/test_process.h"

namespace korvane::hooks::testing {

inline const std::map<std::string, std::string>& proj_files() {
  static const std::map<std::string, std::string> files = {
      {"src/lib.rs",
       "pub struct Engine {\n"
       "    name: String,\n"
       "}\n"
       "\n"
       "pub fn search(query: &str) -> usize {\n"
       "    parse(query).len()\n"
       "}\n"
       "\n"
       "fn parse(text: &str) -> Vec<String> {\n"
       "    // Parse error handling: say \"hi\" to lib.rs\n"
       "    text.split(' ').map(|s| s.to_string()).collect()\n"
       "}\n"},
      {"src/main.rs",
       "fn main() {\n"
       "    let n = lib::search(\"parse me\");\n"
       "    println!(\"{} Parse\", n);\n"
       "}\n"},
      {"src/util.py",
       "def load(path):\n"
       "    return open(path).read()\n"
       "\n"
       "class Loader:\n"
       "    pass\n"},
      {"notes.txt", "lib.rs is the library\nlibXrs is a typo\nparse error here\n"},
      {"docs/guide.md", "# Guide\n\nHow to parse things.\n"},
      {"docs/plan.docx", std::string("PK\x03\x04") + std::string(1, '\0') + "binary"},
  };
  return files;
}

class IndexedRepo : public ::testing::Test {
 protected:
  // Runs once for the whole suite. It makes the git repository and then indexes it into `data_`,
  // and both steps must succeed before any test reads `root_` or `data_`.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>("korvane-hooks");
    root_ = dir_->file("proj");
    data_ = dir_->file("data");
    ASSERT_TRUE(app::testing::make_git_repo(root_, proj_files()));
    app::testing::ProcessResult r =
        app::testing::run_in_process({"index", root_, "--data-dir", data_});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static void TearDownTestSuite() { dir_.reset(); }

  static std::unique_ptr<TempDir> dir_;
  static std::string root_;
  static std::string data_;
};

// The inline definitions let every test file that includes this header share one copy of each
// static.
inline std::unique_ptr<TempDir> IndexedRepo::dir_;
inline std::string IndexedRepo::root_;
inline std::string IndexedRepo::data_;

}  // namespace korvane::hooks::testing
