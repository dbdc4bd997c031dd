#include "index/pending_deletions.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <unordered_set>

#include "core/file_util.h"
#include "core/log.h"
#include "core/quoting.h"
#include "core/ulid.h"
#include "core/utf8.h"
#include "index/crc32c.h"
#include "index/folder_lock.h"
#include "types/json.h"

namespace korvane::index {
namespace {

constexpr std::string_view kTarget = "korvane_index::set";
constexpr std::string_view kPrefix = "deletions-";
constexpr std::string_view kChecksumKey = "crc32c";
// A record's temporary file: its final name, this text, and the writer's process id.
constexpr std::string_view kTmpInfix = ".tmp.";
// Age after which a temporary file is removed whatever is known of its writer.
constexpr int64_t kLeftoverSecs = 3600;

std::string base_name(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Error bad(std::string what) { return Error::invalid_data("pending deletions: " + std::move(what)); }

// A shard file name as a record names its anchor: no folder part.
bool plain_file_name(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos && name != "." && name != "..";
}

Status write_all(int fd, std::string_view bytes, const std::string& path) {
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error::from_errno("writing " + path, n < 0 ? errno : EIO);
    done += size_t(n);
  }
  return ok_status();
}

}  // namespace

namespace {

// The record without its checksum, as the checksum covers it.
OrderedJson pending_object(const PendingDeletion& d) {
  OrderedJson j = OrderedJson::object();
  j["repo"] = d.repo;
  j[d.anchor_included ? "from" : "after"] = d.anchor;
  if (d.all) {
    j["all"] = true;
  } else {
    j["paths"] = d.paths;
  }
  return j;
}

// Eight lowercase hex digits of the masked CRC-32C of `body`.
std::string checksum_text(std::string_view body) {
  char out[9];
  std::snprintf(out, sizeof out, "%08x", unsigned(crc32c_mask(crc32c(as_bytes(body)))));
  return out;
}

}  // namespace

std::string encode_pending(const PendingDeletion& d) {
  OrderedJson j = pending_object(d);
  j[std::string(kChecksumKey)] = checksum_text(dump_json(j));
  return dump_json(j) + "\n";
}

Result<PendingDeletion> decode_pending(std::string_view text) {
  std::optional<Json> parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return bad("not a JSON object");
  const Json& j = *parsed;
  // A key the writer never writes is damage (a flipped byte in a key's name), not a record of
  // another kind: reading past it could take a record for one without a checksum.
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    if (key != "repo" && key != "after" && key != "from" && key != "all" && key != "paths" &&
        key != kChecksumKey)
      return bad("unknown key " + json_quote(key));
  }
  PendingDeletion d;
  auto repo = j.find("repo");
  if (repo == j.end() || !repo->is_string()) return bad("no repository");
  d.repo = repo->get<std::string>();
  auto after = j.find("after"), from = j.find("from");
  if ((after == j.end()) == (from == j.end())) return bad("needs exactly one of after and from");
  auto anchor = after != j.end() ? after : from;
  if (!anchor->is_string() || !plain_file_name(anchor->get_ref<const std::string&>()))
    return bad("the anchor is not a file name");
  d.anchor = anchor->get<std::string>();
  d.anchor_included = from != j.end();
  if (auto all = j.find("all"); all != j.end()) {
    if (!all->is_boolean()) return bad("all is not true or false");
    d.all = all->get<bool>();
  }
  if (auto paths = j.find("paths"); paths != j.end()) {
    if (!paths->is_array()) return bad("paths is not a list");
    for (const Json& p : *paths) {
      if (!p.is_string()) return bad("a path is not a string");
      d.paths.push_back(p.get<std::string>());
    }
  }
  // The checksum covers the record as its writer encodes it: whatever damage leaves it decoding
  // to another record (a changed path, repository or anchor, a key dropped) fails the check.
  // Records of the previous release have none; a record of this one cannot lose its checksum to
  // a flipped byte (the key would be unknown) or a cut (the object would not close).
  if (auto sum = j.find(std::string(kChecksumKey)); sum != j.end()) {
    if (!sum->is_string() ||
        sum->get_ref<const std::string&>() != checksum_text(dump_json(pending_object(d))))
      return bad("the record does not match its checksum");
  }
  return d;
}

