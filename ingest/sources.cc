/*
 * Keeps the list of remembered sources as JSON in <data_dir>/sources.json, turning each Source
 * into and out of a record whose "kind" comes from one table of names. Reading a missing file
 * yields an empty list. Every change runs under SourcesLock: it loads the list, edits it and
 * writes it to a fixed temporary file that is synced and then renamed over the real one.
 * add_source merges a source equal to one already stored instead of adding it twice, and
 * remove_source drops every entry matching by spec, label or parsed equivalent.
 */
#include "ingest/sources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "core/file_util.h"
#include "core/log.h"
#include "core/utf8.h"
#include "ingest/json_records.h"
#include "ingest/lock_file.h"
#include "ingest/source_spec.h"

namespace korvane::ingest {
namespace {

// file is the "kind" value written to and read from the JSON file; display is the spelling
// returned by source_kind_display_name.
struct KindNames {
  SourceKind kind;
  std::string_view file;
  std::string_view display;
};
// Both name lookups and the parse error's list of expected variants read this table, so a kind
// missing from it can be neither written by name nor read back.
constexpr KindNames kKinds[] = {
    {SourceKind::kLocalDir, "local_dir", "LocalDir"},
    {SourceKind::kGithubOwner, "github_owner", "GithubOwner"},
    {SourceKind::kGithubRepo, "github_repo", "GithubRepo"},
    {SourceKind::kAzdoProject, "azdo_project", "AzdoProject"},
    {SourceKind::kAzdoRepo, "azdo_repo", "AzdoRepo"},
    {SourceKind::kGitUrl, "git_url", "GitUrl"},
};

constexpr std::string_view kTarget = "korvane_ingest::sources";

// Serialises the writers of one sources file (the command line, a server's import thread, the
// hooks): each holds <data_dir>/sources.lock across load, change and save, so no update is lost
// and only one writer at a time uses the fixed temporary name. A lock file older than a minute,
// or one whose process is gone from this host, was left by a writer that died.
class SourcesLock {
 public:
  static constexpr uint64_t kStaleSecs = 60;
  // At 25 ms between attempts this allows roughly 400 tries before reporting busy.
  static constexpr std::chrono::seconds kWait{10};

  static Result<SourcesLock> acquire(const std::string& data_dir) {
    SourcesLock lock;
    const std::string path = data_dir + "/sources.lock";
    auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      int failure = 0;
      switch (LockFile::create(path, &lock.file_, &failure)) {
        case LockFile::Outcome::kCreated:
          return lock;
        case LockFile::Outcome::kExists: {
          // Only the file judged stale goes: one that vanished meanwhile is simply tried again,
          // since removing by name could take away the lock another process just created.
          struct stat judged {};
          // Retried at once without sleeping or checking the deadline, since the holder has just
          // gone.
          if (::lstat(path.c_str(), &judged) != 0) continue;
          // A writer killed outright (a hook that overran its time, kill -9) leaves the file
          // behind: on this host a holder that is gone is taken over at once, whatever its age.
          std::optional<pid_t> dead = LockFile::dead_holder(path);
          if (dead) {
            log::warn(kTarget, "taking over the sources lock of a process that is gone",
                      {{"path", path}, {"pid", int64_t(*dead)}});
            LockFile::remove_left_behind(path, judged);
            continue;
          }
          if (LockFile::is_stale(judged, kStaleSecs)) {
            log::warn(kTarget, "taking over a stale sources lock", {{"path", path}});
            LockFile::remove_left_behind(path, judged);
            continue;
          }
          // A live, fresh lock: leave the switch to check the deadline and sleep before trying
          // again.
          break;
        }
        case LockFile::Outcome::kFailed:
          return LockFile::creation_error(path, failure);
      }
      if (std::chrono::steady_clock::now() >= deadline)
        return Error("the sources file is busy: another korvane process holds " + path,
                     ErrorKind::kBusy);
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }

 private:
  LockFile file_;
};

// Only A to Z are folded, so "Vendor" equals "vendor" while bytes beyond ASCII must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Readers see either the old file or the complete new one: the bytes go to a temporary file with
// owner-only permissions, short writes and EINTR are retried, and fsync runs before the rename
// replaces sources.json. The fixed temporary name relies on the caller holding the lock. A failure
// to sync the directory afterwards is ignored.
Status write_sources_file(const std::string& data_dir, const std::string& bytes) {
  const std::string tmp = data_dir + "/.sources.json.tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error::from_errno("writing " + tmp, errno);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Error::from_errno("writing " + tmp, e);
    }
    done += size_t(n);
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return Error::from_errno("writing " + tmp, e);
  }
  ::close(fd);
  const std::string path = sources_path(data_dir);
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return Error::from_errno("renaming " + tmp + " to " + path, errno);
  (void)fsync_dir(data_dir);
  return ok_status();
}

