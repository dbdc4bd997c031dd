#include "ingest/repo_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <set>

#include "core/file_util.h"
#include "core/quoting.h"
#include "core/utf8.h"
#include "ingest/json_records.h"
#include "ingest/leftovers.h"
#include "types/json.h"

namespace korvane::ingest {
namespace {

Error state_error(std::string what, std::string_view text, size_t pos) {
  return Error::invalid_data(std::move(what) + " at " + text_position(text, pos));
}

// Whether `path` is a file of this process's user with the mode a save gives it (0600) that
// holds exactly `text`; links are not followed.
bool holds_own_file(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st;
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0600 &&
              st.st_uid == ::geteuid() && uint64_t(st.st_size) == text.size();
  std::string bytes(same ? text.size() + 1 : 0, '\0');
  size_t got = 0;
  while (same && got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  ::close(fd);
  return same && got == text.size() && std::string_view(bytes).substr(0, got) == text;
}

// The "path" of a state file whose text does not parse (or does not hold a whole state), when it
// was read whole before the damage: a string value of the top-level object's "path" key that the
// parser went past, to the next key or the object's end. A value cut short, or one whose closing
// quote is itself the damage, is not taken. Nothing when the file names another repository.
std::optional<std::string> path_before_damage(std::string_view text, std::string_view name) {
  std::optional<std::string> path, named;
  std::string key;
  bool path_read = false, past_path = false;
  auto cb = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (depth == 1 && event == Json::parse_event_t::key && parsed.is_string()) {
      if (path_read) past_path = true;
      key = parsed.get<std::string>();
    } else if (depth == 1 && event == Json::parse_event_t::value && parsed.is_string()) {
      if (key == "path" && !path) {
        path = parsed.get<std::string>();
        path_read = true;
      }
      if (key == "name" && !named) named = parsed.get<std::string>();
    } else if (depth == 0 && event == Json::parse_event_t::object_end && path_read) {
      past_path = true;
    }
    return true;
  };
  try {
    [[maybe_unused]] Json parsed = Json::parse(text.begin(), text.end(), cb);
  } catch (const std::exception&) {
    // The damage: what was read before it is what counts.
  }
  if (!past_path || (named && *named != name) || path->empty()) return std::nullopt;
  return path;
}

// The damage of a state file as load_state reports it: `what` under "damaged state file <path>",
// ending with the command that replaces the file.
Error damaged_state(const std::string& file, std::string_view name, const std::string& what,
                    const std::optional<std::string>& repo_path) {
  return Error::invalid_data(what + " (to replace it, index the repository again: korvane index " +
                             (repo_path ? shell_word(*repo_path) : std::string("PATH")) +
                             " --name " + shell_word(name) + ")")
      .context("damaged state file " + file);
}

}  // namespace

Status validate_repo_name(std::string_view name) {
  std::string shown = json_quote(name);
  if (name.empty()) return Error::invalid_input("invalid repository name: the name is empty");
  if (name.find('/') != std::string_view::npos)
    return Error::invalid_input("invalid repository name " + shown +
                                ": a name must not contain a path separator");
  if (name.find('\0') != std::string_view::npos)
    return Error::invalid_input("invalid repository name " + shown +
                                ": a name must not contain a NUL byte");
  if (!utf8::is_valid(name))
    return Error::invalid_input("invalid repository name " + shown +
                                ": a name must be valid UTF-8");
  if (name.front() == '.')
    return Error::invalid_input("invalid repository name " + shown +
                                ": a name must not begin with a dot");
  return ok_status();
}

Status validate_new_repo_name(std::string_view name) {
  KORVANE_TRY_STATUS(validate_repo_name(name));
  std::string shown = json_quote(name);
  if (name.size() > kMaxRepoNameBytes)
    return Error::invalid_input("invalid repository name " + shown + ": a name must be at most " +
                                std::to_string(kMaxRepoNameBytes) + " bytes long");
  // C0 controls and DEL, and the C1 controls U+0080..U+009F (UTF-8 C2 80..C2 9F).
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool c1 = c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
              static_cast<unsigned char>(name[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1)
      return Error::invalid_input("invalid repository name " + shown +
                                  ": a name must not contain control characters");
  }
  if (name.find(':') != std::string_view::npos)
    return Error::invalid_input(
        "invalid repository name " + shown +
        ": a name must not contain ':' (REPO:PATH splits at the first ':')");
  return ok_status();
}

Error already_registered_error(std::string_view name) {
  return Error("repo '" + std::string(name) +
                   "' is already registered; use korvane reindex --repo " + std::string(name),
               ErrorKind::kAlreadyExists);
}

Error existing_state_error(const std::string& data_dir, std::string_view name) {
  Result<RepoState> loaded = load_state(data_dir, name);
  if (loaded.ok() || loaded.error().kind() == ErrorKind::kNotFound)
    return already_registered_error(name);
  return std::move(loaded).error();
}

Error state_load_error(std::string_view name, Error load_error,
                       const std::optional<std::string>& repo_path) {
  if (load_error.kind() != ErrorKind::kNotFound) return load_error;
  // The whole command: without --name, a first index names the repository after its folder, and
  // a checkout registered under another name would be indexed twice.
  return Error("repo '" + std::string(name) + "' is not registered (run korvane index " +
                   (repo_path ? shell_word(*repo_path) : std::string("PATH")) + " --name " +
                   shell_word(name) + " first): " + load_error.to_string(),
               ErrorKind::kNotFound);
}

std::string state_path(const std::string& data_dir, std::string_view name) {
  std::string p = data_dir;
  p += "/repos/";
  p += name;
  p += ".json";
  return p;
}

Result<std::string> state_to_json(const RepoState& s) {
  auto check = [](std::string_view text, std::string_view what) -> Status {
    if (utf8::is_valid(text)) return ok_status();
    return Error::invalid_data(std::string(what) + " contains invalid UTF-8 characters");
  };
  KORVANE_TRY_STATUS(check(s.path, "path"));
  KORVANE_TRY_STATUS(check(s.name, "name"));
  if (s.last_commit) KORVANE_TRY_STATUS(check(*s.last_commit, "last_commit"));
  KORVANE_TRY_STATUS(check(s.indexed_at, "indexed_at"));
  for (const std::string& e : s.skip) KORVANE_TRY_STATUS(check(e, "skip"));

  std::string out = "{\n";
  out += "  \"name\": " + json_quote(s.name) + ",\n";
  out += "  \"path\": " + json_quote(s.path) + ",\n";
  out += "  \"last_commit\": " + (s.last_commit ? json_quote(*s.last_commit) : "null") + ",\n";
  out += "  \"indexed_at\": " + json_quote(s.indexed_at) + ",\n";
  out += std::string("  \"plain\": ") + (s.plain ? "true" : "false") + ",\n";
  out += std::string("  \"worktree\": ") + (s.worktree ? "true" : "false");
  if (!s.skip.empty()) {
    out += ",\n  \"skip\": [\n";
    for (size_t i = 0; i < s.skip.size(); ++i) {
      out += "    " + json_quote(s.skip[i]);
      out += i + 1 < s.skip.size() ? ",\n" : "\n";
    }
    out += "  ]";
  }
  if (s.pdf_text) out += ",\n  \"pdf_text\": true";
  out += "\n}";
  return out;
}

Result<RepoState> state_from_json(std::string_view text) {
  std::set<std::string> seen;
  std::string duplicate;
  // The parser's callback sees each key of the top-level object (depth 1) as it is read, which is
  // the only way to notice a repeated key before the object keeps just one of them.
  auto cb = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const std::string& k = parsed.get_ref<const std::string&>();
      if (!seen.insert(k).second && duplicate.empty()) duplicate = k;
    }
    return true;
  };
  Json j;
  try {
    j = Json::parse(text.begin(), text.end(), cb);
  } catch (const Json::parse_error& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..." keeps
    // its description; the position is given in one form below.
    size_t colon = what.find(": ");
    if (colon != std::string::npos) what = what.substr(colon + 2);
    return state_error(what, text, e.byte == 0 ? 0 : e.byte - 1);
  } catch (const std::exception& e) {
    return state_error(e.what(), text, text.size());
  }
  if (!duplicate.empty())
    return state_error("duplicate field `" + duplicate + "`", text, text.size());
  if (!j.is_object())
    return state_error("invalid type: expected struct RepoState", text, text.size());

  RepoState s;
  auto get_string = [&](const char* key, std::string& out, bool required) -> Status {
    auto it = j.find(key);
    if (it == j.end()) {
      if (required)
        return state_error(std::string("missing field `") + key + "`", text, text.size());
      return ok_status();
    }
    if (!it->is_string())
      return state_error(std::string("invalid type: expected a string for field `") + key + "`",
                         text, text.size());
    out = it->get<std::string>();
    return ok_status();
  };
  auto get_bool = [&](const char* key, bool& out) -> Status {
    auto it = j.find(key);
    if (it == j.end()) return ok_status();
    if (!it->is_boolean())
      return state_error(std::string("invalid type: expected a boolean for field `") + key + "`",
                         text, text.size());
    out = it->get<bool>();
    return ok_status();
  };
  KORVANE_TRY_STATUS(get_string("name", s.name, true));
  KORVANE_TRY_STATUS(get_string("path", s.path, true));
  if (auto it = j.find("last_commit"); it != j.end() && !it->is_null()) {
    if (!it->is_string())
      return state_error("invalid type: expected a string or null for field `last_commit`", text,
                         text.size());
    s.last_commit = it->get<std::string>();
  }
  KORVANE_TRY_STATUS(get_string("indexed_at", s.indexed_at, true));
  KORVANE_TRY_STATUS(get_bool("plain", s.plain));
  KORVANE_TRY_STATUS(get_bool("worktree", s.worktree));
  if (auto it = j.find("skip"); it != j.end()) {
    bool ok = it->is_array();
    if (ok)
      for (const Json& e : *it) ok = ok && e.is_string();
    if (!ok)
      return state_error("invalid type: expected a list of strings for field `skip`", text,
                         text.size());
    for (const Json& e : *it) s.skip.push_back(e.get<std::string>());
  }
  KORVANE_TRY_STATUS(get_bool("pdf_text", s.pdf_text));
  return s;
}

