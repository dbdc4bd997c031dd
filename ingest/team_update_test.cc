/*
 * Drives apply_worktree_patch end to end against real git repositories: a bare origin, a server
 * checkout registered as "core", and a client clone whose working-tree edits become patches. Each
 * test edits the client, builds a patch with make_patch and applies it through the fixture's
 * apply. It then checks the overlay state file, the user's shards, bases and tmp folders, the
 * documents the shards hold, and that the server checkout's status stays empty. The cases cover
 * repeated and damaged overlays, symbolic links, skipped folders, fetching a missing base under a
 * per-repo stamp, clearing, the kept base index, failed updates, rejections, environment
 * isolation, locking and a hanging fetch.
 */
#include "ingest/team_update.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "core/log.h"
#include "gtest/gtest.h"
#include "index/shard_damage_testing.h"
#include "index/shard_set.h"
#include "ingest/lock_file.h"
#include "ingest/lock_testing.h"
#include "ingest/repo_state.h"
#include "ingest/team_state.h"
#include "ingest/test_support.h"

namespace korvane::ingest {
namespace {

using testing::read_whole;
using testing::sh;
using testing::TempDir;
using testing::write_file;

// Drops trailing newlines and spaces, so that `git rev-parse` output compares as a bare commit id.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Uses the error_code overload, so a folder that does not exist yields an empty list instead of
// throwing; this lets tests expect {} for folders an update may never have made. Names are sorted
// so comparisons do not depend on directory order.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// path -> content of every document in the shards of one folder.
std::map<std::string, std::string> shard_contents(const std::string& dir) {
  std::map<std::string, std::string> out;
  auto set = index::ShardSet::open_dir(dir);
  if (!set.ok()) {
    ADD_FAILURE() << set.error().to_string();
    return out;
  }
  for (const index::VisibleDoc& d : set->cache().docs) {
    auto content = set->shard(d.shard).content(d.docid);
    if (content.ok()) out[std::string(d.meta.path)] = *content;
  }
  return out;
}

// Sets a file's modification time `secs` away from now (negative: in the past).
void shift_mtime(const std::string& path, int64_t secs) {
  // Index 0 is the access time and index 1 the modification time: the access time becomes now and
  // the modification time now plus `secs`.
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[1] = times[0];
  times[1].tv_sec += secs;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Whole seconds only. The stat result is not checked; the zero-initialised struct makes a missing
// file read as 0.
int64_t mtime_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return int64_t(st.st_mtim.tv_sec);
}

// The server's checkout of a repository with a bare origin, and a client clone whose working
// tree the patches are made from, as the client's hook makes them.
class TeamUpdateTest : public ::testing::Test {
 protected:
  // The seed commits four files and pushes them to origin's main, and base_ is that commit. Server
  // and client are then cloned from origin, so both start at base_. Only the server is registered,
  // as "core", and the content store lives under the data folder.
  void SetUp() override {
    data_ = dir_.sub("data");
    origin_ = dir_.path() + "/origin.git";
    testing::git(dir_.path(), {"init", "-q", "--bare", origin_});
    const std::string seed = dir_.sub("seed");
    testing::git(seed, {"init", "-q", "."});
    write_file(seed + "/src/main.go", "package main\n\nfunc main() {}\n");
    write_file(seed + "/src/old.go", "package main\n\nfunc old() {}\n");
    write_file(seed + "/src/data.go", "package main\n\nvar data = 1\n");
    write_file(seed + "/keep.go", "package keep\n");
    testing::git(seed, {"add", "-A"});
    testing::git(seed, {"commit", "-q", "-m", "one"});
    testing::git(seed, {"push", "-q", origin_, "HEAD:refs/heads/main"});
    base_ = trim(testing::git(seed, {"rev-parse", "HEAD"}));
    server_ = dir_.path() + "/server";
    client_ = dir_.path() + "/client";
    testing::git(dir_.path(), {"clone", "-q", origin_, server_});
    testing::git(dir_.path(), {"clone", "-q", origin_, client_});
    register_repo("core", server_, false);
    auto cache = cas::Cas::open(data_ + "/cas");
    ASSERT_TRUE(cache.ok());
    cache_.emplace(std::move(*cache));
  }

  // Writes the state that apply_worktree_patch loads by repository name; `plain` true makes the
  // update reject the repository as a plain folder.
  void register_repo(const std::string& name, const std::string& path, bool plain) {
    RepoState st;
    st.name = name;
    st.path = path;
    st.plain = plain;
    st.indexed_at = "2024-01-01T00:00:00Z";
    ASSERT_TRUE(save_state(data_, st).ok());
  }

