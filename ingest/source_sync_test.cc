#include "ingest/source_sync.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>

#include "ingest/checkout_discovery.h"
#include "ingest/first_index.h"
#include "ingest/listing_stand_in.h"
#include "ingest/org_sync.h"
#include "ingest/repo_state.h"
#include "ingest/sync_all.h"
#include "ingest/sync_git.h"
#include "ingest/test_support.h"

namespace korvane::ingest {
namespace {

namespace fs = std::filesystem;
using testing::git;
using testing::ListingStandIn;
using testing::TempDir;
using testing::write_file;

// Bare repositories under <tmp>/remote/<name>.git, each pushed from a work tree under
// <tmp>/work/<name>, listed by a stand-in GitHub service.
class RemoteFixture : public ::testing::Test {
 protected:
  // Each test gets a fresh data directory inside its own temporary directory, with the content
  // store opened at <data>/cas; a failed open stops the test before it runs.
  void SetUp() override {
    data_ = tmp_ / "data";
    auto open = cas::Cas::open(data_ + "/cas");
    ASSERT_TRUE(open.ok());
    cas_ = std::make_unique<cas::Cas>(std::move(open).value());
  }

  std::string bare(const std::string& name) { return tmp_ / ("remote/" + name + ".git"); }
  std::string url(const std::string& name) { return "file://" + bare(name); }

  // Leaves a work tree with one commit on main and a bare repository holding that commit, so later
  // pushes to the same bare path succeed without a first-push setup.
  void make_remote(const std::string& name, const std::string& content) {
    std::string work = tmp_.sub("work/" + name);
    git(work, {"init", "-q", "-b", "main"});
    write_file(work + "/main.rs", content);
    git(work, {"add", "-A"});
    git(work, {"commit", "-q", "-m", "first"});
    fs::create_directories(fs::path(bare(name)).parent_path());
    git(tmp_.path(), {"init", "-q", "--bare", "-b", "main", bare(name)});
    git(work, {"push", "-q", bare(name), "main"});
  }
  // The file's content is derived from its name, e.g. "two.rs" becomes "fn t() {}"; the work tree
  // must already exist from make_remote.
  void push_change(const std::string& name, const std::string& file) {
    std::string work = tmp_ / ("work/" + name);
    write_file(work + "/" + file, "fn " + file.substr(0, 1) + "() {}\n");
    git(work, {"add", "-A"});
    git(work, {"commit", "-q", "-m", "change"});
    git(work, {"push", "-q", bare(name), "main"});
  }

  struct Listed {
    std::string name;
    std::string clone_url;
    bool fork = false;
    bool archived = false;
  };
  // Only targets beginning with /orgs/acme/repos get a listing; anything else gets 404. Entries
  // appear in the order given, and a comma is written before every entry after the first, since by
  // then the body holds more than the opening bracket.
  std::unique_ptr<ListingStandIn> serve(std::vector<Listed> repos) {
    return std::make_unique<ListingStandIn>(
        [repos](const ListingStandIn::Request& r) -> ListingStandIn::Reply {
          if (r.target.find("/orgs/acme/repos") != 0) return {404, "{}"};
          std::string body = "[";
          for (const Listed& l : repos) {
            body += (body.size() > 1 ? "," : "") + std::string("{\"name\":") + json_quote(l.name) +
                    ",\"clone_url\":" + json_quote(l.clone_url) +
                    ",\"fork\":" + (l.fork ? "true" : "false") +
                    ",\"archived\":" + (l.archived ? "true" : "false") + "}";
          }
          return {200, body + "]"};
        });
  }

  // A GitHub owner source labelled "github:acme" whose clones go under <tmp>/clones instead of the
  // data directory.
  Source owner() {
    Source s;
    s.kind = SourceKind::kGithubOwner;
    s.spec = "acme";
    s.dest = tmp_ / "clones";
    return s;
  }
  SyncOptions options(const ListingStandIn& server) {
    SyncOptions o;
    o.github_api = server.base_url();
    return o;
  }
  // Mirrors the layout remote_destination builds for an owner source:
  // <dest>/github.com/acme/<name>.
  std::string clone_dir(const std::string& name) {
    return tmp_ / ("clones/github.com/acme/" + name);
  }