Result<std::string> write_pending(const std::string& dir, const PendingDeletion& d) {
  const std::string base = dir.empty() || dir.back() == '/' ? dir : dir + "/";
  const std::string path =
      base + std::string(kPrefix) + new_ulid() + "." + std::string(kPendingExtension);
  const std::string tmp = path + std::string(kTmpInfix) + std::to_string(::getpid());
  const std::string bytes = encode_pending(d);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error::from_errno("creating " + tmp, errno);
  Status written = write_all(fd, bytes, tmp);
  if (written.ok() && ::fsync(fd) != 0) written = Error::from_errno("syncing " + tmp, errno);
  ::close(fd);
  if (!written.ok()) {
    ::unlink(tmp.c_str());
    return std::move(written).error();
  }
  {
    // No open of the folder is listing it while the name appears.
    FolderLock lock(dir, FolderLock::Mode::kExclusive);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      const int err = errno;
      ::unlink(tmp.c_str());
      return Error::from_errno("renaming " + tmp + " to " + path, err);
    }
  }
  if (Status synced = fsync_dir(dir.empty() ? "." : dir); !synced.ok()) {
    ::unlink(path.c_str());
    return std::move(synced).error();
  }
  return path;
}

std::optional<size_t> anchor_index(const std::vector<Shard>& shards, const PendingDeletion& d) {
  for (size_t i = 0; i < shards.size(); ++i)
    if (base_name(shards[i].path()) == d.anchor) return i;
  return std::nullopt;
}

std::vector<uint32_t> reached_in(const Shard& s, const PendingDeletion& d) {
  std::vector<uint32_t> ids;
  if (!d.all && d.paths.empty()) return ids;
  std::vector<char> ours(s.repos().size(), 0);
  bool any = false;
  for (size_t r = 0; r < ours.size(); ++r) {
    ours[r] = s.repos()[r] == d.repo;
    any = any || ours[r];
  }
  if (!any) return ids;
  std::unordered_set<std::string_view> paths(d.paths.begin(), d.paths.end());
  for (uint64_t d64 = 0; d64 < s.doc_count() && d64 <= UINT32_MAX; ++d64) {
    const uint32_t id = uint32_t(d64);
    if (s.is_deleted(id)) continue;
    std::optional<DocView> v = s.doc_view(id);
    if (!v || v->repo_id >= ours.size() || !ours[v->repo_id]) continue;
    if (!d.all) {
      // Records name paths as the visible list shows them: invalid UTF-8 replaced.
      std::string replaced;
      std::string_view path = v->path;
      if (!utf8::is_valid(path)) path = replaced = utf8::lossy(path);
      if (paths.count(path) == 0) continue;
    }
    ids.push_back(id);
  }
  return ids;
}

DocsByShard reached_by(const std::vector<Shard>& shards, const PendingDeletion& d) {
  DocsByShard out;
  std::optional<size_t> anchor = anchor_index(shards, d);
  if (!anchor) return out;
  for (size_t i = *anchor + (d.anchor_included ? 0 : 1); i < shards.size(); ++i) {
    std::vector<uint32_t> ids = reached_in(shards[i], d);
    if (!ids.empty()) out.emplace_back(i, std::move(ids));
  }
  return out;
}

namespace {

// The repository a record's text names, when it still reads that far: the key comes first, so a
// record cut short or damaged further on still names it.
std::optional<std::string> repo_named_in(std::string_view text) {
  std::optional<std::string> repo;
  std::string key;
  auto cb = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (depth == 1 && event == Json::parse_event_t::key && parsed.is_string()) {
      key = parsed.get<std::string>();
    } else if (depth == 1 && event == Json::parse_event_t::value && key == "repo" && !repo &&
               parsed.is_string() && !parsed.get_ref<const std::string&>().empty()) {
      repo = parsed.get<std::string>();
    }
    return true;
  };
  // Parsing stops at the damage; what was read before it counts.
  [[maybe_unused]] Json parsed =
      Json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
  return repo;
}

