/*
 * Table tests pin the values and the full error text of parse_repo_path and parse_line_range. A
 * fixture with its own temporary data folder checks that resolve_repo_path gives a registered
 * repository's folder. The same fixture checks that it refuses names that are unregistered or
 * shaped like paths, with a fixed message and a kept cause.
 */
#include "app/repo_paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "ingest/repo_state.h"

namespace korvane::app {
namespace {

TEST(ParseRepoPathTest, Table) {
  struct Case {
    std::string_view text;
    std::optional<std::pair<std::string, std::string>> want;  // nothing: the error
  };
  const Case cases[] = {
      {"app:src/main.rs", {{"app", "src/main.rs"}}},
      {"app:c:/odd:name.rs", {{"app", "c:/odd:name.rs"}}},  // the path keeps further ':'
      {"a:b", {{"a", "b"}}},
      {"no-colon", std::nullopt},
      {":src/main.rs", std::nullopt},
      {"app:", std::nullopt},
      {":", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    Result<RepoPathArg> got = parse_repo_path(c.text);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().to_string();
      EXPECT_EQ(got->repo, c.want->first);
      EXPECT_EQ(got->path, c.want->second);
    } else {
      ASSERT_FALSE(got.ok());
      // The message repeats the whole input inside quotes, even when it is empty.
      EXPECT_EQ(got.error().to_string(), "expected REPO:PATH, got '" + std::string(c.text) + "'");
    }
  }
}

TEST(ParseLineRangeTest, Table) {
  struct Case {
    std::string_view text;
    uint32_t start = 0, end = 0;
    std::string error;  // the whole chain; empty when the range parses
  };
  // END is START + 59 unless START exceeds 4294967236: 4294967236 + 59 is exactly 4294967295,
  // 4294967235 gives 4294967294, and 4294967290 saturates. "0" takes END 59 before START becomes
  // 1, and "10:5" raises END to 10. "+" alone keeps its sign and fails as a digit, "++1" loses one
  // '+' and fails on the other, and "1:2:3" fails in END because only the first ':' splits.
  const Case cases[] = {
      {"10", 10, 69, ""},
      {"10:40", 10, 40, ""},
      {"10:5", 10, 10, ""},
      {"0", 1, 59, ""},  // END from START as written, then START raised
      {"0:0", 1, 1, ""},
      {" +7 : +9 ", 7, 9, ""},
      {"4294967295", 4294967295u, 4294967295u, ""},  // END saturates
      {"4294967290", 4294967290u, 4294967295u, ""},
      {"4294967236", 4294967236u, 4294967295u, ""},
      {"4294967235", 4294967235u, 4294967294u, ""},
      {"x", 0, 0, "START must be a positive integer: invalid digit found in string"},
      {"", 0, 0, "START must be a positive integer: cannot parse integer from empty string"},
      {"-1", 0, 0, "START must be a positive integer: invalid digit found in string"},
      {"+", 0, 0, "START must be a positive integer: invalid digit found in string"},
      {"++1", 0, 0, "START must be a positive integer: invalid digit found in string"},
      {"4294967296", 0, 0,
       "START must be a positive integer: number too large to fit in target type"},
      {"1:", 0, 0, "END must be a positive integer: cannot parse integer from empty string"},
      {"1:2:3", 0, 0, "END must be a positive integer: invalid digit found in string"},
      {"1:99999999999", 0, 0,
       "END must be a positive integer: number too large to fit in target type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto got = parse_line_range(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().to_string();
      EXPECT_EQ(got->first, c.start);
      EXPECT_EQ(got->second, c.end);
    } else {
      ASSERT_FALSE(got.ok());
      // to_string gives the context, then ": " and the parser's message, so each row pins both.
      EXPECT_EQ(got.error().to_string(), c.error);
    }
  }
}

class ResolveRepoPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in the writable buffer, giving each run its own data
    // folder.
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "korvane-repo-paths-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    data_ = tmpl;
    ingest::RepoState st;
    st.name = "app";
    st.path = "/src/app";
    st.indexed_at = "2026-01-01T00:00:00Z";
    // save_state records "app", the one registration the lookups below can find.
    ASSERT_TRUE(ingest::save_state(data_, st).ok());
    // A well-formed state file outside repos/, reachable only by a name that walks up.
    ingest::RepoState outside = st;
    outside.name = "outside";
    outside.path = "/etc";
    std::ofstream(data_ + "/outside.json") << *ingest::state_to_json(outside);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing during teardown.
    std::filesystem::remove_all(data_, ec);
  }
  std::string data_;
};

TEST_F(ResolveRepoPathTest, RegisteredNameGivesItsFolder) {
  Result<std::string> root = resolve_repo_path(data_, "app");
  ASSERT_TRUE(root.ok()) << root.error().to_string();
  EXPECT_EQ(*root, "/src/app");
}

// Only names that can be registered are looked up: a name from the command line or a request
// never reaches a state file outside <data>/repos.
TEST_F(ResolveRepoPathTest, RefusesUnregisteredAndPathLikeNames) {
  // Every name is refused. "missing" is not registered, and the rest fail the name check,
  // including "../outside" and "a/../../outside", which as file names would lead to outside.json.
  // The null byte stays because the string is built with an explicit length.
  const std::vector<std::string> names = {"missing", "../outside",           "..",
                                          ".",       "a/../../outside",      "",
                                          ".hidden", std::string("ap\0p", 4)};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    Result<std::string> root = resolve_repo_path(data_, name);
    ASSERT_FALSE(root.ok());
    // message() is only the top context; the non-empty causes show that the underlying failure is
    // kept beneath it.
    EXPECT_EQ(root.error().message(), "repo '" + name + "' is not registered in " + data_);
    EXPECT_FALSE(root.error().causes().empty());
  }
}

}  // namespace
}  // namespace korvane::app