  TempDir tmp_;
  std::string data_;
  std::unique_ptr<cas::Cas> cas_;
};

// Registered repository names of a sync's reports, in the order the sync processed them.
std::vector<std::string> names_of(const SyncReport& r) {
  std::vector<std::string> out;
  for (const IndexReport& x : r.reports) out.push_back(x.repo);
  return out;
}

// Five listed: f is a fork and z is archived, so both are filtered, and with a limit of 2 the
// third survivor c is dropped too: considered 5, skipped 3.
TEST_F(RemoteFixture, CloneFilterPullAndDivergedClone) {
  for (const char* n : {"a", "b", "c"}) make_remote(n, "fn main() {}\n");
  auto server = serve({{"a", url("a")},
                       {"f", url("a"), true, false},
                       {"b", url("b")},
                       {"z", url("a"), false, true},
                       {"c", url("c")}});
  // Variables a git hook would pass on must not steer the clones into another repository.
  std::string other = tmp_.sub("other");
  // A separate repository whose git variables are exported for the sync, to check that the clones
  // ignore them and leave it untouched.
  git(other, {"init", "-q"});
  ::setenv("GIT_DIR", (other + "/.git").c_str(), 1);
  ::setenv("GIT_INDEX_FILE", (other + "/.git/index").c_str(), 1);

  SyncOptions o = options(*server);
  o.limit = 2;
  auto first = sync_source_with(owner(), data_, *cas_, o, clone_or_pull_auth);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_EQ(first->label, "github:acme");
  EXPECT_EQ(first->considered, 5u);
  EXPECT_EQ(first->skipped, 3u);
  // The streamed message is only evaluated when the expectation fails, that is when failures has
  // an element.
  EXPECT_TRUE(first->failures.empty()) << first->failures[0].second;
  EXPECT_EQ(names_of(*first), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(fs::exists(clone_dir("a") + "/main.rs"));
  EXPECT_FALSE(fs::exists(clone_dir("c")));
  ::unsetenv("GIT_DIR");
  ::unsetenv("GIT_INDEX_FILE");
  EXPECT_EQ(git(other, {"status", "--porcelain"}), "");

  // The second sync pulls the clones (a has a new commit) and clones the rest.
  push_change("a", "two.rs");
  // Without the limit only the fork and the archived entry are skipped (2), and c is cloned for
  // the first time. a reports one added file (two.rs) and b none.
  o.limit.reset();
  auto second = sync_source_with(owner(), data_, *cas_, o, clone_or_pull_auth);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->skipped, 2u);
  ASSERT_EQ(names_of(*second), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(second->reports[0].added, 1u);
  EXPECT_EQ(second->reports[1].added, 0u);

  // b's clone diverges from its remote: its pull fails, c still syncs.
  git(clone_dir("b"), {"commit", "-q", "--allow-empty", "-m", "local"});
  push_change("b", "remote.rs");
  auto third = sync_source_with(owner(), data_, *cas_, o, clone_or_pull_auth);
  ASSERT_TRUE(third.ok());
  ASSERT_EQ(third->failures.size(), 1u);
  EXPECT_EQ(third->failures[0].first, "b");
  // rfind with position 0 only matches at the start, so this is a prefix test on the failure
  // message.
  EXPECT_EQ(third->failures[0].second.rfind("clone: git exited with exit status: ", 0), 0u)
      << third->failures[0].second;
  EXPECT_EQ(names_of(*third), (std::vector<std::string>{"a", "c"}));
}

// Listing entries that would turn into a git option or a path outside the clone directory.
// Failures keep listing order, so their indexes follow the order given to serve.
TEST_F(RemoteFixture, HostileNamesAndUrls) {
  make_remote("ok", "fn ok() {}\n");
  std::string marker = tmp_ / "marker";
  auto server = serve({{"evil", "--upload-pack=touch " + marker},
                       {"..", url("ok")},
                       {"a/b", url("ok")},
                       {".github", url("ok")}});
  auto r = sync_source_with(owner(), data_, *cas_, options(*server), clone_or_pull_auth);
  ASSERT_TRUE(r.ok());
  // The marker would only exist if git had run the URL as an --upload-pack option.
  EXPECT_FALSE(fs::exists(marker));
  ASSERT_EQ(r->failures.size(), 3u);
  EXPECT_EQ(r->failures[0].first, "evil");
  EXPECT_EQ(r->failures[0].second,
            "clone: refusing clone URL '--upload-pack=touch " + marker + "': it begins with '-'");
  EXPECT_EQ(r->failures[1].second, "clone: repository name '..' cannot be used as a folder name");
  EXPECT_EQ(r->failures[2].second, "clone: repository name 'a/b' cannot be used as a folder name");
  // A leading dot is dropped from the registered name; the folder keeps it.
  EXPECT_EQ(names_of(*r), (std::vector<std::string>{"github"}));
  EXPECT_TRUE(fs::exists(clone_dir(".github") + "/main.rs"));
  // A name such as ".." would have placed the clone one level up, directly under github.com.
  EXPECT_FALSE(fs::exists(tmp_ / "clones/github.com/main.rs"));
}

// Replaces git on PATH by a script that writes its arguments and whole environment to a log, then
// checks how the token was handed over.
TEST_F(RemoteFixture, TokenReachesGitOnlyThroughItsEnvironment) {
  std::string bin = tmp_.sub("bin");
  std::string log = tmp_ / "git.log";
  write_file(bin + "/git", "#!/bin/sh\n{ echo \"ARGV $*\"; env; } > '" + log + "'\n");
  fs::permissions(bin + "/git", fs::perms::owner_all);
  std::string old_path = ::getenv("PATH");
  ::setenv("PATH", (bin + ":" + old_path).c_str(), 1);
  ::setenv("GIT_CONFIG_PARAMETERS", "'http.extraheader'='x'", 1);
  Status s = clone_or_pull_auth("https://X@Sub.GitHub.com/acme/a.git", tmp_ / "dest/a", true,
                                std::string("Basic c2VjcmV0"));
  ::setenv("PATH", old_path.c_str(), 1);
  ::unsetenv("GIT_CONFIG_PARAMETERS");
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  std::string recorded = testing::read_whole(log);
  // Shallow means --depth 1, and "--" keeps the URL from ever being read as an option.
  EXPECT_NE(recorded.find("ARGV clone --quiet --depth 1 -- https://X@Sub.GitHub.com/acme/a.git " +
                          (tmp_ / "dest/a") + "\n"),
            std::string::npos)
      << recorded;
  EXPECT_NE(recorded.find("\nGIT_CONFIG_COUNT=1\n"), std::string::npos);
  EXPECT_NE(recorded.find("\nGIT_CONFIG_KEY_0=http.https://sub.github.com/.extraheader\n"),
            std::string::npos);
  EXPECT_NE(recorded.find("\nGIT_TERMINAL_PROMPT=0\n"), std::string::npos);
  EXPECT_EQ(recorded.find("GIT_CONFIG_PARAMETERS"), std::string::npos);
  // The token appears exactly once: in GIT_CONFIG_VALUE_0.
  size_t at = recorded.find("c2VjcmV0");
  ASSERT_NE(at, std::string::npos);
  // rfind finds the newline that starts the token's line; it equals the position of the
  // GIT_CONFIG_VALUE_0 line, so the token sits on that line.
  EXPECT_EQ(recorded.rfind('\n', at), recorded.find("\nGIT_CONFIG_VALUE_0=AUTHORIZATION: Basic "));
  EXPECT_EQ(recorded.find("c2VjcmV0", at + 1), std::string::npos);
}

// With both tokens set, only https URLs on matching hosts, with no port, get a header; the
// scp-style address and look-alike hosts such as notgithub.com get none.
TEST(SourceSyncRulesTest, AuthHeadersAndDestinations) {
  SyncOptions o;
  o.github_token = "t";
  o.azdo_token = "p";
  const std::string gh = "Basic " + base64_encode("x-access-token:t");
  struct HeaderCase {
    std::string_view url;
    std::optional<std::string> want;
  };
  const HeaderCase headers[] = {
      {"https://github.com/a/b.git", gh},
      {"https://USER@API.GITHUB.COM/a/b", gh},
      {"https://github.com:443/a/b", std::nullopt},
      {"git@github.com:a/b.git", std::nullopt},
      {"https://notgithub.com/a", std::nullopt},
      {"https://dev.azure.com/o/p/_git/r", azdo_basic("p")},
      {"https://org.visualstudio.com/p/_git/r", azdo_basic("p")},
      {"https://example.com/x", std::nullopt},
  };
  for (const HeaderCase& c : headers) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(clone_auth_header(c.url, o), c.want);
  }
  EXPECT_EQ(clone_auth_header("https://github.com/a", SyncOptions{}), std::nullopt);

  struct DestCase {
    SourceKind kind;
    std::string spec;
    std::string name;
    std::string want;  // empty: refused
  };
  // An Azure DevOps project spec without a project part ("org") gets "project" as its folder.
  // Names or spec parts such as "..", or containing a backslash, are refused.
  const DestCase dests[] = {
      {SourceKind::kGithubOwner, "acme", "r", "/d/remotes/github.com/acme/r"},
      {SourceKind::kGithubRepo, "acme/r", "r", "/d/remotes/github.com/acme/r"},
      {SourceKind::kAzdoProject, "org/proj", "r", "/d/remotes/dev.azure.com/org/proj/r"},
      {SourceKind::kAzdoRepo, "org/proj/r", "r", "/d/remotes/dev.azure.com/org/proj/r"},
      {SourceKind::kAzdoProject, "org", "r", "/d/remotes/dev.azure.com/org/project/r"},
      {SourceKind::kGitUrl, "git@h:x.git", "x", "/d/remotes/git/x"},
      {SourceKind::kGitUrl, "git@h:x", "..", ""},
      {SourceKind::kGithubOwner, "..", "r", ""},
      {SourceKind::kAzdoProject, "org/..", "r", ""},
      {SourceKind::kGithubOwner, "acme", "a\\b", ""},
  };
  for (const DestCase& c : dests) {
    SCOPED_TRACE(c.spec + " " + c.name);
    Source s;
    s.kind = c.kind;
    s.spec = c.spec;
    auto d = remote_destination(s, "/d", c.name);
    if (c.want.empty()) {
      EXPECT_FALSE(d.ok());
    } else {
      ASSERT_TRUE(d.ok()) << d.error().to_string();
      EXPECT_EQ(*d, c.want);
    }
  }
  // A source's own dest replaces <data_dir>/remotes as the base, and the host folder still follows
  // it.
  Source with_dest;
  with_dest.kind = SourceKind::kGitUrl;
  with_dest.dest = "/clones";
  EXPECT_EQ(*remote_destination(with_dest, "/d", "x"), "/clones/git/x");
}

class LocalFixture : public RemoteFixture {
 protected:
  // The spec is the canonical path, so symlinked or relative paths in a test resolve to the folder
  // a sync would record.
  Source folder(const std::string& path, std::vector<std::string> exclude = {}) {
    Source s;
    s.kind = SourceKind::kLocalDir;
    s.spec = fs::canonical(path).string();
    s.exclude = std::move(exclude);
    return s;
  }
  Result<SyncReport> sync(const Source& s) {
    return sync_source_with(s, data_, *cas_, SyncOptions{}, clone_or_pull_auth);
  }
  // A checkout with a main branch and one committed file, lib.rs.
  void checkout(const std::string& dir) {
    fs::create_directories(dir);
    git(dir, {"init", "-q", "-b", "main"});
    write_file(dir + "/lib.rs", "fn lib() {}\n");
    git(dir, {"add", "-A"});
    git(dir, {"commit", "-q", "-m", "first"});
  }
};

// Two checkouts plus the loose notes.md make three considered; the loose-files repository is named
// after the root folder and comes after the checkouts.
TEST_F(LocalFixture, CheckoutsAndLooseFiles) {
  std::string root = tmp_.sub("code");
  checkout(root + "/one");
  checkout(root + "/two");
  write_file(root + "/notes.md", "# notes\n");
  auto r = sync(folder(root));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->considered, 3u);
  EXPECT_EQ(names_of(*r), (std::vector<std::string>{"one", "two", "code"}));
  EXPECT_TRUE(r->failures.empty());

