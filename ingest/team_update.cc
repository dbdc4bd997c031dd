#include "ingest/team_update.h"

#include <blake3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <system_error>

#include "core/file_util.h"
#include "core/log.h"
#include "core/quoting.h"
#include "core/utf8.h"
#include "index/shard.h"
#include "ingest/content_delta.h"
#include "ingest/extract.h"
#include "ingest/lock_file.h"
#include "ingest/repo_state.h"
#include "ingest/skip_rules.h"
#include "ingest/team_base_index.h"
#include "ingest/team_layers.h"
#include "ingest/team_state.h"
#include "ingest/write_shard.h"
#include "types/blob_id.h"
#include "types/lang.h"

namespace korvane::ingest {
namespace {

constexpr std::string_view kTarget = "korvane_ingest::team";

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool valid_base(std::string_view base) {
  return (base.size() == 40 || base.size() == 64) && std::all_of(base.begin(), base.end(), is_hex);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// Space, tab, line feed, form feed and carriage return; a vertical tab is not white space here.
bool blank_patch(std::string_view patch) {
  return std::all_of(patch.begin(), patch.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
  });
}

std::string patch_hash(std::string_view patch) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, patch.data(), patch.size());
  uint8_t digest[32];
  blake3_hasher_finalize(&h, digest, sizeof digest);
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

Error invalid(std::string message) { return OverlayError::invalid(std::move(message)).to_error(); }

// What the patched index changes against the base: changed paths with the id of their new
// object, and deleted paths. Paths under a folder the listing skips are left out. A path that is
// not valid UTF-8 is kept in its lossy form without an id: its content is not read (the lossy
// form names no file), so it ends up among the deleted paths.
struct PatchChanges {
  std::vector<std::string> changed;
  std::vector<std::string> ids;  // ids[i]: the object of changed[i], or empty
  std::vector<std::string> deleted;
};

// Whether a git mode (octal text) is a regular file's, plain or executable: the only entries the
// listing of a commit's tree indexes. Symbolic links (120000) and submodules (160000) are not
// documents there, and 000000 stands for no entry at all.
bool file_mode(std::string_view mode) {
  if (mode.size() != 6) return false;
  uint32_t m = 0;
  for (char c : mode) {
    if (c < '0' || c > '7') return false;
    m = m * 8 + uint32_t(c - '0');
  }
  return m >= 0100000 && m < 0110000;
}

// Parses `git diff-index --cached -r -z --no-renames --raw`: NUL-separated pairs of
// ":<mode> <mode> <old id> <new id> <status>" and the path, empty pieces dropped. An entry that
// is a symbolic link or a submodule is taken as the tree listing takes it, as no document: a link
// added (or removed) changes nothing, and one that replaces a file deletes that file.
Result<PatchChanges> split_raw_diff(std::string_view out) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (start < out.size()) {
    size_t nul = out.find('\0', start);
    if (nul == std::string_view::npos) nul = out.size();
    if (nul > start) pieces.push_back(out.substr(start, nul - start));
    start = nul + 1;
  }
  PatchChanges changes;
  for (size_t i = 0; i + 1 < pieces.size(); i += 2) {
    std::string_view meta = pieces[i];
    std::vector<std::string_view> fields;
    for (size_t from = 0; from <= meta.size();) {
      size_t space = std::min(meta.find(' ', from), meta.size());
      fields.push_back(meta.substr(from, space - from));
      from = space + 1;
    }
    if (fields.size() != 5 || meta.front() != ':' || fields[3].empty() || fields[4].empty())
      return Error::invalid_data("git diff-index: unexpected entry '" + utf8::lossy(meta) + "'");
    std::string path = utf8::lossy(pieces[i + 1]);
    if (under_skipped_dir(path, Listing::kGit)) continue;
    const bool was_file = file_mode(fields[0].substr(1));
    const bool is_file = fields[4].front() != 'D' && file_mode(fields[1]);
    if (!is_file) {
      if (was_file) changes.deleted.push_back(std::move(path));
      continue;
    }
    changes.ids.emplace_back(utf8::is_valid(pieces[i + 1]) ? fields[3] : std::string_view());
    changes.changed.push_back(std::move(path));
  }
  return changes;
}

// Applies the patch to the scratch index (a copy of the base's) and lists what it changes.
Result<PatchChanges> apply_to_index(const std::string& checkout, const std::string& index,
                                    const std::string& base, std::string_view patch) {
  if (auto applied =
          git(checkout, index,
              {"apply", "--cached", "--binary", "--whitespace=nowarn", "--recount", "-"}, patch);
      !applied.ok())
    return invalid("patch does not apply to " + base + ": " + applied.error().to_string());
  KORVANE_ASSIGN_OR_RETURN(
      std::string raw,
      git(checkout, index, {"diff-index", "--cached", "-r", "-z", "--no-renames", "--raw", base}));
  return split_raw_diff(raw);
}

