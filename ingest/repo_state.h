// The state file of a registered repository, repos/<name>.json in the data directory, and the
// UTC timestamps written into it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time_text.h"
#include "types/result.h"

namespace korvane::ingest {

// Fields in the order of the keys in the file.
struct RepoState {
  std::string name;                        // registered name; the state file's base name
  std::string path;                        // the repository's root folder, absolute
  std::optional<std::string> last_commit;  // HEAD commit indexed last (40 hex digits)
  std::string indexed_at;                  // YYYY-MM-DDTHH:MM:SSZ
  bool plain = false;                      // a plain folder, indexed without git
  bool worktree = false;                   // documents last taken from the working tree
  std::vector<std::string> skip;           // plain folders: skip entries given at registration
  bool pdf_text = false;                   // plain folders: index the text layer of PDFs

  bool operator==(const RepoState&) const = default;
};

// Repository names become file names (repos/<name>.json, repos/<name>.lock). A name is refused
// when it is empty, contains '/' or a NUL byte, begins with '.', or is not valid UTF-8 (it could
// not be stored in the state file); the error names the rule. Used wherever a name is looked up.
Status validate_repo_name(std::string_view name);

// The longest name a repository can be registered under, in bytes: with ".json", ".lock" and a
// writer's temporary suffix it still fits a file name.
inline constexpr size_t kMaxRepoNameBytes = 200;

// The rule for a name being registered: validate_repo_name, and further at most
// kMaxRepoNameBytes bytes, no control character (it would break line output) and no ':' (the name
// could not be addressed as REPO:PATH).
Status validate_new_repo_name(std::string_view name);

// "repo '<name>' is already registered; use korvane reindex --repo <name>".
Error already_registered_error(std::string_view name);

// What a run that needs the state of `name` reports when load_state failed: a missing file is
// "repo '<name>' is not registered (run korvane index PATH --name <name> first)" (kind
// kNotFound), with the repository's folder for PATH when the caller knows it; any other failure
// is the load error itself, which names the damaged file.
Error state_load_error(std::string_view name, Error load_error,
                       const std::optional<std::string>& repo_path = std::nullopt);

// What a first index of `name` reports when its state file exists: already_registered_error when
// the state reads, else the error of load_state (a damaged file, by name, with the command that
// replaces it).
Error existing_state_error(const std::string& data_dir, std::string_view name);

// Whether a load_state error is one of a state file whose content is damaged (malformed, or the
// state of another name), as opposed to one that is missing or cannot be read at all.
inline bool is_damaged_state(const Error& e) { return e.kind() == ErrorKind::kInvalidData; }

// <data_dir>/repos/<name>.json; no file access and no check of the name.
std::string state_path(const std::string& data_dir, std::string_view name);

// The state read from state_path. A missing file gives the file system's error unchanged (kind
// kNotFound). A file that cannot be read, whose content is malformed, or whose "name" is not the
// name it is stored under gives an error beginning "damaged state file <path>". For malformed
// content or another name (kind kInvalidData, is_damaged_state) the message ends with the command
// that replaces the file, "korvane index PATH --name <name>", PATH being the repository's folder
// when the file still holds it whole, before the damage. An invalid name is refused first.
Result<RepoState> load_state(const std::string& data_dir, std::string_view name);

// Writes the state file named after state.name through a unique temporary name and a rename.
// Refuses an invalid name, and text that cannot be stored (invalid UTF-8) before writing. A file
// that already holds exactly these bytes, as a save leaves it (a regular file of this user, mode
// 0600), is left as it is.
Status save_state(const std::string& data_dir, const RepoState& state);

// The file's text: pretty JSON, two-space indent, members in field order, `skip` only when not
// empty, `pdf_text` only when true, no final line feed. Fails on invalid UTF-8 in any text.
Result<std::string> state_to_json(const RepoState& state);
// Reads any JSON object with the fields in any order; unknown keys are ignored, a repeated key,
// a missing `name`, `path` or `indexed_at`, a value of the wrong type or trailing text is an error.
Result<RepoState> state_from_json(std::string_view text);

// The first ten characters of unix_to_iso (core/time_text.h): YYYY-MM-DD.
std::string unix_to_iso_date(uint64_t secs);
// The system clock now, whole seconds (0 before the epoch).
std::string iso_now();

}  // namespace korvane::ingest
