/*
 * Turns the choice of data directory into a path string. resolve_data_dir tries the flag,
 * KORVANE_DATA_DIR, HOME, USERPROFILE and finally the current directory, and passes only the flag
 * and the variable through expand_tilde. Every lookup goes through the EnvLookup it is given, so
 * process_env can be swapped out, and non_empty makes an empty value count as unset at each step.
 * absolute_path is a separate step that anchors a relative result to the working directory.
 */
#include "app/data_dir.h"

#include <cstdlib>
#include <filesystem>

#include "core/utf8.h"

namespace korvane::app {
namespace {

// A variable that is set but empty counts as unset.
std::optional<std::string> non_empty(const EnvLookup& env, std::string_view name) {
  std::optional<std::string> v = env(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

std::string join(const std::string& base, const std::string& rest) {
  return (std::filesystem::path(base) / rest).string();
}

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string expand_tilde(std::string_view path, const EnvLookup& env) {
  // The lossy text is used only to inspect the prefix and build the expanded path; a path left
  // unexpanded returns the original `path`, so non-UTF-8 bytes survive unchanged.
  std::string text = utf8::lossy(path);
  if (text.size() > 1 && text[0] == '~' && (text[1] == '/' || text[1] == '\\')) {
    std::optional<std::string> home = non_empty(env, "HOME");
    if (!home) home = non_empty(env, "USERPROFILE");
    // std::filesystem's operator/ adds no second separator, so HOME "/h/" with "~/idx" gives
    // "/h/idx", the same as HOME "/h".
    if (home) return join(*home, text.substr(2));
  }
  return std::string(path);
}

std::string resolve_data_dir(const std::optional<std::string>& flag, const EnvLookup& env) {
  if (flag) return expand_tilde(*flag, env);
  if (auto v = non_empty(env, "KORVANE_DATA_DIR")) return expand_tilde(*v, env);
  // HOME itself is not tilde-expanded: HOME "~/h" gives "~/h/.korvane".
  if (auto home = non_empty(env, "HOME")) return join(*home, ".korvane");
  if (auto profile = non_empty(env, "USERPROFILE")) return join(*profile, ".korvane");
  return join(".", ".korvane");
}

std::string absolute_path(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  std::string rel = path;
  while (rel.size() >= 2 && rel[0] == '.' && rel[1] == '/') {
    rel.erase(0, 2);
    while (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
  }
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return path;  // no working directory to anchor to: keep the path as given
  if (rel.empty() || rel == ".") return cwd.string();
  return (cwd / rel).string();
}

}  // namespace korvane::app
