// While the index cannot be opened (a shard whose META is damaged, a shard cut short), the hooks
// deny nothing: the index tools they would name cannot answer either.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "app/hooks/hook_fixture.h"
#include "app/hooks/protocol.h"
#include "index/shard_damage_testing.h"
#include "index/shard_format.h"

namespace korvane::hooks {
namespace {

using app::testing::korvane_bin;
using app::testing::ProcessResult;
using app::testing::run_process;
using testing::IndexedRepo;

// Each damage test works on a copy of the fixture's data folder in its own temp folder, so the
// fixture's index stays sound.
class DamagedIndex : public IndexedRepo {
 protected:
  // Claude Code's PreToolUse payload of a tool call.
  std::string payload(const std::string& tool, const Json& tool_input) {
    return dump_json(Json{{"session_id", "6a1f3c9e-0d2b-4e7a-9c5f-8b3d1e2a4f60"},
                          {"transcript_path", "/home/u/.claude/projects/proj/s.jsonl"},
                          {"cwd", root_},
                          {"permission_mode", "default"},
                          {"hook_event_name", "PreToolUse"},
                          {"tool_name", tool},
                          {"tool_input", tool_input},
                          {"tool_use_id", "toolu_01Damage"}});
  }
  ProcessResult hook(const std::string& data, const std::string& which, const std::string& in) {
    return run_process(korvane_bin(), {"hook", which},
                       {{"KORVANE_DATA_DIR", data}, {"ASAN_OPTIONS", "detect_leaks=0"}}, root_, in);
  }
  // Every call that the sound index denies, each through the built program.
  void expect_all_through(const std::string& data) {
    // Reading, recursive grep, find, rg and an inline script each touch indexed files.
    const char* const commands[] = {"cat src/lib.rs", "grep -rn parse src", "find . -name '*.rs'",
                                    "rg -n 'fn search' src/lib.rs",
                                    "python3 -c \"print(open('src/lib.rs').read())\""};
    for (const char* command : commands) {
      SCOPED_TRACE(command);
      ProcessResult r = hook(data, "bash", payload("Bash", {{"command", command}}));
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "");
    }
    // The Read hook gets the same check, with an absolute path inside the repo.
    ProcessResult r = hook(data, "read", payload("Read", {{"file_path", root_ + "/src/lib.rs"}}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
  }
};

TEST_F(DamagedIndex, SoundIndexDenies) {
  // With the sound index the hook denies and names list_files, so the silence in the tests below
  // comes from the damage alone.
  ProcessResult r = hook(data_, "bash", payload("Bash", {{"command", "find . -name '*.rs'"}}));
  EXPECT_NE(r.out.find("list_files"), std::string::npos) << r.out;
}

TEST_F(DamagedIndex, ShardMetaDamagedLetsEverythingThrough) {
  TempDir copy;
  const std::string data = copy.file("data");
  // The damaged copy goes to its own path and leaves data_ untouched.
  index::testing::damaged_copy(data_, data, index::section::kMeta);
  expect_all_through(data);
}

TEST_F(DamagedIndex, ShardCutShortLetsEverythingThrough) {
  TempDir copy;
  const std::string data = copy.file("data");
  std::filesystem::copy(data_, data, std::filesystem::copy_options::recursive);
  bool cut = false;
  // Every .vrsk file under shards is cut to half its size.
  for (const auto& e : std::filesystem::directory_iterator(data + "/shards")) {
    if (e.path().extension() != ".vrsk") continue;
    const auto size = std::filesystem::file_size(e.path());
    // truncate returns 0 on success; any other value stops the test.
    ASSERT_EQ(::truncate(e.path().c_str(), off_t(size / 2)), 0);
    cut = true;
  }
  // Requires at least one shard to have been cut, so the test cannot pass on a folder with none.
  ASSERT_TRUE(cut);
  expect_all_through(data);
}

}  // namespace
}  // namespace korvane::hooks