// The damage of a record, ending with the re-index that replaces what it may hide.
DamagedPending damaged_record(const std::string& path, std::optional<std::string> repo,
                              const Error& cause) {
  std::string repair =
      repo ? "to mend it, re-index its repository: korvane reindex --repo " + shell_word(*repo)
           : std::string("to mend it, re-index every repository: korvane reindex --all");
  Error e = Error::invalid_data("damaged record of pending deletions " + path + ": " +
                                cause.to_string() + " (" + repair + ")");
  return DamagedPending{path, std::move(repo), std::move(e)};
}

}  // namespace

std::vector<PendingFile> read_pending(const std::string& dir, const std::vector<std::string>& names,
                                      std::vector<DamagedPending>* damaged) {
  std::vector<PendingFile> out;
  std::vector<DamagedPending> bad_ones;
  const std::string base = dir.empty() || dir.back() == '/' ? dir : dir + "/";
  for (const std::string& name : names) {
    if (!name.starts_with(kPrefix) || !name.ends_with("." + std::string(kPendingExtension)))
      continue;
    const std::string path = base + name;
    Result<std::string> text = read_file(path);
    if (!text.ok()) {
      // Removed since the listing: its run wrote its deletions into the shards before that.
      if (text.error().sys_errno() == ENOENT) continue;
      bad_ones.push_back(damaged_record(path, std::nullopt, text.error()));
      continue;
    }
    Result<PendingDeletion> d = decode_pending(*text);
    if (!d.ok()) {
      bad_ones.push_back(damaged_record(path, repo_named_in(*text), d.error()));
      continue;
    }
    out.push_back(PendingFile{path, std::move(*d), {}, false});
  }
  // In the order they were written (their names hold ULIDs).
  std::sort(out.begin(), out.end(),
            [](const PendingFile& a, const PendingFile& b) { return a.path < b.path; });
  std::sort(bad_ones.begin(), bad_ones.end(),
            [](const DamagedPending& a, const DamagedPending& b) { return a.path < b.path; });
  for (DamagedPending& b : bad_ones) {
    if (damaged != nullptr) {
      damaged->push_back(std::move(b));
    } else {
      log::warn(kTarget, "ignoring a damaged record of pending deletions",
                {{"path", b.path}, {"error", b.error.to_string()}});
    }
  }
  return out;
}

std::vector<PendingFile> list_pending(const std::string& dir,
                                      std::vector<DamagedPending>* damaged) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return {};
  while (struct dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  return read_pending(dir, names, damaged);
}

bool may_concern(const std::vector<DamagedPending>& damaged, std::string_view repo) {
  return std::any_of(damaged.begin(), damaged.end(),
                     [&](const DamagedPending& d) { return !d.repo || *d.repo == repo; });
}

void apply_pending(std::vector<Shard>& shards, std::vector<PendingFile>& records) {
  // Each record is worked out over the deletions the records before it hid already.
  for (PendingFile& p : records) {
    p.anchored = anchor_index(shards, p.deletion).has_value();
    p.hidden = reached_by(shards, p.deletion);
    for (const auto& [i, ids] : p.hidden) shards[i].hide_docs(ids);
  }
}

size_t sweep_pending_leftovers(const std::string& dir) {
  size_t count = 0;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return 0;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    const std::string infix = "." + std::string(kPendingExtension) + std::string(kTmpInfix);
    if (n.starts_with(kPrefix) && n.find(infix) != std::string_view::npos) names.emplace_back(n);
  }
  ::closedir(d);
  const std::string base = dir.empty() || dir.back() == '/' ? dir : dir + "/";
  for (const std::string& name : names) {
    const std::string path = base + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string_view digits = std::string_view(name).substr(name.rfind('.') + 1);
    int64_t pid = 0;
    bool number = !digits.empty() && digits.size() <= 10;
    for (char c : digits) {
      if (c < '0' || c > '9') number = false;
      if (number) pid = pid * 10 + (c - '0');
    }
    const bool gone =
        number && pid > 1 && pid <= INT32_MAX && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
    const std::time_t now = std::time(nullptr);
    const bool old = now > st.st_mtime && int64_t(now - st.st_mtime) > kLeftoverSecs;
    if ((gone || old) && ::unlink(path.c_str()) == 0) {
      ++count;
      log::info(kTarget, "removed a temporary file left behind",
                {{"path", path}, {"why", gone ? "its writer is gone" : "older than an hour"}});
    }
  }
  return count;
}

}  // namespace korvane::index
