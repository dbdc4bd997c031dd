/*
 * Writes, reads and acts on merge records: text files that name a compound shard and, for each
 * input, the docids it copied. encode and decode keep the line format. published_merge_records and
 * hide_stopped_merges_deletions let an open treat a published but unfinished merge as done.
 * finish_stopped_merges decodes each record and hands it to finish_one, which either drops the
 * record or forwards the inputs' late deletions into the compound shard and removes the inputs
 * under the publication and folder locks. A copied document's compound docid is its position: the
 * earlier inputs' copied counts, then its rank among its own input's copied docids.
 */
#include "index/merge_record.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "core/file_util.h"
#include "core/log.h"
#include "index/folder_lock.h"
#include "index/publication_lock.h"
#include "index/shard_set.h"
#include "types/blob_id.h"

namespace korvane::index {
namespace {

constexpr std::string_view kTarget = "korvane_index::set";
constexpr std::string_view kMagic = "VRMERGE1";
constexpr std::string_view kShardExt = ".vrsk";

std::string in_dir(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return dir.back() == '/' ? dir + std::string(name) : dir + "/" + std::string(name);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The names in `dir`; nothing when it cannot be listed.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) out.emplace_back(e->d_name);
  ::closedir(d);
  return out;
}

// Needs one character or more before ".merging": "x.merging" passes, while ".merging" alone (8
// characters, not more than 8) and a name with anything after "merging" fail.
bool is_record_name(std::string_view name) {
  return name.size() > kMergeRecordExt.size() + 1 && name.ends_with(kMergeRecordExt) &&
         name[name.size() - kMergeRecordExt.size() - 1] == '.';
}

// A plain file name of the folder: no separator, no blank, not "." or "..".
bool plain_name(std::string_view name) {
  // Blanks and newlines are refused because a record line splits its name from its hex at the
  // first blank, and the text splits into lines at '\n'.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/ \n") == std::string_view::npos;
}

// Takes only lowercase digits and an even length; "0a" gives the single byte 0x0a, an uppercase
// letter or an odd length gives nothing, and empty input gives an empty string.
std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = char(hi << 4 | lo);
  }
  return out;
}

Error bad_record(std::string_view why) {
  return Error::invalid_data("merge record: " + std::string(why));
}

// Removes a merged input: unlinked, or else parked as "….stale" for the next open to remove.
Status remove_input(const std::string& path) {
  // A file that is already gone counts as removed.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return ok_status();
  const int unlink_err = errno;
  std::string parked = path;
  // "shard-X.vrsk" is parked as "shard-X.stale"; a path without the extension just gets ".stale"
  // appended.
  if (parked.ends_with(kShardExt)) parked.resize(parked.size() - kShardExt.size());
  parked += ".stale";
  if (::rename(path.c_str(), parked.c_str()) == 0) return ok_status();
  const int rename_err = errno;
  // The error carries the unlink errno, not the rename's.
  return Error("cannot remove merged shard " + path + " (" + std::strerror(unlink_err) +
                   ") nor park it (" + std::strerror(rename_err) + ")",
               ErrorKind::kIo, unlink_err);
}