Result<RepoState> load_state(const std::string& data_dir, std::string_view name) {
  KORVANE_TRY_STATUS(validate_repo_name(name));
  std::string path = state_path(data_dir, name);
  Result<std::string> text = read_file(path);
  if (!text.ok()) {
    // A missing file is how callers learn that a name is not registered.
    if (text.error().kind() == ErrorKind::kNotFound) return std::move(text).error();
    // No name that long can have been registered.
    if (text.error().sys_errno() == ENAMETOOLONG)
      return Error("reading " + path + ": file name too long", ErrorKind::kNotFound);
    return std::move(text).error().context("damaged state file " + path);
  }
  Result<RepoState> state = state_from_json(*text);
  if (!state.ok())
    return damaged_state(path, name, state.error().to_string(), path_before_damage(*text, name));
  // A file copied or renamed by hand would otherwise index everything again under the other name.
  if (state->name != name)
    return damaged_state(
        path, name, "it is for repository " + json_quote(state->name) + ", not " + json_quote(name),
        std::nullopt);
  return state;
}

Status save_state(const std::string& data_dir, const RepoState& state) {
  KORVANE_TRY_STATUS(validate_repo_name(state.name));
  KORVANE_ASSIGN_OR_RETURN(std::string text, state_to_json(state));
  KORVANE_TRY_STATUS(create_private_dir(data_dir + "/repos"));
  sweep_state_leftovers(data_dir + "/repos");
  const std::string path = state_path(data_dir, state.name);
  // A re-index that changed nothing within the second of the last one saves the very bytes the
  // file holds: that file, written and synced the same way, already is the saved state.
  if (holds_own_file(path, text)) return ok_status();
  // atomic_write goes through a temporary name unique to this process and write, so two
  // processes saving the same repository never write into one temporary file.
  return atomic_write(path, text);
}

std::string unix_to_iso_date(uint64_t secs) { return unix_to_iso(secs).substr(0, 10); }

std::string iso_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return unix_to_iso(secs < 0 ? 0 : uint64_t(secs));
}

}  // namespace korvane::ingest
