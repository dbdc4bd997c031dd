#include "ingest/source_spec.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "ingest/test_util.h"

namespace korvane::ingest {
namespace {

using testing::TempDir;

TEST(SourceSpecTest, ParseTable) {
  struct Case {
    std::string_view text;
    SourceKind kind;
    std::string_view spec;  // empty: the error below
    std::string_view error = {};
  };
  constexpr auto kOwner = SourceKind::kGithubOwner;
  constexpr auto kRepo = SourceKind::kGithubRepo;
  constexpr auto kProj = SourceKind::kAzdoProject;
  constexpr auto kARepo = SourceKind::kAzdoRepo;
  constexpr auto kUrl = SourceKind::kGitUrl;
  const Case cases[] = {
      {"  github:/acme/ \n", kOwner, "acme"},
      {"github:acme/tool.git", kRepo, "acme/tool"},
      {"github:a//b", kRepo, "a/b"},
      {"github:a/b.git.git/", kRepo, "a/b"},
      {"github:a/b/c", kOwner, "",
       "expected github:OWNER or github:OWNER/REPO, got 'github:a/b/c'"},
      {" github: ", kOwner, "", "expected github:OWNER or github:OWNER/REPO, got 'github:'"},
      {"azure:org/proj", kProj, "org/proj"},
      {"azdo:org/proj", kProj, "org/proj"},
      {"azdo:org/proj/Repo", kARepo, "org/proj/Repo"},
      {"azdo:org", kProj, "", "expected azdo:ORG/PROJECT or azdo:ORG/PROJECT/REPO, got 'azdo:org'"},
      {"https://me@GitHub.COM/Owner/Repo.git/", kRepo, "Owner/Repo"},
      {"https://github.com/owner/repo/tree/main", kRepo, "owner/repo"},
      {"https://github.com/acme?tab=repositories", kOwner, "acme"},
      {"https://github.com/acme/tool#readme", kRepo, "acme/tool"},
      {"https://github.com/", kOwner, "", "cannot parse GitHub URL 'https://github.com/'"},
      {"https://github.com:443/a/b", kUrl, "https://github.com:443/a/b"},
      {"https://dev.azure.com/org/proj", kProj, "org/proj"},
      {"https://dev.azure.com/org/proj/_git/repo", kARepo, "org/proj/repo"},
      {"https://dev.azure.com/org/proj/_git", kProj, "",
       "cannot parse Azure DevOps URL 'https://dev.azure.com/org/proj/_git'"},
      {"https://Org.visualstudio.com/proj", kProj, "org/proj"},
      {"https://Org.visualstudio.com/proj/_git/repo", kARepo, "org/proj/repo"},
      {"https://gitlab.example/x/y.git", kUrl, "https://gitlab.example/x/y.git"},
      {"http://host/x", kUrl, "http://host/x"},
      {"git@github.com:a/b.git", kUrl, "git@github.com:a/b.git"},
      {"ssh://git@host/x.git", kUrl, "ssh://git@host/x.git"},
      {"https://me:secret@github.com/a/b", kUrl, "",
       "credentials in a source URL are not stored; use a token variable or a git credential "
       "helper"},
      {"ssh://me:secret@host/x", kUrl, "",
       "credentials in a source URL are not stored; use a token variable or a git credential "
       "helper"},
      {"HTTPS://me:secret@github.com/a", kUrl, "",
       "'HTTPS://***@github.com/a' is not a folder (and not a github:/azdo:/URL source); folders "
       "must exist"},
      {"", kUrl, "", "empty source"},
      {" \t", kUrl, "", "empty source"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_source(c.text);
    if (c.spec.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->spec, c.spec);
    EXPECT_TRUE(r->shallow);
    EXPECT_FALSE(r->dest || r->include_forks || r->include_archived || r->pdf_text);
  }
}

TEST(SourceSpecTest, Folders) {
  TempDir tmp;
  std::string real = std::filesystem::canonical(tmp.sub("home/code")).string();
  std::filesystem::create_directory_symlink(real, tmp / "link");
  testing::write_file(tmp / "file", "x");

  auto linked = parse_source(tmp / "link");
  ASSERT_TRUE(linked.ok());
  EXPECT_EQ(linked->kind, SourceKind::kLocalDir);
  EXPECT_EQ(linked->spec, real);

  auto file = parse_source(tmp / "file");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().message(), "'" + (tmp / "file") +
                                        "' is not a folder (and not a github:/azdo:/URL "
                                        "source); folders must exist");

  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  auto dot = parse_source(".");
  ASSERT_TRUE(dot.ok());
  EXPECT_EQ(dot->spec, std::filesystem::canonical(cwd).string());

  // "~/" resolves under HOME, else USERPROFILE.
  std::string old_home = ::getenv("HOME") ? ::getenv("HOME") : "";
  ::unsetenv("HOME");
  ::setenv("USERPROFILE", (tmp / "home").c_str(), 1);
  auto tilde = parse_source("~/code");
  ::unsetenv("USERPROFILE");
  if (!old_home.empty()) ::setenv("HOME", old_home.c_str(), 1);
  ASSERT_TRUE(tilde.ok()) << tilde.error().to_string();
  EXPECT_EQ(tilde->spec, real);
}

TEST(SourceSpecTest, Helpers) {
  EXPECT_EQ(trim_git_suffix("a/b.git/"), "a/b");
  EXPECT_EQ(trim_git_suffix("x.git.git"), "x");
  EXPECT_EQ(trim_git_suffix(".git"), "");
  EXPECT_EQ(strip_verbatim("\\\\?\\C:\\x"), "C:\\x");
  EXPECT_EQ(strip_verbatim("a\xff"), "a\xEF\xBF\xBD");
  EXPECT_EQ(redact_url("https://u:p@h/x@y"), "https://***@h/x@y");
  EXPECT_EQ(redact_url("https://h/x"), "https://h/x");
  EXPECT_EQ(redact_url("git@h:x"), "git@h:x");

  TempDir tmp;
  std::string a = tmp.sub("Repo");
  EXPECT_TRUE(paths_equal(a, tmp.path() + "/./Repo/"));
  EXPECT_FALSE(paths_equal(tmp / "missing/x", tmp / "missing/y"));
  // Letter case tells paths apart, whether they exist or not.
  tmp.sub("repo");
  EXPECT_FALSE(paths_equal(a, tmp / "repo"));
  EXPECT_FALSE(paths_equal(tmp / "missing/X", tmp / "missing/x"));
}

}  // namespace
}  // namespace korvane::ingest
