#include "ingest/first_index.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "core/log.h"
#include "index/shard_set.h"
#include "ingest/content_delta.h"
#include "ingest/git_repo.h"
#include "ingest/index_repo.h"
#include "ingest/plain_folder.h"
#include "ingest/repo_state.h"

namespace korvane::ingest {
namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The live documents of `name` in every shard of `set` but `written`, by shard.
std::vector<std::pair<size_t, std::vector<uint32_t>>> live_copies(
    const index::ShardSet& set, std::string_view name, const std::optional<std::string>& written) {
  std::vector<std::pair<size_t, std::vector<uint32_t>>> out;
  for (size_t i = 0; i < set.size(); ++i) {
    const index::Shard& shard = set.shard(i);
    if (written && shard.path() == *written) continue;
    std::vector<uint32_t> repo_ids;
    for (uint32_t id = 0; id < shard.meta().repos.size(); ++id)
      if (shard.meta().repos[id] == name) repo_ids.push_back(id);
    if (repo_ids.empty()) continue;  // the usual case: the name is new to every shard
    std::vector<uint32_t> docids;
    for (uint64_t docid = 0; docid < shard.doc_count(); ++docid) {
      if (shard.is_deleted(uint32_t(docid))) continue;
      std::optional<DocMeta> meta = shard.doc(uint32_t(docid));
      if (meta && std::find(repo_ids.begin(), repo_ids.end(), meta->repo_id) != repo_ids.end())
        docids.push_back(uint32_t(docid));
    }
    if (!docids.empty()) out.emplace_back(i, std::move(docids));
  }
  return out;
}

// Clears the way for a first index of `name` over a state file that exists: the state of a
// registered repository refuses it; a damaged one is refused too, or with kReplace removed under
// the repository lock (no re-index or first index of the name runs meanwhile).
Status clear_damaged_state(const std::string& data_dir, std::string_view name,
                           DamagedState damaged) {
  Error refused = existing_state_error(data_dir, name);
  if (damaged == DamagedState::kRefuse || !is_damaged_state(refused)) return refused;
  KORVANE_ASSIGN_OR_RETURN(RepoLock lock, lock_repo(data_dir, name));
  const std::string file = state_path(data_dir, name);
  if (!exists(file)) return ok_status();  // removed meanwhile
  refused = existing_state_error(data_dir, name);
  if (!is_damaged_state(refused)) return refused;  // mended meanwhile, or now unreadable
  if (::unlink(file.c_str()) != 0 && errno != ENOENT)
    return Error::from_errno("removing damaged state file " + file, errno);
  log::warn("korvane_ingest", "removed a damaged state file; indexing the repository again",
            {{"repo", name}, {"path", file}});
  return ok_status();
}

}  // namespace

Result<uint64_t> retire_unregistered_copies(const std::string& shard_dir, std::string_view name,
                                            const std::optional<std::string>& written) {
  // A merge may replace shards between the listing and the deletes; the second pass sees the
  // merged shard.
  Status last = ok_status();
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto opened = index::ShardSet::open_dir(shard_dir);
    if (!opened.ok()) return std::move(opened).error().context("opening index at " + shard_dir);
    index::ShardSet set = std::move(opened).value();
    uint64_t count = 0;
    last = ok_status();
    for (auto& [i, docids] : live_copies(set, name, written)) {
      last = set.shard_mut(i).delete_docs(docids);
      if (!last.ok()) break;
      count += docids.size();
    }
    if (last.ok()) {
      if (count > 0)
        log::warn("korvane_ingest", "replaced the documents an earlier index left under the name",
                  {{"repo", name}, {"docs", count}});
      return count;
    }
  }
  return std::move(last).error();
}

Status register_first_index(const std::string& data_dir, const RepoState& state,
                            const std::optional<std::string>& written) {
  Status saved = save_state(data_dir, state);
  if (saved.ok() || !written) return saved;
  Error e = std::move(saved).error();
  // Removing a name needs no room on the disk; it can still fail (a read-only folder), and then
  // the error says that the shard stays.
  if (::unlink(written->c_str()) != 0 && errno != ENOENT) {
    e.context("registering repo '" + state.name + "' (its shard " + *written +
              " stays unregistered: " + std::strerror(errno) + ")");
  } else {
    log::warn("korvane_ingest", "withdrew the shard of a first index that could not be registered",
              {{"repo", state.name}, {"path", *written}});
  }
  return e;
}

Result<IndexReport> index_repo_or_folder(const std::string& given_path, std::string_view name,
                                         const std::string& data_dir, const cas::Cas& cas,
                                         DamagedState damaged) {
  KORVANE_TRY_STATUS(validate_new_repo_name(name));
  // The state records where the repository is; a relative path would break from any other
  // working directory.
  std::error_code ec;
  std::string path = std::filesystem::canonical(given_path, ec).string();
  if (ec) return Error::from_errno("opening " + given_path, ec.value());
  // Refused before anything is created.
  if (exists(state_path(data_dir, name)))
    KORVANE_TRY_STATUS(clear_damaged_state(data_dir, name, damaged));
  // A folder without .git that does not open as a (bare) repository is a plain folder; the
  // plain-folder index takes the lock itself.
  if (is_dir(path) && !exists(path + "/.git") && !GitRepo::open(path).ok())
    return index_dir_skipping(path, name, data_dir, cas, {}, false);
  KORVANE_ASSIGN_OR_RETURN(RepoLock lock, lock_repo(data_dir, name));
  return index_repo(path, name, data_dir, cas);
}

}  // namespace korvane::ingest