  // Only checkouts, nothing loose: one report per checkout.
  fs::remove(root + "/notes.md");
  auto again = sync(folder(root));
  ASSERT_TRUE(again.ok());
  // Once notes.md is gone there is no loose-files entry, so only the two checkouts are considered.
  EXPECT_EQ(again->considered, 2u);
  EXPECT_EQ(names_of(*again), (std::vector<std::string>{"one", "two"}));

  // A folder of loose files only is one plain repository, re-indexed under the same name.
  std::string loose = tmp_.sub("loose");
  // A folder with no checkouts is still considered once, as a plain repository, even while it is
  // empty.
  auto empty = sync(folder(loose));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->considered, 1u);
  write_file(loose + "/a.py", "def a(): pass\n");
  auto filled = sync(folder(loose));
  ASSERT_TRUE(filled.ok());
  EXPECT_EQ(names_of(*filled), (std::vector<std::string>{"loose"}));
  // The second sync of the same folder re-indexes the repository registered the first time and
  // reports the new file.
  EXPECT_EQ(filled->reports[0].added, 1u);

  // Changed excludes and PDF flag are written into the state before the re-index.
  Source changed = folder(loose, {"sub"});
  changed.pdf_text = true;
  ASSERT_TRUE(sync(changed).ok());
  // The exclude list is stored as the state's skip list.
  auto state = load_state(data_, "loose");
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->skip, (std::vector<std::string>{"sub"}));
  EXPECT_TRUE(state->pdf_text);

  // A deleted folder fails the source as a whole.
  Source gone = folder(loose);
  fs::remove_all(loose);
  auto missing = sync(gone);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), gone.spec + ": folder no longer exists");
}