  // The client's uncommitted work as a patch: a scratch copy of its index, every change added,
  // and the binary diff against `base`.
  std::string make_patch(const std::string& base) {
    // The client's index is copied first so that `git add -A` stages into the scratch copy only.
    // The real client index stays at its commit, which lets later tests reset the client and make
    // new patches. Adding everything brings untracked files into the diff against `base`, as the
    // hook sends them.
    const std::string out = dir_.path() + "/patch.diff";
    sh(client_,
       "cp .git/index ../scratch.index && GIT_INDEX_FILE=../scratch.index git add -A && "
       "GIT_INDEX_FILE=../scratch.index git diff --cached --binary " +
           base + " > " + out);
    return read_whole(out);
  }

  // Expected outcome: main.go modified and new.go added (changed, new.go written with CRLF
  // endings); old.go removed and data.go turned binary (deleted); .env added but never read
  // (deleted); node_modules under a skipped folder (absent altogether); and a path with spaces
  // (changed). That gives 3 changed and 3 deleted.
  void edit_client() {
    write_file(client_ + "/src/main.go", "package main\n\nfunc main() { run() }\n");
    write_file(client_ + "/src/new.go", "package main\r\n\r\nfunc run() {}\r\n");
    std::filesystem::remove(client_ + "/src/old.go");
    // The length is passed explicitly because the bytes contain NULs, and the string would
    // otherwise stop at the first one.
    write_file(client_ + "/src/data.go", std::string("\x7f"
                                                     "ELF\0\0\1\2binary",
                                                     14));
    write_file(client_ + "/.env", "TOKEN=secret\n");
    write_file(client_ + "/node_modules/dep/index.js", "module.exports = 1;\n");
    write_file(client_ + "/dir with blank/a b.go", "package blank\n");
  }

  // An empty `base` stands for base_; the repository is always "core", and the options are passed
  // through by value.
  Result<OverlayReport> apply(std::string_view patch, std::string_view user = "ann",
                              std::string_view base = {}, OverlayOptions options = {}) {
    return apply_worktree_patch(data_, *cache_, "core", user, base.empty() ? base_ : base, patch,
                                options);
  }

  // The per-user folder under data/team that holds an overlay's shards, tmp, bases and lock.
  std::string user_dir(std::string_view user = "ann") const {
    return data_ + "/team/" + std::string(user);
  }