// Save without taking the lock: the caller holds it.
Status save_locked(const std::string& data_dir, const std::vector<Source>& sources) {
  KORVANE_ASSIGN_OR_RETURN(std::string bytes, sources_to_json(sources));
  return write_sources_file(data_dir, bytes);
}

// Any stat failure, not only a missing file, counts as absent.
bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// A kind absent from the table is named "local_dir"; the display lookup below does the same with
// "LocalDir".
std::string_view source_kind_file_name(SourceKind kind) {
  for (const KindNames& k : kKinds)
    if (k.kind == kind) return k.file;
  return "local_dir";
}

std::string_view source_kind_display_name(SourceKind kind) {
  for (const KindNames& k : kKinds)
    if (k.kind == kind) return k.display;
  return "LocalDir";
}

std::optional<SourceKind> source_kind_from_file_name(std::string_view name) {
  for (const KindNames& k : kKinds)
    if (k.file == name) return k.kind;
  return std::nullopt;
}

// E.g. owner "acme" gives "github:acme"; local folders and git URLs use the spec unchanged.
std::string Source::label() const {
  switch (kind) {
    case SourceKind::kGithubOwner:
    case SourceKind::kGithubRepo:
      return "github:" + spec;
    case SourceKind::kAzdoProject:
    case SourceKind::kAzdoRepo:
      return "azdo:" + spec;
    default:
      return spec;
  }
}

std::string sources_path(const std::string& data_dir) { return data_dir + "/sources.json"; }

// Fields are written in a fixed order with two-space indentation; exclude appears only when
// non-empty and pdf_text only when true, matching the defaults sources_from_json applies when they
// are absent. An empty list is written as "[]" on one line. Only dest is checked for valid UTF-8.
Result<std::string> sources_to_json(const std::vector<Source>& sources) {
  if (sources.empty()) return std::string("[]");
  std::string out = "[\n";
  for (size_t i = 0; i < sources.size(); ++i) {
    const Source& s = sources[i];
    if (s.dest && !utf8::is_valid(*s.dest))
      return Error::invalid_data("path contains invalid UTF-8 characters");
    out += "  {\n";
    out += "    \"kind\": \"" + std::string(source_kind_file_name(s.kind)) + "\",\n";
    out += "    \"spec\": " + json_quote(s.spec) + ",\n";
    out += "    \"dest\": " + (s.dest ? json_quote(*s.dest) : std::string("null")) + ",\n";
    out += std::string("    \"include_forks\": ") + (s.include_forks ? "true" : "false") + ",\n";
    out +=
        std::string("    \"include_archived\": ") + (s.include_archived ? "true" : "false") + ",\n";
    out += std::string("    \"shallow\": ") + (s.shallow ? "true" : "false");
    if (!s.exclude.empty()) {
      out += ",\n    \"exclude\": [\n";
      for (size_t k = 0; k < s.exclude.size(); ++k) {
        out += "      " + json_quote(s.exclude[k]);
        out += k + 1 < s.exclude.size() ? ",\n" : "\n";
      }
      out += "    ]";
    }
    if (s.pdf_text) out += ",\n    \"pdf_text\": true";
    out += "\n  }";
    out += i + 1 < sources.size() ? ",\n" : "\n";
  }
  out += "]";
  return out;
}

