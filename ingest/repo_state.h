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
// not be stored in the state file); the error names the rule.
Status validate_repo_name(std::string_view name);

// <data_dir>/repos/<name>.json; no file access and no check of the name.
std::string state_path(const std::string& data_dir, std::string_view name);

// The state read from state_path. A missing or unreadable file gives the file system's error
// unchanged; malformed content an invalid-data error. An invalid name is refused first.
Result<RepoState> load_state(const std::string& data_dir, std::string_view name);

// Writes the state file named after state.name through a unique temporary name and a rename.
// Refuses an invalid name, and text that cannot be stored (invalid UTF-8) before writing.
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
