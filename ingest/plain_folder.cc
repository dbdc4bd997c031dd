/*
 * Indexes folders that are not repositories. index_dir_skipping makes the first index of a new
 * name: under the repository lock it walks the folder, reads each file as plain_bytes decides,
 * writes one shard and registers the state. reindex_dir takes the same lock, then lists the folder
 * with read_plain_tree_cached and passes the files to the content delta. The optional worktree
 * cache lets unchanged files skip reading and extraction, and it is pruned to the paths that were
 * read in the current run.
 */
#include "ingest/plain_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <unordered_set>

#include "core/file_util.h"
#include "core/log.h"
#include "index/publication_lock.h"
#include "ingest/first_index.h"
#include "ingest/pdf_text.h"
#include "ingest/plain_files.h"
#include "ingest/skip_rules.h"

namespace korvane::ingest {
namespace {

// Any stat success counts, whatever kind of file the path names.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// A clock before the epoch is clamped to 0, so the unsigned result never wraps.
uint64_t unix_now_secs() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return secs > 0 ? uint64_t(secs) : 0;
}

}  // namespace

Result<IndexReport> index_dir_skipping(const std::string& root, std::string_view name,
                                       const std::string& data_dir, const cas::Cas& cas,
                                       std::vector<std::string> skip, bool pdf_text) {
  auto start = std::chrono::steady_clock::now();
  KORVANE_TRY_STATUS(validate_new_repo_name(name));
  // This quick check avoids taking the lock for a name that is already registered.
  if (exists(state_path(data_dir, name))) return already_registered_error(name);
  struct stat st;
  // stat follows links, so a link to a directory is accepted as the root.
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Error::invalid_input(root + " is not a directory");

  // The lock is a local, so it stays held for the rest of the function, covering the walk, the
  // shard and the registration.
  KORVANE_ASSIGN_OR_RETURN(RepoLock lock, lock_repo(data_dir, name));
  // Another first index may have registered the name while this one waited for the lock.
  if (exists(state_path(data_dir, name))) return already_registered_error(name);
  const std::string shard_dir = join_path(data_dir, "shards");
  KORVANE_TRY_STATUS(create_private_dir(shard_dir));
  KORVANE_TRY_STATUS(create_private_dir(join_path(data_dir, "repos")));

  KORVANE_ASSIGN_OR_RETURN(std::vector<std::string> files,
                           walk_plain_tree_skipping(root, plain_skips(data_dir, root, name, skip)));
  std::vector<SourceFile> read;
  // Files for which plain_bytes returns nothing are left out: skipped files silently, and
  // unreadable ones after the warning that plain_bytes logs.
  for (std::string& rel : files) {
    std::optional<std::string> bytes = plain_bytes(root, rel, pdf_text);
    if (bytes) read.push_back(SourceFile{std::move(rel), std::move(*bytes)});
  }
  // The names were moved into read, so the list holds only moved-from strings and is cleared.
  files.clear();

  IndexReport report;
  report.repo = std::string(name);
  std::vector<PreparedDoc> docs = extract_docs(std::move(read), cas);
  // The counts and paths are taken before docs is moved into the shard builder.
  for (const PreparedDoc& d : docs) {
    count_written(report, d);
    report.paths.push_back(d.meta.path);
  }
  // As index_repo does: the publication lock held from the shard's place through the retiring.
  index::PublicationLock publication;
  ShardBuilder shard(shard_dir, std::string(name));
  shard.set_publication_lock(&publication);
  KORVANE_TRY_STATUS(shard.add(std::move(docs)));
  KORVANE_ASSIGN_OR_RETURN(std::optional<std::string> written, std::move(shard).finish());
  KORVANE_TRY_STATUS(retire_unregistered_copies(shard_dir, name, written));
  publication.release();

  RepoState state;
  state.name = std::string(name);
  state.path = root;
  state.indexed_at = iso_now();
  state.plain = true;
  state.skip = std::move(skip);
  state.pdf_text = pdf_text;
  // Registration is the last step, so a failure at any earlier step leaves the name unregistered,
  // and a later first index can try again.
  KORVANE_TRY_STATUS(register_first_index(data_dir, state, written));
  report.took_ms = elapsed_ms(start);
  return report;
}