// Absent optional fields take defaults: no dest, forks and archived excluded, shallow on, no
// excludes, PDF text off. An unknown kind is reported with every table name listed, e.g. "expected
// one of `local_dir`, `github_owner`, ...".
Result<std::vector<Source>> sources_from_json(std::string_view text) {
  KORVANE_ASSIGN_OR_RETURN(JsonRecords doc, JsonRecords::parse(text));
  const Json& root = doc.root();
  if (!root.is_array()) return doc.invalid_type(root, "a sequence");
  std::vector<Source> out;
  out.reserve(root.size());
  for (const Json& e : root) {
    if (!e.is_object()) return doc.invalid_type(e, "struct Source");
    Source s;
    auto kind = e.find("kind");
    if (kind == e.end()) return doc.error("missing field `kind`");
    if (!kind->is_string()) return doc.invalid_type(*kind, "variant identifier");
    const std::string& name = kind->get_ref<const std::string&>();
    std::optional<SourceKind> k = source_kind_from_file_name(name);
    if (!k) {
      std::string expected;
      for (const KindNames& kn : kKinds)
        expected += (expected.empty() ? "`" : ", `") + std::string(kn.file) + "`";
      return doc.error("unknown variant `" + name + "`, expected one of " + expected);
    }
    s.kind = *k;
    KORVANE_ASSIGN_OR_RETURN(s.spec, doc.required_string(e, "spec"));
    KORVANE_ASSIGN_OR_RETURN(s.dest, doc.optional_string(e, "dest"));
    KORVANE_ASSIGN_OR_RETURN(s.include_forks, doc.optional_bool(e, "include_forks", false));
    KORVANE_ASSIGN_OR_RETURN(s.include_archived, doc.optional_bool(e, "include_archived", false));
    KORVANE_ASSIGN_OR_RETURN(s.shallow, doc.optional_bool(e, "shallow", true));
    if (auto it = e.find("exclude"); it != e.end()) {
      if (!it->is_array()) return doc.invalid_type(*it, "a sequence");
      for (const Json& x : *it) {
        if (!x.is_string()) return doc.invalid_type(x, "a string");
        s.exclude.push_back(x.get<std::string>());
      }
    }
    KORVANE_ASSIGN_OR_RETURN(s.pdf_text, doc.optional_bool(e, "pdf_text", false));
    out.push_back(std::move(s));
  }
  return out;
}

// A missing file is not an error: there are simply no sources yet.
Result<std::vector<Source>> load_sources(const std::string& data_dir) {
  const std::string path = sources_path(data_dir);
  if (!file_exists(path)) return std::vector<Source>();
  Result<std::string> text = read_file(path);
  if (!text.ok()) {
    // read_file says "reading <path>" itself; keep one such context.
    Error e = std::move(text).error();
    if (e.message() != "reading " + path) e.context("reading " + path);
    return e;
  }
  Result<std::vector<Source>> parsed = sources_from_json(*text);
  if (!parsed.ok()) return std::move(parsed).error().context("parsing " + path);
  return parsed;
}

// Replaces the whole list without reading the current file, so entries written by another process
// since it was loaded are lost.
Status save_sources(const std::string& data_dir, const std::vector<Source>& sources) {
  KORVANE_TRY_STATUS(create_private_dir(data_dir));
  KORVANE_ASSIGN_OR_RETURN(SourcesLock lock, SourcesLock::acquire(data_dir));
  return save_locked(data_dir, sources);
}

// Returns true when the source was appended and false when it replaced an equal one. On a merge
// the new source's fields win, pdf_text stays on once set, and old excludes not already present,
// compared ignoring ASCII case, are appended: old {"Vendor","b"} and new {"vendor"} give
// {"vendor","b"}.
Result<bool> add_source(const std::string& data_dir, const Source& source) {
  KORVANE_TRY_STATUS(create_private_dir(data_dir));
  KORVANE_ASSIGN_OR_RETURN(SourcesLock lock, SourcesLock::acquire(data_dir));
  KORVANE_ASSIGN_OR_RETURN(std::vector<Source> list, load_sources(data_dir));
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const Source& s) { return s.same_source(source); });
  bool added = it == list.end();
  if (added) {
    list.push_back(source);
  } else {
    Source merged = source;
    merged.pdf_text = source.pdf_text || it->pdf_text;
    for (const std::string& old : it->exclude) {
      bool present = std::any_of(merged.exclude.begin(), merged.exclude.end(),
                                 [&](const std::string& x) { return ascii_iequal(x, old); });
      if (!present) merged.exclude.push_back(old);
    }
    *it = std::move(merged);
  }
  KORVANE_TRY_STATUS(save_locked(data_dir, list));
  return added;
}

// Text that does not parse as a source still removes by exact spec or label match. Every matching
// entry goes, and the file is rewritten only when at least one did.
Result<bool> remove_source(const std::string& data_dir, std::string_view text) {
  // No file: nothing to remove, and nothing (not even the lock) is created.
  if (!file_exists(sources_path(data_dir))) return false;
  Result<Source> parsed = parse_source(text);
  KORVANE_ASSIGN_OR_RETURN(SourcesLock lock, SourcesLock::acquire(data_dir));
  KORVANE_ASSIGN_OR_RETURN(std::vector<Source> list, load_sources(data_dir));
  size_t before = list.size();
  std::erase_if(list, [&](const Source& s) {
    return s.spec == text || s.label() == text || (parsed.ok() && parsed->same_source(s));
  });
  if (list.size() == before) return false;
  KORVANE_TRY_STATUS(save_locked(data_dir, list));
  return true;
}

}  // namespace korvane::ingest