// b/x cannot take "x", which a/x registered, so it gets "b-x"; a/x keeps "x" on a later sync, and
// a new c/x would get "c-x".
TEST_F(LocalFixture, SameFolderNamesGetTheParentsName) {
  std::string ax = tmp_.sub("a/x"), bx = tmp_.sub("b/x");
  write_file(ax + "/f.py", "x = 1\n");
  write_file(bx + "/f.py", "x = 2\n");
  EXPECT_EQ(names_of(*sync(folder(ax))), (std::vector<std::string>{"x"}));
  EXPECT_EQ(names_of(*sync(folder(bx))), (std::vector<std::string>{"b-x"}));
  EXPECT_EQ(names_of(*sync(folder(ax))), (std::vector<std::string>{"x"}));
  EXPECT_EQ(repo_name_for(data_, tmp_ / "c/x"), "c-x");
  EXPECT_EQ(repo_name_for(data_, "/s/.hidden"), "hidden");
  // Both the space and the "!" become "-", giving "a-b-".
  EXPECT_EQ(repo_name_for(data_, "/s/a b!"), "a-b-");
  EXPECT_EQ(repo_name_for(data_, "/"), "repo");
}

// Checkouts whose paths differ only in letter case are two repositories, each indexed.
TEST_F(LocalFixture, PathsDifferingInCaseAreTwoRepositories) {
  std::string root = tmp_.sub("loc");
  checkout(root + "/Q/x");
  checkout(root + "/q/x");
  write_file(root + "/q/x/only.rs", "fn only() {}\n");
  git(root + "/q/x", {"add", "-A"});
  git(root + "/q/x", {"commit", "-q", "-m", "second"});
  // Discovery sorts by bytes, so Q/x comes first and takes "x", leaving q/x the parent-joined name
  // "q-x".
  auto r = sync(folder(root));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(r->failures.empty());
  EXPECT_EQ(names_of(*r), (std::vector<std::string>{"x", "q-x"}));
  auto upper = load_state(data_, "x");
  auto lower = load_state(data_, "q-x");
  ASSERT_TRUE(upper.ok() && lower.ok());
  EXPECT_EQ(upper->path, fs::canonical(root + "/Q/x").string());
  EXPECT_EQ(lower->path, fs::canonical(root + "/q/x").string());
  // Again: each re-indexed under its own name.
  auto again = sync(folder(root));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(names_of(*again), (std::vector<std::string>{"x", "q-x"}));
}