  TempDir dir_;
  std::string data_, origin_, server_, client_, base_;
  std::optional<cas::Cas> cache_;
};

// The three documents are exactly the three changed paths, because every read file yields a
// document here.
TEST_F(TeamUpdateTest, AppliesAWorktreePatch) {
  edit_client();
  const std::string patch = make_patch(base_);
  auto report = apply(patch);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_EQ(report->repo, "core");
  EXPECT_EQ(report->user, "ann");
  EXPECT_EQ(report->base, base_);
  EXPECT_EQ(report->docs, 3u);
  EXPECT_EQ(report->changed, 3u);
  EXPECT_EQ(report->deleted, 3u);
  EXPECT_FALSE(report->unchanged);
  EXPECT_FALSE(report->cleared);

  const std::string state_file = overlay_state_path(data_, "ann", "core");
  auto state = read_overlay_state(state_file);
  ASSERT_TRUE(state.ok()) << state.error().to_string();
  EXPECT_EQ(state->repo, "core");
  EXPECT_EQ(state->user, "ann");
  EXPECT_EQ(state->base, base_);
  EXPECT_EQ(state->changed,
            (std::vector<std::string>{"dir with blank/a b.go", "src/main.go", "src/new.go"}));
  // Deleted, turned binary, and a secret file whose content is never read.
  EXPECT_EQ(state->deleted, (std::vector<std::string>{".env", "src/data.go", "src/old.go"}));
  // A 32-byte BLAKE3 digest in hex is 64 characters.
  EXPECT_EQ(state->patch_hash.size(), 64u);
  ASSERT_TRUE(state->shard);
  // The file on disk matches the state's JSON form byte for byte.
  EXPECT_EQ(read_whole(state_file), *overlay_state_to_json(*state));
  // Exactly one shard, the one the state names; tmp is empty because the scratch index is removed
  // on every path.
  EXPECT_EQ(names_in(user_dir() + "/shards"), std::vector<std::string>{*state->shard});
  EXPECT_EQ(names_in(user_dir() + "/tmp"), std::vector<std::string>{});
  // The index of the base is kept for the next update.
  EXPECT_EQ(names_in(user_dir() + "/bases"), (std::vector<std::string>{"core.base", "core.index"}));
  EXPECT_EQ(read_whole(user_dir() + "/bases/core.base"), base_);

  // new.go comes back with LF endings: the CRLF content was normalised before extraction.
  auto docs = shard_contents(user_dir() + "/shards");
  EXPECT_EQ(docs, (std::map<std::string, std::string>{
                      {"dir with blank/a b.go", "package blank\n"},
                      {"src/main.go", "package main\n\nfunc main() { run() }\n"},
                      {"src/new.go", "package main\n\nfunc run() {}\n"}}));

  // The server's checkout is left as it was.
  EXPECT_EQ(testing::git(server_, {"status", "--porcelain"}), "");

  // The same patch again: nothing done, nothing written.
  shift_mtime(state_file, -100);
  const int64_t before = mtime_of(state_file);
  auto again = apply(patch);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->unchanged);
  EXPECT_EQ(again->docs, 3u);
  EXPECT_EQ(again->changed, 3u);
  EXPECT_EQ(again->deleted, 3u);
  // An unchanged mtime shows that the recognised re-send returned before any state was saved.
  EXPECT_EQ(mtime_of(state_file), before);
}

// Symbolic links in a patch are what they are in the listing of a commit: no document. Adding or
// removing one records nothing; one that takes a file's place removes that file's document.
TEST_F(TeamUpdateTest, SymbolicLinksAreNoDocuments) {
  namespace fs = std::filesystem;
  // `changed` and `deleted` are the sorted lists the state file must end up with for each edit.
  struct Case {
    const char* name;
    std::function<void()> edit;
    std::vector<std::string> changed, deleted;
  };
  const Case cases[] = {
      {"a link added beside a file edit",
       [&] {
         // Git records a link with mode 120000, which the update does not count as a file, so only
         // the main.go edit is changed.
         fs::create_symlink("main.go", client_ + "/src/link.go");
         write_file(client_ + "/src/main.go", "package main\n\nfunc main() { go() }\n");
       },
       {"src/main.go"},
       {}},
      {"a link to a folder and a dangling link",
       [&] {
         // A link to a folder is a single link entry, not the folder's files, so neither link
         // yields a document.
         fs::create_directory_symlink("src", client_ + "/srclink");
         fs::create_symlink("nowhere.go", client_ + "/dangling.go");
       },
       {},
       {}},
      {"a file turned into a link",
       [&] {
         // The entry goes from a regular-file mode to a link mode: it was a file and is no longer
         // one, so its path lands in deleted.
         fs::remove(client_ + "/src/old.go");
         fs::create_symlink("main.go", client_ + "/src/old.go");
       },
       {},
       {"src/old.go"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A hard reset plus cleaning untracked files and folders returns the client to base_, so each
    // patch carries only its own case's edit.
    testing::git(client_, {"reset", "-q", "--hard", base_});
    testing::git(client_, {"clean", "-q", "-f", "-d"});
    c.edit();
    auto report = apply(make_patch(base_));
    ASSERT_TRUE(report.ok()) << report.error().to_string();
    auto state = read_overlay_state(overlay_state_path(data_, "ann", "core"));
    ASSERT_TRUE(state.ok()) << state.error().to_string();
    EXPECT_EQ(state->changed, c.changed);
    EXPECT_EQ(state->deleted, c.deleted);
  }
  // A link the base holds, removed by the patch, deletes no document either.
  testing::git(client_, {"reset", "-q", "--hard", base_});
  fs::create_symlink("keep.go", client_ + "/alias.go");
  testing::git(client_, {"add", "alias.go"});
  testing::git(client_, {"commit", "-q", "-m", "link"});
  testing::git(client_, {"push", "-q", "origin", "HEAD:refs/heads/main"});
  const std::string linked = trim(testing::git(client_, {"rev-parse", "HEAD"}));
  fs::remove(client_ + "/alias.go");
  // The old entry has a link mode and the new one is a deletion, so neither side is a file and
  // nothing is recorded.
  auto report = apply(make_patch(linked), "ann", linked);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_EQ(report->changed, 0u);
  EXPECT_EQ(report->deleted, 0u);
}

// The overlay takes what the git listing indexes: sources under bin/ count, a skipped folder's
// files do not.
TEST_F(TeamUpdateTest, SourcesUnderBinAreTaken) {
  // bin/ is not a folder the git listing skips, so both bin paths become documents, while
  // node_modules is skipped even under a bin subfolder.
  write_file(client_ + "/bin/tool.js", "run();\n");
  write_file(client_ + "/src/bin/main.go", "package main\n");
  write_file(client_ + "/node_modules/bin/x.js", "x();\n");
  auto report = apply(make_patch(base_));
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  auto state = read_overlay_state(overlay_state_path(data_, "ann", "core"));
  ASSERT_TRUE(state.ok()) << state.error().to_string();
  EXPECT_EQ(state->changed, (std::vector<std::string>{"bin/tool.js", "src/bin/main.go"}));
  EXPECT_EQ(shard_contents(user_dir() + "/shards"),
            (std::map<std::string, std::string>{{"bin/tool.js", "run();\n"},
                                                {"src/bin/main.go", "package main\n"}}));
}

// The hook sends the same patch again and again. A re-send over an overlay whose shard does not
// read whole (its contents or a map damaged, cut short, gone) builds the overlay again into a new
// shard and retires the old one; a sound overlay, and one that names no shard, stay unchanged.
TEST_F(TeamUpdateTest, ResendOverAnUnreadableShardBuildsItAgain) {
  // Each case uses its own user, so every case starts from a fresh overlay and a damaged shard
  // cannot leak into the next case.
  edit_client();
  const std::string patch = make_patch(base_);
  const std::map<std::string, std::string> docs = {
      {"dir with blank/a b.go", "package blank\n"},
      {"src/main.go", "package main\n\nfunc main() { run() }\n"},
      {"src/new.go", "package main\n\nfunc run() {}\n"}};
  struct Case {
    const char* name;
    const char* user;
    std::function<void(const std::string&)> damage;
  };
  const Case cases[] = {
      {"contents overwritten", "ann",
       [](const std::string& shard) {
         // Damages the content section, which check_overlay_shard catches when it decodes each
         // document.
         ASSERT_TRUE(index::testing::overwrite_section(shard, index::section::kContent));
       }},
      {"gram map overwritten", "bob",
       [](const std::string& shard) {
         ASSERT_TRUE(index::testing::overwrite_section(shard, index::section::kGrams));
       }},
      {"cut short", "cy",
       [](const std::string& shard) {
         // Halving the file leaves a shard that is cut short.
         std::filesystem::resize_file(shard, std::filesystem::file_size(shard) / 2);
       }},
      {"gone", "dee", [](const std::string& shard) { std::filesystem::remove(shard); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(apply(patch, c.user).ok());
    const std::string state_file = overlay_state_path(data_, c.user, "core");
    const std::string shard_dir = user_dir(c.user) + "/shards";
    // The shard the state named before the damage; the warning must log this full path.
    const std::string damaged = shard_dir + "/" + *read_overlay_state(state_file)->shard;
    c.damage(damaged);

    ::testing::internal::CaptureStderr();
    auto again = apply(patch, c.user);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    EXPECT_FALSE(again->unchanged);
    EXPECT_EQ(again->docs, 3u);
    EXPECT_EQ(again->changed, 3u);
    EXPECT_EQ(again->deleted, 3u);
    EXPECT_NE(logged.find("overlay shard cannot be read; building the overlay again"),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find(damaged), std::string::npos) << logged;
    auto state = read_overlay_state(state_file);
    ASSERT_TRUE(state.ok() && state->shard);
    // The rebuild writes a new shard name, and the damaged one is retired, leaving only the new
    // shard in the folder.
    EXPECT_NE(shard_dir + "/" + *state->shard, damaged);
    EXPECT_EQ(names_in(shard_dir), std::vector<std::string>{*state->shard});  // damaged retired
    EXPECT_EQ(shard_contents(shard_dir), docs);

    // Now that the shard reads whole, the same patch is recognised again.
    auto third = apply(patch, c.user);
    ASSERT_TRUE(third.ok());
    EXPECT_TRUE(third->unchanged);
  }

  // An overlay that only hides files names no shard: nothing to read, and the re-send is
  // recognised.
  const std::string only_deletes = "eve";
  // A fresh clone discards edit_client's untracked files, so the only change is deleting keep.go.
  std::filesystem::remove_all(client_);
  testing::git(dir_.path(), {"clone", "-q", origin_, client_});
  std::filesystem::remove(client_ + "/keep.go");
  const std::string deleting = make_patch(base_);
  ASSERT_TRUE(apply(deleting, only_deletes).ok());
  // With no documents, write_shard returns no path, so the state names no shard.
  ASSERT_FALSE(read_overlay_state(overlay_state_path(data_, only_deletes, "core"))->shard);
  // With no shard to check, the re-send takes the recognised path and reports the one deleted
  // path.
  auto again = apply(deleting, only_deletes);
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_TRUE(again->unchanged);
  EXPECT_EQ(again->deleted, 1u);
}

TEST_F(TeamUpdateTest, BasesFetchAndClearing) {
  write_file(client_ + "/src/main.go", "package main\n\nfunc main() { v2() }\n");
  const std::string patch = make_patch(base_);
  ASSERT_TRUE(apply(patch).ok());
  const std::string first_shard =
      *read_overlay_state(overlay_state_path(data_, "ann", "core"))->shard;

  // A second commit reaches origin but not the server: the update fetches it. The same patch
  // against it is applied again.
  write_file(client_ + "/other.go", "package other\n");
  testing::git(client_, {"add", "other.go"});
  testing::git(client_, {"commit", "-q", "-m", "two"});
  testing::git(client_, {"push", "-q", "origin", "HEAD:refs/heads/main"});
  const std::string second = trim(testing::git(client_, {"rev-parse", "HEAD"}));
  // An upper-case base is accepted and lower-cased, so the report and state carry git's own
  // lower-case id.
  std::string upper = second;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  auto report = apply(patch, "ann", upper);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_FALSE(report->unchanged);
  EXPECT_EQ(report->base, second);
  auto state = read_overlay_state(overlay_state_path(data_, "ann", "core"));
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->base, second);
  // A new base does not match the state's base, so the overlay is rebuilt into a new shard, and
  // the first one is retired.
  EXPECT_NE(state->shard, first_shard);
  EXPECT_EQ(names_in(user_dir() + "/shards"), std::vector<std::string>{*state->shard});

  // The fetch just ran: a missing base within the minute does not fetch again.
  const std::string stamp = data_ + "/team/.fetch/core";
  ASSERT_TRUE(std::filesystem::exists(stamp));
  shift_mtime(stamp, -30);
  const std::string absent(40, 'e');
  auto unknown = apply(patch, "ann", absent);
  ASSERT_FALSE(unknown.ok());
  ASSERT_NE(OverlayError::of(unknown.error()), nullptr);
  EXPECT_EQ(*OverlayError::of(unknown.error()), OverlayError::unknown_base(absent));
  EXPECT_EQ(unknown.error().message(), "base commit " + absent +
                                           " is not on the server (push it, or wait for the next "
                                           "sync)");
  // The stamp stays about 30 seconds old; the lower bound of 29 allows for rounding, and it shows
  // that no fetch renewed the stamp.
  EXPECT_LT(std::time(nullptr) - mtime_of(stamp), 60);
  EXPECT_GE(std::time(nullptr) - mtime_of(stamp), 29);
  // Older than a minute, or dated in the future: the fetch runs and renews the stamp.
  for (int64_t shift : {-61, 3600}) {
    shift_mtime(stamp, shift);
    const std::time_t before = std::time(nullptr);
    ASSERT_FALSE(apply(patch, "ann", absent).ok());
    // Renewed during the update, however long a loaded machine took over it.
    EXPECT_GE(mtime_of(stamp), before) << shift;
    EXPECT_LE(mtime_of(stamp), std::time(nullptr)) << shift;
  }

  // Cleared, then cleared again with nothing left to clear.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto cleared = apply("\n", "ann", second);
    ASSERT_TRUE(cleared.ok()) << cleared.error().to_string();
    EXPECT_TRUE(cleared->cleared);
    EXPECT_FALSE(cleared->unchanged);
    EXPECT_EQ(cleared->docs + cleared->changed + cleared->deleted, 0u);
    EXPECT_FALSE(std::filesystem::exists(overlay_state_path(data_, "ann", "core")));
    EXPECT_EQ(names_in(user_dir() + "/shards"), std::vector<std::string>{});
  }
}

// After the first update one path is changed. Each case adds one more new file and earlier ones
// stay in the client, so changed is version - 1: for example, version 3 gives main.go and new3.go,
// 2 paths.
TEST_F(TeamUpdateTest, KeptBaseIndex) {
  write_file(client_ + "/src/main.go", "package main\n\nfunc main() { v2() }\n");
  ASSERT_TRUE(apply(make_patch(base_)).ok());
  const std::string bases = user_dir() + "/bases";
  const std::string state_file = overlay_state_path(data_, "ann", "core");

  // A damaged kept index, or index files left locked by a stopped git: the update still works,
  // reading the base anew where it must.
  struct Case {
    std::string_view name;
    std::vector<std::pair<std::string, std::string>> files;  // under the user's folder
  };
  const Case cases[] = {
      {"garbage", {{"bases/core.index", "not an index"}}},
      {"empty", {{"bases/core.index", ""}}},
      {"stale locks",
       {{"bases/core.index", "x"}, {"bases/core.index.lock", ""}, {"tmp/core.index.lock", ""}}},
  };
  int version = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Bad files are planted under the user's folder before the update. The kept copy fails to
    // patch, is dropped, and the base is read anew from the checkout.
    for (const auto& [file, content] : c.files) write_file(user_dir() + "/" + file, content);
    write_file(client_ + "/src/new" + std::to_string(version) + ".go", "package main\n");
    auto report = apply(make_patch(base_));
    ASSERT_TRUE(report.ok()) << report.error().to_string();
    EXPECT_EQ(report->changed, size_t(version - 1));
    auto state = read_overlay_state(state_file);
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(state->changed.back(), "src/new" + std::to_string(version) + ".go");
    // Exactly core.base and core.index again: the planted lock file is gone and the index was
    // written anew.
    EXPECT_EQ(names_in(bases), (std::vector<std::string>{"core.base", "core.index"}));
    EXPECT_EQ(testing::git(server_, {"status", "--porcelain"}), "");
    ++version;
  }
  EXPECT_EQ(names_in(user_dir() + "/tmp"), std::vector<std::string>{});

  // A kept index does not stand in for the base: a base the checkout lacks is still unknown.
  const std::string absent(40, 'e');
  std::filesystem::copy_file(bases + "/core.index", bases + "/absent.index");
  write_file(bases + "/core.base", absent);
  std::filesystem::rename(bases + "/absent.index", bases + "/core.index");
  // A fresh stamp holds the fetch back, so the update answers unknown base at once.
  write_file(data_ + "/team/.fetch/core", "");  // fetched just now: no fetch
  auto unknown = apply(make_patch(base_), "ann", absent);
  ASSERT_FALSE(unknown.ok());
  ASSERT_NE(OverlayError::of(unknown.error()), nullptr);
  EXPECT_EQ(*OverlayError::of(unknown.error()), OverlayError::unknown_base(absent));

  // Clearing forgets the kept index.
  ASSERT_TRUE(apply(make_patch(base_)).ok());
  ASSERT_TRUE(apply("").ok());
  EXPECT_EQ(names_in(bases), std::vector<std::string>{});
}

TEST_F(TeamUpdateTest, FailuresLeaveTheOverlayInForce) {
  write_file(client_ + "/src/main.go", "package main\n\nfunc main() { v2() }\n");
  ASSERT_TRUE(apply(make_patch(base_)).ok());
  const std::string state_file = overlay_state_path(data_, "ann", "core");
  const std::string saved = read_whole(state_file);
  const auto shards = names_in(user_dir() + "/shards");

  // A patch that does not apply: the base and git's complaint.
  const std::string bad =
      "diff --git a/keep.go b/keep.go\n--- a/keep.go\n+++ b/keep.go\n@@ -1 +1 @@\n"
      "-package nothing\n+package other\n";
  auto r = apply(bad);
  ASSERT_FALSE(r.ok());
  const OverlayError* oe = OverlayError::of(r.error());
  ASSERT_NE(oe, nullptr);
  EXPECT_EQ(oe->kind, OverlayError::Kind::kInvalid);
  // rfind from position 0 tests for a prefix: the base and the failing git command, followed by
  // git's own error text.
  EXPECT_EQ(r.error().message().rfind("patch does not apply to " + base_ +
                                          ": git apply --cached --binary --whitespace=nowarn "
                                          "--recount - failed: error: ",
                                      0),
            0u)
      << r.error().message();
  // The state file and the shard folder are exactly as the earlier successful update left them.
  EXPECT_EQ(read_whole(state_file), saved);
  EXPECT_EQ(names_in(user_dir() + "/shards"), shards);

  // A state file that cannot be saved: the error, and no new shard left behind.
  write_file(client_ + "/src/main.go", "package main\n\nfunc main() { v3() }\n");
  const std::string patch = make_patch(base_);
  // The repository registration is copied so the repo is known. A directory is created where the
  // state file would be written, so saving the state fails after the shard is written.
  TempDir other_data;
  std::filesystem::create_directories(other_data.path() + "/repos");
  std::filesystem::copy(data_ + "/repos/core.json", other_data.path() + "/repos/core.json");
  std::filesystem::create_directories(other_data.path() + "/team/ann/repos/core.json");
  auto cache = cas::Cas::open(other_data.path() + "/cas");
  ASSERT_TRUE(cache.ok());
  auto unsaved = apply_worktree_patch(other_data.path(), *cache, "core", "ann", base_, patch);
  ASSERT_FALSE(unsaved.ok());
  // A save failure is a server failure, not an OverlayError, and the shard written for it is
  // retired, leaving the folder empty.
  EXPECT_EQ(OverlayError::of(unsaved.error()), nullptr);
  EXPECT_EQ(names_in(other_data.path() + "/team/ann/shards"), std::vector<std::string>{});
}

// Checks run in order (user name, base, patch size, then repository), so each case fails on the
// first check it breaks.
TEST_F(TeamUpdateTest, Rejections) {
  register_repo("notes", dir_.sub("notes"), true);
  struct Case {
    std::string_view name;
    std::string repo, user, base, patch;
    OverlayError want;
  };
  // Each patch is a non-blank "x", so no case can take the clearing path.
  const std::string b = base_;
  const Case cases[] = {
      {"64-byte user accepted, repo unknown", "nope", std::string(64, 'u'), b, "x",
       OverlayError::unknown_repo("nope")},
      {"65-byte user", "core", std::string(65, 'u'), b, "x",
       OverlayError::invalid("invalid user name '" + std::string(65, 'u') + "'")},
      {"empty user", "core", "", b, "x", OverlayError::invalid("invalid user name ''")},
      {"leading full stop", "core", ".ann", b, "x",
       OverlayError::invalid("invalid user name '.ann'")},
      {"space", "core", "a b", b, "x", OverlayError::invalid("invalid user name 'a b'")},
      {"non-ASCII letter", "core", "\xc3\xa9mile", b, "x",
       OverlayError::invalid("invalid user name '\xc3\xa9mile'")},
      {"39 digits", "core", "ann", b.substr(1), "x",
       OverlayError::invalid("base must be a full commit id, got '" + b.substr(1) + "'")},
      {"41 digits", "core", "ann", b + "0", "x",
       OverlayError::invalid("base must be a full commit id, got '" + b + "0'")},
      {"a g", "core", "ann", "g" + b.substr(1), "x",
       OverlayError::invalid("base must be a full commit id, got 'g" + b.substr(1) + "'")},
      {"patch over 32 MiB", "core", "ann", b, std::string((32 << 20) + 1, ' '),
       OverlayError::invalid("patch over 33554432 bytes")},
      {"plain folder", "notes", "ann", b, "x",
       OverlayError::invalid("'notes' is a plain folder, not a git repo")},
      {"unknown base", "core", "ann", std::string(64, 'A'), "x",
       OverlayError::unknown_base(std::string(64, 'a'))},
  };
  // The fetch for the unknown base is held back by a fresh stamp.
  write_file(data_ + "/team/.fetch/core", "");
  // The message is compared as well as the error, so the text callers see is fixed too.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = apply_worktree_patch(data_, *cache_, c.repo, c.user, c.base, c.patch);
    ASSERT_FALSE(r.ok());
    const OverlayError* oe = OverlayError::of(r.error());
    ASSERT_NE(oe, nullptr) << r.error().to_string();
    EXPECT_EQ(*oe, c.want);
    EXPECT_EQ(r.error().message(), c.want.message());
  }
  EXPECT_EQ(OverlayError::unknown_repo("x").message(),
            "unknown repo 'x': not registered on this server");
  EXPECT_EQ(OverlayError::unknown_base("ab\"c").debug(), "UnknownBase(\"ab\\\"c\")");

  // Exactly 32 MiB of white space is accepted: it clears.
  auto full = apply(std::string(32 << 20, '\n'));
  ASSERT_TRUE(full.ok()) << full.error().to_string();
  EXPECT_TRUE(full->cleared);
  // A vertical tab is not white space: the patch goes to git, which refuses it.
  auto vt = apply("\v");
  ASSERT_FALSE(vt.ok());
  EXPECT_NE(OverlayError::of(vt.error()), nullptr);
}

// This repository stands for the hook's own: the update must not write objects or index entries
// into it.
TEST_F(TeamUpdateTest, CallersRepositoryIsNotTouched) {
  const std::string other = dir_.sub("hook-repo");
  testing::git(other, {"init", "-q", "."});
  write_file(other + "/f.go", "package f\n");
  testing::git(other, {"add", "f.go"});
  testing::git(other, {"commit", "-q", "-m", "x"});
  const std::string objects_before = testing::git(other, {"count-objects", "-v"});
  const std::string index_before = read_whole(other + "/.git/index");

  // GIT_DIR and GIT_WORK_TREE are set for the whole process while the update runs; its git
  // commands must ignore them and work on the server checkout.
  edit_client();
  const std::string patch = make_patch(base_);
  ::setenv("GIT_DIR", (other + "/.git").c_str(), 1);
  ::setenv("GIT_WORK_TREE", other.c_str(), 1);
  auto r = apply(patch);
  ::unsetenv("GIT_DIR");
  ::unsetenv("GIT_WORK_TREE");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->docs, 3u);
  // The object count and the index bytes match, so nothing was written to the hook's repository.
  EXPECT_EQ(testing::git(other, {"count-objects", "-v"}), objects_before);
  EXPECT_EQ(read_whole(other + "/.git/index"), index_before);
}

