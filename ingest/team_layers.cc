#include "ingest/team_layers.h"

#include <blake3.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>

#include "core/log.h"
#include "core/utf8.h"
#include "ingest/team_base_index.h"

namespace korvane::ingest {
namespace {

constexpr std::string_view kTarget = "korvane_ingest::team";

// The names in a folder other than "." and ".."; nothing when it cannot be read.
std::optional<std::vector<std::string>> list_dir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

// Whether the last extension of a file name is exactly `ext` (a leading dot begins a hidden
// name, not an extension).
bool has_extension(std::string_view name, std::string_view ext) {
  size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == ext;
}

std::string user_dir(const std::string& data_dir, std::string_view user) {
  return data_dir + "/team/" + std::string(user);
}

// A shard name as the update writes it: one file name inside shards/.
bool plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Nanoseconds since the epoch of a modification time; nothing before the epoch.
std::optional<unsigned __int128> mtime_ns(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u +
         static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
}

// Time since a modification time; nothing when it lies in the future.
std::optional<std::chrono::nanoseconds> age_of(const struct stat& st) {
  auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  auto now = std::chrono::system_clock::now();
  if (mtime > now) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - mtime);
}

void put_le(blake3_hasher& h, unsigned __int128 v, size_t bytes) {
  uint8_t buf[16];
  for (size_t i = 0; i < bytes; ++i) buf[i] = uint8_t(v >> (8 * i));
  blake3_hasher_update(&h, buf, bytes);
}

// Prunes one user's folder; returns the number of state files removed.
size_t prune_user(const std::string& udir, std::chrono::nanoseconds ttl) {
  const std::string repos = udir + "/repos";
  const std::string shards = udir + "/shards";
  auto names = list_dir(repos);
  if (!names) return 0;
  size_t removed = 0;
  std::set<std::string> named;  // shards named by the states that stay
  for (const std::string& name : *names) {
    if (!has_extension(name, "json")) continue;
    const std::string path = repos + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    auto age = age_of(st);
    if (!age) continue;
    auto state = read_overlay_state(path);
    if (*age <= ttl) {
      if (state.ok() && state->shard) named.insert(*state->shard);
      continue;
    }
    if (!state.ok()) log::warn(kTarget, "unreadable overlay state; removing", {{"path", path}});
    // The state goes first; when it cannot be removed its shard stays with it for the next run.
    if (::unlink(path.c_str()) != 0) continue;
    ++removed;
    if (state.ok() && state->shard && plain_file_name(*state->shard))
      retire_shard(shards + "/" + *state->shard);
  }
  // Shards of an update that wrote its shard and then failed or died before saving its state.
  // Their age keeps a shard whose state is about to be saved out of reach.
  if (auto shard_names = list_dir(shards)) {
    for (const std::string& name : *shard_names) {
      if (named.count(name)) continue;
      const std::string path = shards + "/" + name;
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      auto age = age_of(st);
      if (age && *age > ttl) retire_shard(path);
    }
  }
  // Kept base indexes of repositories the user no longer has an overlay of.
  const std::string bases = base_index_dir(udir);
  if (auto base_names = list_dir(bases)) {
    for (const std::string& name : *base_names) {
      std::string_view repo = name;
      bool known = false;
      for (std::string_view suffix : {".index.lock", ".index", ".base"}) {
        if (repo.size() > suffix.size() && repo.substr(repo.size() - suffix.size()) == suffix) {
          repo.remove_suffix(suffix.size());
          known = true;
          break;
        }
      }
      const std::string path = bases + "/" + name;
      struct stat st;
      if (!known || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (::lstat((repos + "/" + std::string(repo) + ".json").c_str(), &st) == 0) continue;
      if (::lstat(path.c_str(), &st) != 0) continue;
      auto age = age_of(st);
      if (age && *age > ttl) ::unlink(path.c_str());
    }
  }
  return removed;
}

}  // namespace

bool valid_team_user(std::string_view user) {
  if (user.empty() || user.size() > 64 || user.front() == '.') return false;
  for (char c : user) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_' || c == '@';
    if (!ok) return false;
  }
  return true;
}

std::vector<OverlayState> user_overlays(const std::string& data_dir, const std::string& user) {
  std::vector<OverlayState> out;
  const std::string repos = user_dir(data_dir, user) + "/repos";
  auto names = list_dir(repos);
  if (!names) return out;
  for (const std::string& name : *names) {
    if (!has_extension(name, "json")) continue;
    auto state = read_overlay_state(repos + "/" + name);
    if (state.ok()) out.push_back(std::move(*state));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const OverlayState& a, const OverlayState& b) { return a.repo < b.repo; });
  return out;
}

OverlayLayer user_layer(const std::string& data_dir, const std::string& user) {
  OverlayLayer layer;
  for (const OverlayState& s : user_overlays(data_dir, user)) {
    for (const std::string& p : s.deleted) layer.hidden.emplace(s.repo, p);
    if (!s.shard) continue;
    layer.shard_dir = user_dir(data_dir, user) + "/shards";
    // A name that is not one file of the folder names no shard the update wrote.
    if (plain_file_name(*s.shard)) layer.shards.push_back(*layer.shard_dir + "/" + *s.shard);
  }
  return layer;
}

uint64_t user_stamp(const std::string& data_dir, const std::string& user) {
  const std::string repos = user_dir(data_dir, user) + "/repos";
  // Taken on every request: one pass over the folder, each file's metadata read relative to it.
  DIR* d = ::opendir(repos.c_str());
  if (d == nullptr) return 0;
  const int fd = ::dirfd(d);
  std::vector<std::tuple<std::string, uint64_t, unsigned __int128>> files;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || !has_extension(name, "json")) continue;
    struct stat st;
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    auto ns = mtime_ns(st);
    if (!ns) continue;
    files.emplace_back(utf8::lossy(name), uint64_t(st.st_size), *ns);
  }
  ::closedir(d);
  if (files.empty()) return 0;
  std::sort(files.begin(), files.end());
  blake3_hasher h;
  blake3_hasher_init(&h);
  for (const auto& [name, size, ns] : files) {
    blake3_hasher_update(&h, name.data(), name.size());
    put_le(h, size, 8);
    put_le(h, ns, 16);
  }
  uint8_t digest[8];
  blake3_hasher_finalize(&h, digest, sizeof digest);
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | digest[i];
  return v;
}

size_t prune_overlays(const std::string& data_dir, std::chrono::nanoseconds ttl) {
  auto users = list_dir(data_dir + "/team");
  if (!users) return 0;
  size_t removed = 0;
  for (const std::string& raw : *users) {
    std::string user = utf8::lossy(raw);
    if (!valid_team_user(user)) continue;
    removed += prune_user(user_dir(data_dir, user), ttl);
  }
  return removed;
}

}  // namespace korvane::ingest