// The layout includes a checkout nested inside another, one under node_modules, a symlink to a
// checkout elsewhere and a folder without .git; none of these appears in any result.
TEST(CheckoutDiscoveryTest, Walk) {
  TempDir tmp;
  std::string root = tmp.sub("root");
  for (const char* d :
       {"b/.git", "A/.git", "a/deep/r/.git", "a/deep/r/nested/.git", "node_modules/pkg/.git",
        "third/old/x/.git", "third/keep/.git", "plain/sub"})
    fs::create_directories(root + "/" + d);
  std::string elsewhere = tmp.sub("elsewhere/.git");
  fs::create_directory_symlink(fs::path(elsewhere).parent_path(), root + "/link");
  struct Case {
    std::string_view name;
    std::vector<std::string> exclude;
    std::vector<std::string> want;
  };
  // The excludes are matched against paths relative to the root: case and surrounding slashes do
  // not matter and a backslash works as a separator, but a bare last part such as "old" and a
  // leading backslash exclude nothing.
  const Case cases[] = {
      {"everything", {}, {"A", "a/deep/r", "b", "third/keep", "third/old/x"}},
      {"slashes and case", {"/Third/Old/"}, {"A", "a/deep/r", "b", "third/keep"}},
      {"backslash", {"third\\old"}, {"A", "a/deep/r", "b", "third/keep"}},
      {"whole folder", {"third"}, {"A", "a/deep/r", "b"}},
      {"last part only", {"old"}, {"A", "a/deep/r", "b", "third/keep", "third/old/x"}},
      {"edge backslash", {"\\third"}, {"A", "a/deep/r", "b", "third/keep", "third/old/x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> want;
    for (const std::string& w : c.want) want.push_back(root + "/" + w);
    EXPECT_EQ(discover_repos_excluding(root, c.exclude), want);
  }
  // A root that is itself a checkout is returned alone, and a missing root gives an empty list.
  EXPECT_EQ(discover_repos_excluding(root + "/b", {}), std::vector<std::string>{root + "/b"});
  EXPECT_TRUE(discover_repos_excluding(tmp / "missing", {}).empty());
}

// A failed listing becomes one failure under the source's label instead of an error, and the
// repository indexed by hand appears in a separate report under kOutsideLabel.
TEST_F(RemoteFixture, SyncAllCoversOutsideAndFailedSources) {
  // A repository indexed by hand and a GitHub source whose listing fails.
  std::string manual = tmp_.sub("manual");
  write_file(manual + "/m.py", "m = 1\n");
  ASSERT_TRUE(index_repo_or_folder(manual, "manual", data_, *cas_).ok());
  ListingStandIn broken([](const ListingStandIn::Request&) -> ListingStandIn::Reply {
    return {500, "{}"};
  });
  Source gh = owner();
  ASSERT_TRUE(add_source(data_, gh).ok());
  SyncOptions o = options(broken);
  auto reports = sync_all(data_, *cas_, o);
  ASSERT_TRUE(reports.ok()) << reports.error().to_string();
  ASSERT_EQ(reports->size(), 2u);
  EXPECT_EQ((*reports)[0].label, "github:acme");
  ASSERT_EQ((*reports)[0].failures.size(), 1u);
  EXPECT_EQ((*reports)[0].failures[0].first, "github:acme");
  EXPECT_NE((*reports)[0].failures[0].second.find("HTTP status 500"), std::string::npos);
  EXPECT_EQ((*reports)[1].label, kOutsideLabel);
  EXPECT_EQ((*reports)[1].considered, 1u);
  EXPECT_EQ(names_of((*reports)[1]), (std::vector<std::string>{"manual"}));

  TempDir empty;
  // A data directory with neither sources nor registered repositories produces no reports at all,
  // not even the outside one.
  auto none = sync_all(empty.path(), *cas_, o);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// Only files ending exactly in ".json" and not starting with a dot count; the result is in byte
// order, so "B" precedes "b".
TEST(RegisteredRepoNamesTest, StemsOfStateFiles) {
  TempDir tmp;
  for (const char* f :
       {"b.json", "B.json", "a.lock", ".hidden.json", ".x.json.tmp", "A.JSON", "c.json.tmp"})
    write_file(tmp / ("repos/" + std::string(f)), "{}");
  auto names = registered_repo_names(tmp.path());
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, (std::vector<std::string>{"B", "b"}));
  EXPECT_TRUE(registered_repo_names(tmp / "missing")->empty());
}

// The fork entry f is also archived. A limit of 0 still fetches the first listing page once and
// creates the destination, but clones nothing: listed 3, skipped 3.
TEST_F(RemoteFixture, OrgMirror) {
  make_remote("a", "fn a() {}\n");
  make_remote("b", "fn b() {}\n");
  auto server = serve({{"a", url("a")}, {"b", url("b")}, {"f", url("a"), true, true}});
  OrgSyncOptions o;
  o.org = "acme";
  o.api = server->base_url();
  o.dest = tmp_ / "mirror";
  o.limit = 0;
  auto none = sync_org(o, data_, *cas_);
  ASSERT_TRUE(none.ok()) << none.error().to_string();
  EXPECT_EQ(none->listed, 3u);
  EXPECT_EQ(none->skipped, 3u);
  EXPECT_EQ(none->cloned, 0u);
  EXPECT_TRUE(fs::is_directory(o.dest));
  EXPECT_EQ(server->targets(), std::vector<std::string>{"/orgs/acme/repos?per_page=100&page=1"});

  o.limit.reset();
  auto first = sync_org(o, data_, *cas_);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->cloned, 2u);
  EXPECT_EQ(first->skipped, 1u);
  EXPECT_TRUE(fs::exists(o.dest + "/b/main.rs"));
  // The second run pulls clones that are already current, so the first report adds nothing.
  auto second = sync_org(o, data_, *cas_);  // pulls and re-indexes
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->failures.empty());
  ASSERT_EQ(second->reports.size(), 2u);
  EXPECT_EQ(second->reports[0].added, 0u);

  // A user account is no organisation: no fall-back.
  o.org = "bob";
  // bob's organisation listing returns 404, and the sync fails with that request's error instead
  // of trying another listing.
  auto user = sync_org(o, data_, *cas_);
  ASSERT_FALSE(user.ok());
  EXPECT_EQ(user.error().to_string(), "GET " + server->base_url() +
                                          "/orgs/bob/repos?per_page=100&page=1 failed: HTTP "
                                          "status 404 Not Found");
  o.org = "..";
  EXPECT_FALSE(sync_org(o, data_, *cas_).ok());
}

}  // namespace
}  // namespace korvane::ingest