Result<std::vector<WtFile>> read_plain_tree_cached(const RepoState& state,
                                                   const std::string& data_dir,
                                                   WorktreeCache* worktree_cache) {
  const std::string& root = state.path;
  // Taken before the walk, and stored with each new cache entry.
  const FileTime run_start = file_clock_now();
  std::vector<std::string> unlisted;
  KORVANE_ASSIGN_OR_RETURN(
      std::vector<std::string> files,
      walk_plain_tree_skipping(root, plain_skips(data_dir, root, state.name, state.skip),
                               &unlisted));
  std::vector<WtFile> out;
  out.reserve(files.size() + unlisted.size());
  // What the walk could not list is not gone: the delta keeps what is indexed below it.
  for (std::string& folder : unlisted)
    out.push_back(WtFile::unreadable_at(std::move(folder), "the folder cannot be listed"));
  for (std::string& rel : files) {
    std::string full = join_path(root, rel);
    struct stat st;
    // A path that vanished, or whose parent stopped being a folder, is left out, so the delta
    // treats it as removed. Any other stat error keeps the indexed version by marking the path
    // unreadable.
    if (::stat(full.c_str(), &st) != 0) {
      const int err = errno;
      if (err != ENOENT && err != ENOTDIR)
        out.push_back(WtFile::unreadable_at(std::move(rel), std::strerror(err)));
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    const uint64_t size = uint64_t(st.st_size);
    PlainFile d = plain_file(rel, size, state.pdf_text);
    if (d.kind == PlainFile::Kind::kSkip) continue;
    std::optional<FileTime> mtime;
    // The modification time is kept only when its nanoseconds are in range; otherwise it is left
    // empty for the cache check.
    if (st.st_mtim.tv_nsec >= 0 && st.st_mtim.tv_nsec < 1000000000)
      mtime = FileTime{int64_t(st.st_mtim.tv_sec), uint32_t(st.st_mtim.tv_nsec)};
    if (worktree_cache != nullptr) {
      auto it = worktree_cache->find(rel);
      // A current cache entry supplies the blob without reading the file, which also saves the PDF
      // tool run or the name-only entry.
      if (it != worktree_cache->end() && cache_entry_current(it->second, mtime, size)) {
        out.push_back(WtFile::cached(std::move(rel), it->second.blob));
        continue;
      }
    }
    std::string content;
    if (d.kind == PlainFile::Kind::kNameOnly) {
      content = std::move(d.entry);
    } else {
      Result<std::string> bytes = read_file(full);
      if (!bytes.ok()) {
        // Gone since it was listed, or there but unreadable: the second keeps its indexed
        // version (the delta warns about it).
        if (bytes.error().sys_errno() != ENOENT)
          out.push_back(WtFile::unreadable_at(std::move(rel), bytes.error().to_string()));
        continue;
      }
      content = d.kind == PlainFile::Kind::kPdf ? pdf_entry(rel, *bytes) : std::move(*bytes);
    }
    // Both read files and built entries are stored in the cache with their time, size and blob, so
    // that the next run can reuse them.
    WtFile f = WtFile::from_bytes(std::move(rel), std::move(content));
    if (worktree_cache != nullptr)
      (*worktree_cache)[f.path] = make_cache_entry(mtime, size, f.blob, run_start);
    out.push_back(std::move(f));
  }
  // Only paths that were read or cached in this run keep their cache entries. Skipped, vanished
  // and unreadable paths lose theirs, so a file that is readable again is read afresh next time.
  if (worktree_cache != nullptr) {
    std::unordered_set<std::string_view> recorded;
    for (const WtFile& f : out)
      if (!f.unreadable) recorded.insert(f.path);
    std::erase_if(*worktree_cache, [&](const auto& kv) { return recorded.count(kv.first) == 0; });
  }
  return out;
}

Result<IndexReport> reindex_dir(const RepoState& state, const std::string& data_dir,
                                const cas::Cas& cas, WorktreeCache* worktree_cache) {
  auto start = std::chrono::steady_clock::now();
  // The lock is taken before the listing, so that the run that writes last also listed last:
  // two runs listing first and writing in turn could otherwise leave the older listing in force.
  KORVANE_ASSIGN_OR_RETURN(RepoLock lock, lock_repo(data_dir, state.name));
  KORVANE_ASSIGN_OR_RETURN(std::vector<WtFile> files,
                           read_plain_tree_cached(state, data_dir, worktree_cache));
  RepoState next = state;
  // The new state differs from the stored one only in its index time, taken from the system clock
  // in whole seconds.
  next.indexed_at = unix_to_iso(unix_now_secs());
  return delta_by_content_locked(state, std::move(next), data_dir, cas, std::move(files), "",
                                 start);
}

}  // namespace korvane::ingest