// has_commit on a thread of its own; nothing when no thread can be started.
std::optional<std::future<bool>> has_commit_async(const std::string& checkout,
                                                  const std::string& base) {
  try {
    return std::async(std::launch::async,
                      [&checkout, &base] { return has_commit(checkout, base); });
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

// A shard name as the update writes it: one file name inside shards/.
bool plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Whether the overlay shard `name` in `shard_dir` reads whole: it opens (records, strings and
// tombstones checked), its sorted-key maps match their checksums, and every document's content
// decodes. Searches of the user read any of it, so damage anywhere would fail each of them. An
// overlay shard holds one user's changed files only, so a repeated patch can afford the read.
Status check_overlay_shard(const std::string& shard_dir, const std::string& name) {
  if (!plain_file_name(name))
    return Error::invalid_data("overlay shard name " + debug_quote(name) + " is not a file name");
  KORVANE_ASSIGN_OR_RETURN(index::Shard shard, index::Shard::open(shard_dir + "/" + name));
  KORVANE_TRY_STATUS(shard.check_whole());
  std::string scratch;
  for (uint64_t docid = 0; docid < shard.doc_count(); ++docid) {
    Result<std::string_view> content = shard.content_view(uint32_t(docid), scratch);
    if (!content.ok()) return std::move(content).error();
  }
  if (std::optional<Error> cut = shard.cut_short_damage()) return std::move(*cut);
  return ok_status();
}

}  // namespace

Result<OverlayReport> apply_worktree_patch(const std::string& data_dir, const cas::Cas& cache,
                                           std::string_view repo, std::string_view user,
                                           std::string_view base, std::string_view patch,
                                           const OverlayOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  if (!valid_team_user(user)) return invalid("invalid user name '" + std::string(user) + "'");
  if (!valid_base(base))
    return invalid("base must be a full commit id, got '" + std::string(base) + "'");
  if (patch.size() > kMaxOverlayPatchBytes)
    return invalid("patch over " + std::to_string(kMaxOverlayPatchBytes) + " bytes");
  auto repo_state = load_state(data_dir, repo);
  if (!repo_state.ok()) return OverlayError::unknown_repo(std::string(repo)).to_error();
  if (repo_state->plain)
    return invalid("'" + std::string(repo) + "' is a plain folder, not a git repo");
  const std::string checkout = repo_state->path;
  const std::string lower_base = ascii_lower(base);

  const std::string user_dir = data_dir + "/team/" + std::string(user);
  const std::string shard_dir = user_dir + "/shards";
  KORVANE_TRY_STATUS(create_private_dir(shard_dir));
  auto lock = RepoLock::acquire(user_dir, repo, options.lock_wait);
  if (!lock.ok() && lock.error().kind() == ErrorKind::kBusy)
    return Error("another update of this overlay is still running", ErrorKind::kBusy);
  if (!lock.ok()) return std::move(lock).error();

  const std::string state_path = overlay_state_path(data_dir, user, repo);
  std::optional<OverlayState> previous;
  if (auto s = read_overlay_state(state_path); s.ok()) previous = std::move(*s);
  const std::string hash = patch_hash(patch);
  OverlayReport report;
  report.repo = std::string(repo);
  report.user = std::string(user);
  report.base = lower_base;
  auto finish = [&]() -> OverlayReport {
    report.elapsed_ms = elapsed_ms(start);
    return report;
  };

  if (previous && previous->patch_hash == hash && previous->base == lower_base) {
    // The overlay in force is this patch's, unless the shard it names cannot be read: then it is
    // built again as for a new patch, and the damaged shard retired, so that the hook's regular
    // re-send mends what every search of the user would otherwise fail on.
    Status readable =
        previous->shard ? check_overlay_shard(shard_dir, *previous->shard) : ok_status();
    if (readable.ok()) {
      report.docs = report.changed = previous->changed.size();
      report.deleted = previous->deleted.size();
      report.unchanged = true;
      return finish();
    }
    log::warn(kTarget, "overlay shard cannot be read; building the overlay again",
              {{"repo", report.repo},
               {"user", report.user},
               {"shard", shard_dir + "/" + *previous->shard},
               {"error", readable.error().to_string()}});
  }

  if (blank_patch(patch)) {
    // The state goes first: a shard nobody names is swept by pruning, while a state naming a
    // vanished shard would go on hiding its deleted paths.
    if (previous) {
      if (::unlink(state_path.c_str()) != 0 && errno != ENOENT)
        return Error::from_errno("removing " + state_path, errno);
      if (previous->shard && plain_file_name(*previous->shard))
        retire_shard(shard_dir + "/" + *previous->shard);
    }
    drop_base_index(base_index_dir(user_dir), repo);
    report.cleared = true;
    return finish();
  }

  const std::string tmp_dir = user_dir + "/tmp";
  KORVANE_TRY_STATUS(create_private_dir(tmp_dir));
  const std::string index = tmp_dir + "/" + std::string(repo) + ".index";
  const std::string bases_dir = base_index_dir(user_dir);
  std::optional<PatchChanges> changes;
  std::optional<bool> base_present;
  remove_index_file(index);
  if (copy_kept_base_index(bases_dir, repo, lower_base, index)) {
    // With the base's index at hand, checking that the checkout still has the base is the longest
    // wait: it runs beside the patching, whose outcome counts only when the base is there.
    auto known = has_commit_async(checkout, lower_base);
    auto made = apply_to_index(checkout, index, lower_base, patch);
    remove_index_file(index);
    base_present = known ? known->get() : has_commit(checkout, lower_base);
    if (*base_present && made.ok())
      changes = std::move(*made);
    else  // A failure may come from a damaged copy: the base is read anew below.
      drop_base_index(bases_dir, repo);
  }
  if (!changes) {
    if (!base_present) base_present = has_commit(checkout, lower_base);
    if (!*base_present) {
      fetch_on_demand(data_dir, repo, checkout, options.fetch_timeout);
      if (!has_commit(checkout, lower_base))
        return OverlayError::unknown_base(lower_base).to_error();
    }
    auto read = read_base_index(checkout, bases_dir, repo, lower_base, index);
    auto made = read.ok() ? apply_to_index(checkout, index, lower_base, patch)
                          : Result<PatchChanges>(std::move(read).error());
    remove_index_file(index);
    if (!made.ok()) return std::move(made).error();
    changes = std::move(*made);
  }
  std::vector<std::string>& changed = changes->changed;
  std::vector<std::string>& deleted = changes->deleted;

  std::vector<std::string> to_read, ids;
  for (size_t i = 0; i < changed.size(); ++i) {
    const std::string& p = changed[i];
    if (!is_secret_path(p) && p.find('\n') == std::string::npos && !changes->ids[i].empty()) {
      to_read.push_back(p);
      ids.push_back(changes->ids[i]);
    }
  }
  KORVANE_ASSIGN_OR_RETURN(std::vector<TreeBlob> blobs, read_blobs(checkout, ids, to_read));
  std::vector<SourceFile> files;
  files.reserve(blobs.size());
  for (TreeBlob& b : blobs) {
    if (b.content.find('\r') != std::string::npos) b.content = normalize_crlf(b.content);
    files.push_back({std::move(b.path), std::move(b.content)});
  }
  blobs.clear();
  std::vector<PreparedDoc> docs = extract_docs(std::move(files), cache);

  std::vector<std::string> doc_paths;
  doc_paths.reserve(docs.size());
  for (const PreparedDoc& d : docs) doc_paths.push_back(d.meta.path);
  std::sort(doc_paths.begin(), doc_paths.end());
  std::vector<std::string> kept;
  for (std::string& p : changed) {
    if (std::binary_search(doc_paths.begin(), doc_paths.end(), p))
      kept.push_back(std::move(p));
    else
      deleted.push_back(std::move(p));
  }
  std::sort(kept.begin(), kept.end());
  std::sort(deleted.begin(), deleted.end());
  deleted.erase(std::unique(deleted.begin(), deleted.end()), deleted.end());

  const size_t doc_count = docs.size();
  KORVANE_ASSIGN_OR_RETURN(std::optional<std::string> shard_path,
                           write_shard(shard_dir, repo, std::move(docs)));
  OverlayState state;
  state.repo = std::string(repo);
  state.user = std::string(user);
  state.base = lower_base;
  if (shard_path) {
    size_t slash = shard_path->rfind('/');
    state.shard =
        utf8::lossy(slash == std::string::npos ? *shard_path : shard_path->substr(slash + 1));
  }
  state.changed = std::move(kept);
  state.deleted = std::move(deleted);
  state.patch_hash = hash;
  state.updated_at = iso_now();
  if (auto saved = save_overlay(data_dir, state); !saved.ok()) {
    // No state names the new shard: it must not stay in the folder the user's view layers.
    if (shard_path) retire_shard(*shard_path);
    return std::move(saved).error();
  }
  if (options.after_save_for_testing) options.after_save_for_testing();
  if (previous && previous->shard && previous->shard != state.shard &&
      plain_file_name(*previous->shard))
    retire_shard(shard_dir + "/" + *previous->shard);

  report.docs = doc_count;
  report.changed = state.changed.size();
  report.deleted = state.deleted.size();
  finish();
  log::debug(kTarget, "team overlay",
             {{"repo", report.repo},
              {"user", report.user},
              {"docs", report.docs},
              {"deleted", report.deleted},
              {"ms", report.elapsed_ms}});
  return report;
}

}  // namespace korvane::ingest
