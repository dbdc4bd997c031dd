// Which registered repository a team client means. A client knows its repository by its clone's
// remote URL, the server by the name it registered the checkout under; the remote map joins the
// two through one normalised form of a remote.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace korvane::ingest {

// Normalised origin URL -> registered repository name.
using RemoteMap = std::unordered_map<std::string, std::string>;

// One key for the many spellings of a remote: lower case, no scheme, no user information, no
// port, no trailing "/" or ".git"; the scp form "user@host:path" becomes "host/path".
std::string normalize_remote(std::string_view remote);

// The map of every registered git checkout with an origin remote, built fresh. Plain folders,
// checkouts that cannot be opened and unreadable states are left out; when two checkouts share a
// remote, the name later in sorted order wins. Never fails (an unlistable repos/ gives an empty
// map).
RemoteMap remote_map(const std::string& data_dir);

// The registered name that `given` (a name or a remote URL, surrounding white space ignored)
// stands for, or nothing. Only a text without '/', ':' or '\' and without a leading '.' is tried
// as a name, so no text reaches a state file outside repos/; any other text, and a name that is
// not registered, is looked up in `map` after normalising.
std::optional<std::string> resolve_repo(const std::string& data_dir, const RemoteMap& map,
                                        std::string_view given);

// Whether resolve_repo tries `text` (already trimmed) as a name: no '/', ':' or '\' and no
// leading '.'. Anything else is taken as a remote URL only.
bool name_shaped(std::string_view text);

}  // namespace korvane::ingest
