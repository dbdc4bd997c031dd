#include "ingest/index_repo.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <memory>
#include <system_error>

#include "core/file_util.h"
#include "core/log.h"
#include "core/utf8.h"
#include "index/publication_lock.h"
#include "ingest/blob_readers.h"
#include "ingest/extract_stream.h"
#include "ingest/first_index.h"
#include "ingest/head_listing.h"
#include "ingest/plain_folder.h"
#include "ingest/repo_state.h"
#include "types/lang.h"

namespace korvane::ingest {
namespace {

bool path_exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

bool is_dir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::string> canonical_path(const std::string& p) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(p.c_str(), nullptr), &::free);
  if (!resolved) return Error::from_errno("resolving " + p, errno);
  return std::string(resolved.get());
}

}  // namespace

Result<IndexReport> index_repo(const std::string& path, std::string_view name,
                               const std::string& data_dir, const cas::Cas& cache) {
  auto start = std::chrono::steady_clock::now();
  KORVANE_TRY_STATUS(validate_new_repo_name(name));
  if (path_exists(state_path(data_dir, name))) return existing_state_error(data_dir, name);
  const std::string shard_dir = data_dir + "/shards";
  KORVANE_TRY_STATUS(create_private_dir(shard_dir));
  KORVANE_TRY_STATUS(create_private_dir(data_dir + "/repos"));

  auto opened = GitRepo::open(path);
  if (!opened.ok() && !(is_dir(path) && !path_exists(path + "/.git")))
    return std::move(opened).error().context("opening " + path);

  // The state keeps the absolute, canonical location; a path that cannot be stored there is
  // refused now, before a shard exists that no state would account for.
  KORVANE_ASSIGN_OR_RETURN(std::string root, canonical_path(path));
  if (!utf8::is_valid(root))
    return Error::invalid_data("path contains invalid UTF-8 characters")
        .context("indexing " + utf8::lossy(root));

  // A folder without git metadata is registered as a plain folder; the open error is dropped.
  if (!opened.ok()) return index_dir_skipping(root, name, data_dir, cache, {}, false);
  GitRepo repo = std::move(opened).value();

  KORVANE_ASSIGN_OR_RETURN(HeadInfo h, head(repo));
  KORVANE_ASSIGN_OR_RETURN(std::vector<TreeFile> files, tree_files(repo, h.tree));

  IndexReport report;
  report.repo = std::string(name);
  report.commit = h.commit;
  // Sizes first (a blob's header gives it without the blob), so that extraction can start the
  // largest documents first; files that are certainly not indexed are never read.
  std::vector<ListedDoc> listed;
  std::vector<GitOid> ids;
  for (TreeFile& f : files) {
    auto header = repo.read_header(f.id);
    if (!header.ok()) return std::move(header).error().context("reading blob " + f.path);
    if (auto skip = skip_before_reading(f.path, header->size)) {
      log::debug("korvane_ingest", *skip, {{"path", f.path}});
      continue;
    }
    listed.push_back(ListedDoc{std::move(f.path), header->size});
    ids.push_back(f.id);
  }
  files.clear();

  ShardBuilder shard(shard_dir, std::string(name));
  {
    // The stream reads on threads of its own, with `repo` and handles opened like it; nothing
    // else uses `repo` meanwhile.
    BlobReaders blobs(path, repo);
    ExtractStream stream(
        listed,
        [&](size_t i) -> Result<std::string> {
          auto bytes = blobs.read_blob(ids[i]);
          if (!bytes.ok())
            return std::move(bytes).error().context("reading blob " + listed[i].path);
          return bytes;
        },
        cache);
    std::vector<PreparedDoc> ready;
    while (!stream.done()) {
      // The dictionary's samples are known once enough documents are read, long before they
      // all are extracted: its training need not wait for them.
      stream.wait();
      if (auto samples = stream.take_samples())
        shard.train_ahead(std::move(samples->bytes), std::move(samples->lengths));
      KORVANE_ASSIGN_OR_RETURN(std::optional<PreparedDoc> doc, stream.next());
      if (!doc) continue;
      ready.push_back(std::move(*doc));
      KORVANE_TRY_STATUS(shard.add(std::move(ready), &report));
      ready.clear();
    }
  }
  // The shard takes its place under the folder's publication lock, held on while older copies
  // under the name are retired, as a re-index holds it through its tombstones.
  index::PublicationLock publication;
  shard.set_publication_lock(&publication);
  KORVANE_ASSIGN_OR_RETURN(std::optional<std::string> written, std::move(shard).finish());
  KORVANE_TRY_STATUS(retire_unregistered_copies(shard_dir, name, written));
  publication.release();
  report.took_ms = elapsed_ms(start);

  RepoState state;
  state.name = std::string(name);
  state.path = root;
  state.last_commit = h.commit;
  state.indexed_at = iso_now();
  KORVANE_TRY_STATUS(register_first_index(data_dir, state, written));
  return report;
}

}  // namespace korvane::ingest