// Finishes or undoes the merge of one record (header).
Status finish_one(const std::string& dir, const std::string& record_path, const MergeRecord& rec) {
  const std::string compound_path = in_dir(dir, rec.compound);
  std::vector<size_t> present;  // inputs still there, oldest first
  for (size_t j = 0; j < rec.inputs.size(); ++j)
    if (exists(in_dir(dir, rec.inputs[j].name))) present.push_back(j);
  // Either case only unlinks the record, ignoring whether that succeeds, and leaves every shard
  // file as it is.
  if (!exists(compound_path) || present.empty()) {
    // Stopped before its compound shard took its name (nothing was published: the inputs are the
    // folder), or after its last input went.
    ::unlink(record_path.c_str());
    log::info(kTarget, "removed the record of a merge that was stopped",
              {{"path", record_path}, {"published", exists(compound_path) ? "yes" : "no"}});
    return ok_status();
  }
  PublicationLock publication;
  KORVANE_TRY_STATUS(publication.acquire(dir));
  // Readers leave these inputs out already (published_merge_records): what records of pending
  // deletions hide in them matters no more, only what was deleted in them since they were copied.
  KORVANE_ASSIGN_OR_RETURN(Shard compound_shard, Shard::open(compound_path));
  Shard* compound = &compound_shard;
  // Indexed like rec.inputs. An input whose open fails with ENOENT stays empty and is skipped
  // below; one that fails otherwise is removed at once, unlocked and without forwarding.
  std::vector<std::optional<Shard>> inputs(rec.inputs.size());
  for (size_t j : present) {
    Result<Shard> in = Shard::open(in_dir(dir, rec.inputs[j].name));
    if (in.ok()) {
      inputs[j] = std::move(*in);
    } else if (in.error().sys_errno() != ENOENT) {
      // Its documents are in the compound shard; what it deleted since cannot be read.
      log::warn(kTarget, "removing a merged shard that does not open",
                {{"error", in.error().to_string()}});
      KORVANE_TRY_STATUS(remove_input(in_dir(dir, rec.inputs[j].name)));
    }
  }
  // Compares against the path built by in_dir, so a match needs the same spelling as Shard::open
  // was given.
  auto find = [&](const std::string& path) -> Shard* {
    for (std::optional<Shard>& in : inputs)
      if (in && in->path() == path) return &*in;
    return nullptr;
  };
  // The compound shard's docid of each input's first copied document.
  std::vector<uint64_t> base(rec.inputs.size(), 0);
  // Counts every input of the record, present or not, since the compound shard holds all their
  // copies: copied counts 3, 5 and 2 give bases 0, 3 and 8.
  for (size_t j = 1; j < rec.inputs.size(); ++j)
    base[j] = base[j - 1] + rec.inputs[j - 1].copied.cardinality();
  // Readers find the inputs or not, never half of them.
  FolderLock folder(dir, FolderLock::Mode::kExclusive);
  size_t removed = 0, forwarded = 0;
  // Walks the present inputs newest first, so the oldest input is removed last.
  for (size_t k = present.size(); k-- > 0;) {
    const size_t j = present[k];
    Shard* in = find(in_dir(dir, rec.inputs[j].name));
    if (in == nullptr) continue;
    // Under the input's lock, as a merge removes it: a deleter that comes after finds it gone.
    Status locked = in->lock_exclusive();
    if (!locked.ok()) {
      // The input vanished since it was opened: nothing to forward or remove.
      if (locked.error().sys_errno() == ENOENT) continue;
      return std::move(locked).error();
    }
    // When still_at_path reports false, the input is unlocked and left in place.
    if (!in->still_at_path()) {
      in->unlock_file();
      continue;
    }
    // Deletions the input got since its documents were copied go to their copies.
    std::vector<uint32_t> late;
    // Tombstones that fail to parse forward nothing, yet the input is still removed.
    if (auto t = in->parse_tombstones_locked(); t.ok()) {
      const std::vector<uint32_t> copied = rec.inputs[j].copied.to_vector();
      // Relies on to_vector's ascending order to give each copied docid's rank r: with copied {2,
      // 5, 9}, base 3 and docid 5 tombstoned, compound docid 3 + 1 = 4 is deleted.
      for (size_t r = 0; r < copied.size(); ++r)
        if (t->contains(copied[r])) late.push_back(uint32_t(base[j] + r));
    }
    if (!late.empty()) {
      // On failure the input and the record both stay, so a later run goes through this input
      // again.
      if (Status st = compound->delete_docs(late); !st.ok()) {
        in->unlock_file();
        return std::move(st).error();
      }
      forwarded += late.size();
    }
    // Removed before unlocking, so the removal happens under the input's lock.
    Status gone = remove_input(in->path());
    in->unlock_file();
    KORVANE_TRY_STATUS(std::move(gone));
    ++removed;
  }
  // A failed sync is only logged; the record is still removed.
  if (Status st = fsync_dir(dir); !st.ok())
    log::warn(kTarget, "cannot sync folder after removing merged shards",
              {{"error", st.error().to_string()}});
  ::unlink(record_path.c_str());
  log::info(kTarget, "finished a merge that was stopped after its compound shard took its place",
            {{"compound", compound_path}, {"removed", removed}, {"forwarded", forwarded}});
  return ok_status();
}

}  // namespace

// Yields "VRMERGE1\ncompound <name>\n", one "input <name> <hex>\n" line per input, then "end\n".
std::string encode_merge_record(const MergeRecord& r) {
  std::string out(kMagic);
  out += "\ncompound " + r.compound + "\n";
  for (const MergeRecord::Input& in : r.inputs)
    out += "input " + in.name + " " + to_hex(in.copied.serialize()) + "\n";
  out += "end\n";
  return out;
}

