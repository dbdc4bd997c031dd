// What the hook processes remember between runs of a repository's working-tree files, so that
// freshening an unchanged tree reads and hashes none of them: for each file, its content id and
// what stat showed of it when that id was known to be current. The memo is a file of its own,
// <data>/hook/<repo>.files; the index and the repository state never depend on it.
//
// A record stands for its file only while stat shows the same modification time, change time,
// size and inode. The change time cannot be set back by a program and moves on every write, and a
// record is only kept when the file's change time lay before the start of the run that confirmed
// its id (file times come from a coarse clock, so a write within the tick of that start could
// otherwise keep it): a file written since shows another change time, and is read again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "index/shard_set.h"
#include "ingest/content_delta.h"
#include "types/blob_id.h"

namespace korvane::hooks {

// What stat shows of a file, as the memo compares it.
struct FileStat {
  std::optional<ingest::FileTime> mtime;
  ingest::FileTime ctime{0, 0};
  uint64_t size = 0;
  uint64_t ino = 0;
  bool operator==(const FileStat&) const = default;
};

// stat(2) of `path` (following links), for a regular file only.
std::optional<FileStat> stat_regular(const std::string& path);

struct MemoRecord {
  FileStat stat;
  BlobId blob;
  bool operator==(const MemoRecord&) const = default;
};

// The records of one repository checked out at `root`, by repository-relative path.
struct FreshenMemo {
  std::string root;
  std::unordered_map<std::string, MemoRecord> files;
  bool operator==(const FreshenMemo&) const = default;
};

// <data_dir>/hook/<repo>.files
std::string memo_path(const std::string& data_dir, std::string_view repo);

// The file's bytes, and back. Decoding gives nothing for bytes that are not a whole memo (a file
// cut short, another format): the caller starts from an empty memo.
std::string encode_memo(const FreshenMemo& memo);
std::optional<FreshenMemo> decode_memo(std::string_view bytes);

// One freshen of a repository: the re-index of its working tree (as
// ingest::reindex_worktree_cached runs it) with the memo's records standing in for reading the
// files they confirm, and the records this run confirms written back. Its listing half (the
// repository lock, the memo, git's listing and a stat of each file) may run before the caller
// knows whether it will freshen at all, while another thread opens the shards. Every failure is
// ignored, as by any freshen.
class WorktreeFreshen {
 public:
  WorktreeFreshen(std::string data_dir, std::string_view repo);
  ~WorktreeFreshen();
  WorktreeFreshen(const WorktreeFreshen&) = delete;
  WorktreeFreshen& operator=(const WorktreeFreshen&) = delete;

  // Lists here, when the repository lock is free at once.
  void list_now();
  // Lists (unless listed; waiting for the lock as every re-index does), writes what changed and
  // the memo. `reuse` as for ingest::reindex_worktree_cached.
  void finish(index::ShardSet* reuse = nullptr);
  // Drops a listing, writing nothing, and gives the lock back.
  void abandon();

 private:
  struct Listed;
  void list(std::optional<std::chrono::milliseconds> wait);
  void write(index::ShardSet* reuse);
  void fallback();

  std::string data_dir_;
  std::string repo_;
  // What the last listing came to: not tried yet, a listing held (with the lock), the lock busy,
  // or no listing of a git working tree (a plain folder, a state or listing that failed).
  enum class Outcome { kNone, kListed, kBusy, kUnlisted };
  Outcome outcome_ = Outcome::kNone;
  std::unique_ptr<Listed> listed_;
};

// Runs `check` on a thread of its own while `freshen` lists here (list_now), and gives its answer:
// the check that decides whether the freshen is finished or abandoned (opening the index and
// looking a file up in it) costs the listing no time. `check` runs here after the listing when no
// thread can be started.
bool list_while(WorktreeFreshen& freshen, const std::function<bool()>& check);

// Re-indexes the repository from its working tree (ingest::reindex_worktree_cached) with the
// memo's records of `root` that stat still confirms standing in for reading their files, then
// writes back the records that this run's ids confirm. Every failure is ignored, as by a re-index
// that reads every file; what the index and the repository state hold afterwards is the same.
// `reuse` as for ingest::reindex_worktree_cached.
void freshen_with_memo(const std::string& data_dir, std::string_view repo,
                       index::ShardSet* reuse = nullptr);

}  // namespace korvane::hooks