TEST_F(TeamUpdateTest, Locking) {
  write_file(client_ + "/src/main.go", "package main\n\nfunc main() { v2() }\n");
  const std::string patch = make_patch(base_);
  // Made ahead because the lock is taken here by hand before any update has run for ann.
  std::filesystem::create_directories(user_dir() + "/repos");
  auto held =
      testing::held_lock(RepoLock::acquire(user_dir(), "core", std::chrono::milliseconds(0)));
  ASSERT_TRUE(held);
  OverlayOptions quick;
  quick.lock_wait = std::chrono::milliseconds(300);
  // With the lock held, a 300 ms wait runs out and the update returns kBusy, which is not an
  // OverlayError.
  auto busy = apply(patch, "ann", {}, quick);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().message(), "another update of this overlay is still running");
  EXPECT_EQ(OverlayError::of(busy.error()), nullptr);
  EXPECT_EQ(busy.error().kind(), ErrorKind::kBusy);
  // Locks are per user folder, so bob's update goes ahead while ann's lock is held.
  auto other_user = apply(patch, "bob", {}, quick);
  ASSERT_TRUE(other_user.ok()) << other_user.error().to_string();
  held.reset();

  // Several users at once against one checkout.
  std::vector<std::optional<Result<OverlayReport>>> results(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] { results[i] = apply(patch, "user" + std::to_string(i)); });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i]->ok()) << results[i]->error().to_string();
    EXPECT_EQ((*results[i])->docs, 1u);
  }
}

