#include "ingest/team_remote.h"

#include "core/ascii_space.h"
#include "core/utf8.h"
#include "ingest/git_repo.h"
#include "ingest/repo_state.h"
#include "ingest/sync_all.h"

namespace korvane::ingest {
namespace {

void drop_trailing_slashes(std::string& s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
}

}  // namespace

std::string normalize_remote(std::string_view remote) {
  std::string s(trim_ascii_space(remote));
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  if (size_t scheme = s.find("://"); scheme != std::string::npos) {
    s.erase(0, scheme + 3);
  } else if (size_t colon = s.find(':'); colon != std::string::npos) {
    // scp form: host:path (after an optional user@) gets a '/' between host and path.
    if (s.find('/') > colon) s[colon] = '/';
  }
  if (size_t at = s.find('@'); at != std::string::npos && s.find('/') > at) s.erase(0, at + 1);
  if (size_t slash = s.find('/'); slash != std::string::npos) {
    size_t colon = s.find(':');
    if (colon < slash) s.erase(colon, slash - colon);
  }
  drop_trailing_slashes(s);
  if (s.size() > 3 && s.ends_with(".git")) s.resize(s.size() - 4);
  drop_trailing_slashes(s);
  return s;
}

RemoteMap remote_map(const std::string& data_dir) {
  RemoteMap map;
  auto names = registered_repo_names(data_dir);
  if (!names.ok()) return map;
  for (const std::string& name : *names) {
    auto state = load_state(data_dir, name);
    if (!state.ok() || state->plain) continue;
    auto repo = GitRepo::open(state->path);
    if (!repo.ok()) continue;
    std::optional<std::string> url = repo->config_string("remote.origin.url");
    if (!url) continue;
    // Names come sorted, so a later checkout with the same remote replaces an earlier one.
    map[normalize_remote(utf8::lossy(*url))] = name;
  }
  return map;
}

bool name_shaped(std::string_view text) {
  return !text.empty() && text.find_first_of("/:\\") == std::string_view::npos &&
         text.front() != '.';
}

std::optional<std::string> resolve_repo(const std::string& data_dir, const RemoteMap& map,
                                        std::string_view given) {
  std::string_view text = trim_ascii_space(given);
  if (text.empty()) return std::nullopt;
  if (name_shaped(text) && load_state(data_dir, text).ok()) return std::string(text);
  auto it = map.find(normalize_remote(text));
  if (it == map.end()) return std::nullopt;
  return it->second;
}

}  // namespace korvane::ingest
