// The texts a user types for a source ("github:acme", a web address copied from a browser, an
// ssh clone address, "~/code") turned into one canonical Source, so that the same source typed
// two ways is remembered once and can be removed by either form.
#pragma once

#include <string>
#include <string_view>

#include "ingest/sources.h"
#include "types/result.h"

namespace korvane::ingest {

// The public service hosts a source can name.
inline constexpr std::string_view kGithubHost = "github.com";
inline constexpr std::string_view kAzdoHost = "dev.azure.com";
inline constexpr std::string_view kAzdoLegacySuffix = ".visualstudio.com";

// A Source with the kind and spec the text names and default options (no dest, shallow, no
// forks, archived, excludes or PDF text). Forms: "github:OWNER[/REPO]", "azdo:" or "azure:"
// "ORG/PROJECT[/REPO]", http(s) addresses of GitHub and Azure DevOps (query and fragment
// dropped), other http(s), ssh:// and git@ addresses as clone URLs, "~/" paths and existing
// folders (stored canonical). An http(s) or ssh:// address whose user information holds a
// password is refused: credentials are never stored. Messages quote the text with any user
// information shown as "***". Only the folder rule touches the file system.
Result<Source> parse_source(std::string_view text);

// The path as text (invalid UTF-8 replaced by U+FFFD) without a leading "\\?\".
std::string strip_verbatim(std::string_view path);

// Whether two paths name the same folder: each resolved (or taken as text when it does not
// resolve) and compared exactly, since the file system tells letter case apart (loc/Q/x and
// loc/q/x are two checkouts); two existing paths that are one folder (on a file system that
// ignores case, for instance) are equal as well.
bool paths_equal(std::string_view a, std::string_view b);

// The text without trailing '/' and then without every trailing ".git".
std::string trim_git_suffix(std::string_view text);

// A URL with the user information of its authority (before the last '@') shown as "***"; any
// other text unchanged.
std::string redact_url(std::string_view text);

}  // namespace korvane::ingest