// Binding to a zeroed address picks a free loopback port. The listen backlog completes connections
// that are never accepted or answered, so the fetch hangs until its deadline.
TEST_F(TeamUpdateTest, HangingFetchIsKilledAtTheDeadline) {
  // An origin that accepts connections and never answers.
  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(sock, 8), 0);
  socklen_t len = sizeof addr;
  // getsockname returns the port the kernel chose, which the origin URL needs.
  ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  testing::git(server_, {"remote", "set-url", "origin",
                         "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/r.git"});

  OverlayOptions quick;
  quick.fetch_timeout = std::chrono::milliseconds(700);
  const std::string absent(40, 'd');
  ::testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  // The base is missing, so the fetch runs and is killed after 700 ms; the "x" patch never reaches
  // git apply.
  auto r = apply("x", "ann", absent, quick);
  const auto waited = std::chrono::steady_clock::now() - start;
  auto again = apply("x", "ann", absent, quick);
  const std::string log_text = ::testing::internal::GetCapturedStderr();
  ::close(sock);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(*OverlayError::of(r.error()), OverlayError::unknown_base(absent));
  EXPECT_GE(waited, std::chrono::milliseconds(700));
  ASSERT_FALSE(again.ok());
  // One warning: the second update within the minute did not fetch.
  const std::string warning = "on-demand fetch timed out";
  // The warning appears exactly once: the second update came within a minute of the first fetch
  // and did not fetch again.
  size_t at = log_text.find(warning);
  ASSERT_NE(at, std::string::npos) << log_text;
  EXPECT_EQ(log_text.find(warning, at + 1), std::string::npos) << log_text;
  EXPECT_NE(log_text.find(server_), std::string::npos) << log_text;
}

}  // namespace
}  // namespace korvane::ingest