Result<MergeRecord> decode_merge_record(std::string_view text) {
  std::vector<std::string_view> lines;
  // Every line must end in '\n', so text without a final newline fails as cut short; empty text
  // gives no lines and fails as bad magic.
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) return bad_record("cut short");
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  // Three lines at least: magic, compound and end. A record with no input lines decodes with empty
  // inputs.
  if (lines.size() < 3 || lines.front() != kMagic) return bad_record("bad magic");
  if (lines.back() != "end") return bad_record("cut short");
  MergeRecord r;
  constexpr std::string_view kCompound = "compound ", kInput = "input ";
  if (!lines[1].starts_with(kCompound)) return bad_record("no compound shard");
  r.compound = std::string(lines[1].substr(kCompound.size()));
  if (!plain_name(r.compound)) return bad_record("bad compound shard name");
  // Every line between the compound line and "end" must be an input line.
  for (size_t i = 2; i + 1 < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (!line.starts_with(kInput)) return bad_record("unknown line");
    line.remove_prefix(kInput.size());
    // The name ends at the first blank, which plain_name keeps out of names; everything after it
    // must be hex.
    const size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return bad_record("input without its documents");
    MergeRecord::Input in;
    in.name = std::string(line.substr(0, blank));
    if (!plain_name(in.name)) return bad_record("bad input name");
    std::optional<std::string> bytes = from_hex(line.substr(blank + 1));
    if (!bytes) return bad_record("bad hex");
    KORVANE_ASSIGN_OR_RETURN(in.copied, DocidBitmap::deserialize(as_bytes(*bytes)));
    r.inputs.push_back(std::move(in));
  }
  return r;
}

// "/d/shard-X.vrsk" gives "/d/shard-X.merging"; a path without ".vrsk" gets ".merging" appended.
std::string merge_record_path(const std::string& compound_path) {
  std::string p = compound_path;
  if (p.ends_with(kShardExt)) p.resize(p.size() - kShardExt.size());
  return p + "." + std::string(kMergeRecordExt);
}

Status write_merge_record(const std::string& dir, const MergeRecord& r) {
  return atomic_write(merge_record_path(in_dir(dir, r.compound)), encode_merge_record(r));
}

bool has_merge_records(const std::string& dir) {
  for (const std::string& name : names_in(dir))
    if (is_record_name(name)) return true;
  return false;
}

std::vector<MergeRecord> published_merge_records(const std::string& dir,
                                                 const std::vector<std::string>& names) {
  std::vector<MergeRecord> out;
  for (const std::string& name : names) {
    if (!is_record_name(name)) continue;
    Result<std::string> text = read_file(in_dir(dir, name));
    if (!text.ok()) continue;
    Result<MergeRecord> rec = decode_merge_record(*text);
    if (!rec.ok()) continue;
    // A compound shard missing from the listing means the merge stopped before publishing, so its
    // record is left out here.
    if (std::find(names.begin(), names.end(), rec->compound) == names.end()) continue;
    out.push_back(std::move(*rec));
  }
  return out;
}

void hide_stopped_merges_deletions(const std::string& dir, const MergeRecord& rec,
                                   Shard& compound) {
  std::vector<uint32_t> hidden;
  // The same position rule as finish_one.
  uint64_t base = 0;
  for (const MergeRecord::Input& input : rec.inputs) {
    const uint64_t copied_count = input.copied.cardinality();
    Result<Shard> in = Shard::open(in_dir(dir, input.name));
    // An input that does not open hides nothing, but its count still moves base on at the end of
    // the loop so that later inputs' positions stay right.
    if (in.ok()) {
      const std::vector<uint32_t> copied = input.copied.to_vector();
      for (size_t r = 0; r < copied.size(); ++r)
        if (in->is_deleted(copied[r])) hidden.push_back(uint32_t(base + r));
    }
    base += copied_count;
  }
  if (!hidden.empty()) compound.hide_docs(hidden);
}

Status finish_stopped_merges(const std::string& dir) {
  // A temporary name has ".merging.tmp." inside it and so never passes is_record_name; failed
  // unlinks are ignored.
  for (const std::string& name : names_in(dir)) {
    // A record's temporary file, left by a merge killed while writing it: no merge writes one now.
    if (name.find("." + std::string(kMergeRecordExt) + ".tmp.") != std::string::npos)
      ::unlink(in_dir(dir, name).c_str());
  }
  // Listed again so that the temporaries just removed are not seen.
  for (const std::string& name : names_in(dir)) {
    if (!is_record_name(name)) continue;
    const std::string path = in_dir(dir, name);
    Result<std::string> text = read_file(path);
    if (!text.ok()) {
      // A record removed between listing and reading is passed over.
      if (text.error().sys_errno() == ENOENT) continue;
      return std::move(text).error().context("reading " + path);
    }
    Result<MergeRecord> rec = decode_merge_record(*text);
    if (!rec.ok()) {
      // Written whole by rename: only a damaged disk gives one. What it named is unknown.
      log::warn(kTarget, "removing a merge record that does not decode",
                {{"path", path}, {"error", rec.error().to_string()}});
      ::unlink(path.c_str());
      continue;
    }
    // The first record that fails to finish stops the loop; records after it are left for a later
    // call.
    KORVANE_TRY_STATUS(
        finish_one(dir, path, *rec).context("finishing the merge recorded in " + path));
  }
  return ok_status();
}

}  // namespace korvane::index
