/*
 * Finds, names and stamps a model's segment files. list_segments gives the base file `<id>.<ext>`
 * first, then the `<id>.d*` deltas sorted by name. next_delta_path zero-pads its fields, so that
 * name order follows creation time. stamp_of sums the sizes of the segments and of their ".tomb"
 * side files, and keeps the newest valid modification time. A reader can compare two stamps to
 * tell that a plane changed. The index and bm25 namespaces apply this to the ".vrvec" and
 * ".vrbm25" extensions.
 */
#include "embed/segment_paths.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "core/utf8.h"
#include "embed/model_file_id.h"

namespace korvane::embed {
namespace {

std::string join(const std::string& dir, std::string_view name) {
  // An empty dir gives the bare name, and a trailing slash is not doubled.
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// The part of a file name after its last ".", where a leading "." does not count.
std::string_view extension(std::string_view name) {
  size_t dot = name.rfind('.');
  // A dot at position 0 means no extension: ".vrvec" has none, and "a.b.vrvec" gives "vrvec".
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

std::vector<std::string> list_segments(const std::string& dir, std::string_view model,
                                       std::string_view ext) {
  std::string id = model_file_id(model);
  std::vector<std::string> out;
  std::string base = join(dir, id + "." + std::string(ext));
  struct stat st {};
  // The base is listed first when it exists, even if the directory then fails to open.
  if (::stat(base.c_str(), &st) == 0) out.push_back(base);
  std::string prefix = id + ".d";
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return out;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    if (extension(name) != ext) continue;
    // Names that are not valid UTF-8 are skipped. The base name cannot match the prefix here,
    // because its extension does not start with 'd'.
    if (!name.starts_with(prefix) || !utf8::is_valid(name)) continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  // readdir order is unspecified; sorting makes the delta order follow the zero-padded name
  // fields.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) out.push_back(join(dir, n));
  return out;
}

std::optional<SetStamp> stamp_of(const std::vector<std::string>& segments) {
  if (segments.empty()) return std::nullopt;
  SetStamp out;
  auto visit = [&](const std::string& path) {
    struct stat st {};
    // A file that fails stat, such as a missing side file, adds neither size nor time.
    if (::stat(path.c_str(), &st) != 0) return;
    out.total += uint64_t(st.st_size);
    // The size is already counted, but a nanosecond value out of range is left out of the newest
    // time.
    if (st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= 1000000000) return;
    std::pair<int64_t, uint32_t> t(int64_t(st.st_mtim.tv_sec), uint32_t(st.st_mtim.tv_nsec));
    // Pairs compare by seconds, then by nanoseconds.
    if (!out.newest || t > *out.newest) out.newest = t;
  };
  for (const std::string& p : segments) visit(p);
  // Side files are the segment paths with ".tomb" appended.
  for (const std::string& p : segments) visit(p + ".tomb");
  return out;
}

// A process-wide counter; relaxed order is enough, since only distinct fetched values matter.
std::atomic<uint32_t> delta_seq{0};

}  // namespace

SegmentStamp segment_stamp(const std::string& path) {
  SegmentStamp s;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return s;
  s.size = uint64_t(st.st_size);
  if (st.st_mtim.tv_nsec >= 0 && st.st_mtim.tv_nsec < 1000000000) {
    s.mtime = std::make_pair(int64_t(st.st_mtim.tv_sec), uint32_t(st.st_mtim.tv_nsec));
  }
  return s;
}

namespace index {
std::vector<std::string> segment_paths(const std::string& dir, std::string_view model) {
  return list_segments(dir, model, "vrvec");
}

std::string next_delta_path(const std::string& dir, std::string_view model) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // A clock before zero gives 0 milliseconds.
  uint64_t ms = now.tv_sec < 0 ? 0 : uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000;
  uint32_t seq = delta_seq.fetch_add(1, std::memory_order_relaxed);
  char digits[64];
  // Produces 13+6+2 = 21 digits. Example: ms 5000, pid 1, seq 1 give "d000000000500000000101". Two
  // names collide only when all three fields match after the pid and seq are reduced.
  std::snprintf(digits, sizeof digits, ".d%013" PRIu64 "%06u%02u.vrvec", ms,
                unsigned(uint64_t(::getpid()) % 1000000), unsigned(seq % 100));
  return join(dir, model_file_id(model) + digits);
}

std::optional<SetStamp> set_stamp(const std::string& dir, std::string_view model) {
  return stamp_of(segment_paths(dir, model));
}
}  // namespace index

namespace bm25 {
std::vector<std::string> segment_paths(const std::string& dir, std::string_view model) {
  return list_segments(dir, model, "vrbm25");
}

std::string aligned_path(const std::string& dir, const std::string& vec_path) {
  std::string_view name(vec_path);
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  // Names like ".." or invalid UTF-8 fall back to "segment.vrvec".
  if (name.empty() || name == "." || name == ".." || !utf8::is_valid(name)) name = "segment.vrvec";
  // Only a ".vrvec" suffix is replaced: "x.bin" becomes "x.bin.vrbm25".
  if (name.ends_with(".vrvec")) name.remove_suffix(6);
  return join(dir, std::string(name) + ".vrbm25");
}

std::optional<SetStamp> set_stamp(const std::string& dir, std::string_view model) {
  return stamp_of(segment_paths(dir, model));
}
}  // namespace bm25

}  // namespace korvane::embed
