#include "app/index_stats.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/utf8.h"
#include "ingest/cas.h"
#include "query/engine.h"

namespace korvane::app {
namespace {

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

CasCounts cas_stats(const std::string& data_dir) {
  std::string dir = data_dir + "/cas";
  if (!is_dir(dir)) return {};
  auto cache = ingest::cas::Cas::open(dir);
  if (!cache.ok()) return {};
  auto s = cache->stats();
  return {s.entries, s.bytes};
}

Result<EngineStats> merged_stats(const std::string& data_dir) {
  auto engine = query::Engine::open(data_dir);
  if (!engine.ok()) return std::move(engine).error().context("opening index at " + data_dir);
  EngineStats stats = (*engine)->stats();
  CasCounts cas = cas_stats(data_dir);
  stats.cas_entries = cas.entries;
  stats.cas_bytes = cas.bytes;
  return stats;
}

Result<std::vector<std::string>> registered_repos(const std::string& data_dir) {
  std::string dir = data_dir + "/repos";
  std::vector<std::string> names;
  if (!is_dir(dir)) return names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Error::from_errno("listing " + dir, errno);
  while (true) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      int err = errno;
      ::closedir(d);
      if (err) return Error::from_errno("listing " + dir, err);
      break;
    }
    std::string name = e->d_name;
    // The extension is the text after the last '.'; a name whose only '.' leads has none.
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;
    std::string stem = name.substr(0, dot);
    if (name.substr(dot + 1) != "json" || !utf8::is_valid(stem)) continue;
    names.push_back(std::move(stem));
  }
  std::stable_sort(names.begin(), names.end());
  return names;
}

}  // namespace korvane::app
