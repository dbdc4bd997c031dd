// Remembered sources: what the user asked to keep indexed (a local folder, a GitHub owner or
// repository, an Azure DevOps project or repository, a clone URL), kept in <data dir>/sources.json
// so that a later sync can bring every one of them up to date.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/result.h"

namespace korvane::ingest {

enum class SourceKind : uint8_t {
  kLocalDir,
  kGithubOwner,
  kGithubRepo,
  kAzdoProject,
  kAzdoRepo,
  kGitUrl,
};

// "local_dir", "github_owner", ...: the kind as the sources file stores it.
std::string_view source_kind_file_name(SourceKind kind);
// "LocalDir", "GithubOwner", ...: the kind as it is shown.
std::string_view source_kind_display_name(SourceKind kind);
std::optional<SourceKind> source_kind_from_file_name(std::string_view name);

// Fields in the order of the keys in the file. Two sources are the same source when kind and
// spec are equal; no other field takes part.
struct Source {
  SourceKind kind = SourceKind::kLocalDir;
  // local_dir: canonical folder path; github_owner: OWNER; github_repo: OWNER/REPO;
  // azdo_project: ORG/PROJECT; azdo_repo: ORG/PROJECT/REPO; git_url: the clone URL as typed.
  std::string spec;
  std::optional<std::string> dest;  // clone base of a remote source; absent: <data dir>/remotes
  bool include_forks = false;
  bool include_archived = false;
  bool shallow = true;               // clone with depth 1
  std::vector<std::string> exclude;  // folder sources: relative sub-folders never indexed
  bool pdf_text = false;             // folder sources: index the text layer of PDF files

  // "github:" + owner or repository, "azdo:" + organisation/project, or the folder or URL
  // itself (local_dir, git_url).
  std::string label() const;
  bool same_source(const Source& o) const { return kind == o.kind && spec == o.spec; }
  bool operator==(const Source&) const = default;
};

// <data_dir>/sources.json
std::string sources_path(const std::string& data_dir);

// The file's bytes: a pretty-printed array ("[]" when empty), no final line feed. `dest` that is
// not valid UTF-8 fails with "path contains invalid UTF-8 characters".
Result<std::string> sources_to_json(const std::vector<Source>& sources);
// Lenient where writing is terse: missing "dest" (or null), "include_forks",
// "include_archived", "pdf_text" give none or false, a missing "shallow" true, a missing
// "exclude" an empty list; unknown keys are skipped. "kind" and "spec" are required; a repeated
// key or an unknown kind is an error.
Result<std::vector<Source>> sources_from_json(std::string_view text);

// The remembered sources in file order; no file gives an empty list (nothing is created).
// Errors: "reading <path>" and "parsing <path>", each over its cause.
Result<std::vector<Source>> load_sources(const std::string& data_dir);

// Replaces the file with exactly this list: written to <data_dir>/.sources.json.tmp, then renamed
// over sources.json. Creates the data folder. Holds the sources lock while it writes.
Status save_sources(const std::string& data_dir, const std::vector<Source>& sources);

// Remembers `source`: true when it was appended as a new entry, false when it replaced the stored
// entry of the same kind and spec. The replacement keeps the OR of both pdf_text flags and
// appends the stored excludes that the new list lacks (compared ignoring ASCII case). Load,
// change and save happen under <data_dir>/sources.lock, so concurrent writers lose no update.
Result<bool> add_source(const std::string& data_dir, const Source& source);

// Forgets every source that `text` names: by its spec (byte for byte), its label, or the kind and
// spec `parse_source(text)` gives. True when something was removed; otherwise nothing is written.
Result<bool> remove_source(const std::string& data_dir, std::string_view text);

}  // namespace korvane::ingest
