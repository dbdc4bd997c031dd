#include "app/sessions/indexed_listing.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "core/file_util.h"
#include "core/log.h"
#include "ingest/content_delta.h"
#include "ingest/plain_files.h"
#include "ingest/repo_state.h"
#include "ingest/skip_rules.h"
#include "types/blob_id.h"

namespace korvane::sessions {
namespace {

constexpr const char* kRepo = "sessions";

std::string recorded_path(const std::string& data_dir) {
  return data_dir + "/sessions/.index/listing";
}

void append_u64(std::string& out, uint64_t v) {
  out += std::to_string(v);
  out += ' ';
}

ingest::FileTime file_time(const struct timespec& ts) {
  return {int64_t(ts.tv_sec), uint32_t(ts.tv_nsec)};
}

// The registered path and skip entries of the sessions folder, or the folder itself with none.
std::pair<std::string, std::vector<std::string>> walked_root(const std::string& data_dir) {
  Result<ingest::RepoState> state = ingest::load_state(data_dir, kRepo);
  if (state.ok()) return {state->path, state->skip};
  return {data_dir + "/sessions", {}};
}

}  // namespace

Result<ListingPrint> listing_print(const std::string& data_dir, const std::string& root,
                                   const std::vector<std::string>& skip) {
  const ingest::FileTime start = ingest::file_clock_now();
  std::vector<std::string> unlisted;
  KORVANE_ASSIGN_OR_RETURN(std::vector<std::string> files,
                           ingest::walk_plain_tree_skipping(
                               root, ingest::plain_skips(data_dir, root, kRepo, skip), &unlisted));
  std::string text;
  text.reserve(files.size() * 96);
  bool settled = true;
  for (const std::string& folder : unlisted) text += "unlisted " + folder + '\0' + '\n';
  for (const std::string& rel : files) {
    text += rel;
    text += '\0';
    struct stat st;
    if (::stat(ingest::join_path(root, rel).c_str(), &st) != 0) {
      text += "gone " + std::to_string(errno) + '\n';
      continue;
    }
    append_u64(text, uint64_t(st.st_dev));
    append_u64(text, uint64_t(st.st_ino));
    append_u64(text, uint64_t(st.st_size));
    const ingest::FileTime mtime = file_time(st.st_mtim);
    const ingest::FileTime ctime = file_time(st.st_ctim);
    for (const ingest::FileTime& t : {mtime, ctime}) {
      append_u64(text, uint64_t(t.first));
      append_u64(text, t.second);
      if (!(t < start)) settled = false;
    }
    text += '\n';
  }
  return ListingPrint{BlobId::from_content(text).hex(), settled};
}

std::optional<ListingPrint> settled_sessions_print(const std::string& data_dir) {
  auto [root, skip] = walked_root(data_dir);
  // A file written in the tick the listing began in settles once the coarse clock moves on (a
  // few milliseconds); one that stays unsettled (a time ahead of the clock) leaves no print.
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2 << attempt));
    Result<ListingPrint> print = listing_print(data_dir, root, skip);
    if (!print.ok()) return std::nullopt;
    if (print->settled) return *std::move(print);
  }
  return std::nullopt;
}

Status record_indexed_print(const std::string& data_dir, const ListingPrint& print) {
  const std::string path = recorded_path(data_dir);
  KORVANE_TRY_STATUS(create_private_dir(parent_dir(path)));
  return atomic_write(path, print.hash);
}

Result<bool> sessions_index_current(const std::string& data_dir) {
  Result<ingest::RepoState> state = ingest::load_state(data_dir, kRepo);
  if (!state.ok()) {
    // Registering an empty folder would only add an empty repository.
    return !ingest::plain_tree_has_files(data_dir, data_dir + "/sessions", kRepo, {});
  }
  Result<std::string> recorded = read_file(recorded_path(data_dir));
  if (!recorded.ok()) {
    if (recorded.error().sys_errno() == ENOENT) return false;
    return std::move(recorded).error();
  }
  KORVANE_ASSIGN_OR_RETURN(ListingPrint now, listing_print(data_dir, state->path, state->skip));
  return now.hash == *recorded;
}

}  // namespace korvane::sessions
