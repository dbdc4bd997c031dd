#include "embed/plane_publication.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <sstream>

#include "core/file_util.h"
#include "core/log.h"
#include "embed/crash_point.h"
#include "embed/model_file_id.h"
#include "embed/model_restart.h"
#include "embed/pipeline_planes.h"
#include "embed/segment_paths.h"
#include "embed/segment_removal.h"
#include "embed/tomb_side.h"

namespace korvane::embed::pipeline {
namespace {

constexpr std::string_view kTarget = "korvane_embed::pipeline";
constexpr std::string_view kRecordSuffix = ".publish";

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string join(const std::string& dir, std::string_view name) {
  return dir + "/" + std::string(name);
}

std::string file_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A file name as a record may name it: no folder part, nothing that leaves the plane.
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name != "." && name != "..") out.emplace_back(name);
  }
  ::closedir(d);
  return out;
}

// Removes a segment (with its side file) that may already be gone.
Status remove_if_present(const std::string& path) {
  if (!exists(path)) return ok_status();
  return index::remove_or_park(path);
}

// The intent a record holds, with full paths; nothing for a record that does not parse.
std::optional<PairIntent> parse_record(const std::string& text, const std::string& vec) {
  PairIntent intent;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    std::istringstream words(line);
    std::string kind, name;
    if (!(words >> kind >> name) || !plain_name(name)) return std::nullopt;
    if (kind == "replaces") {
      intent.replaced.push_back(join(vec, name));
    } else if (kind == "tombstones") {
      std::set<uint32_t>& ids = intent.tombstones[join(vec, name)];
      for (std::string id; words >> id;) {
        uint32_t v = 0;
        auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
        if (ec != std::errc() || end != id.data() + id.size()) return std::nullopt;
        ids.insert(v);
      }
    } else {
      return std::nullopt;
    }
  }
  return intent;
}

bool is_temporary(std::string_view name) {
  return name.ends_with(".tmp") || name.find(".tmp.") != std::string_view::npos;
}

}  // namespace

std::string publication_record_path(const std::string& vec_path) {
  return vec_path + std::string(kRecordSuffix);
}

Result<std::optional<PairIntent>> read_publication_record(const std::string& vec_path) {
  const std::string record = publication_record_path(vec_path);
  Result<std::string> text = read_file(record);
  if (!text.ok()) {
    if (text.error().sys_errno() == ENOENT) return std::optional<PairIntent>();
    return std::move(text).error();
  }
  size_t slash = vec_path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : vec_path.substr(0, slash);
  std::optional<PairIntent> intent = parse_record(*text, dir);
  if (!intent) return Error::invalid_data(record + ": unreadable publication record");
  return intent;
}

Status write_publication_record(const std::string& vec_path, const PairIntent& intent) {
  std::string text;
  for (const std::string& p : intent.replaced) text += "replaces " + file_name(p) + "\n";
  for (const auto& [p, ids] : intent.tombstones) {
    if (ids.empty()) continue;
    text += "tombstones " + file_name(p);
    for (uint32_t id : ids) text += " " + std::to_string(id);
    text += "\n";
  }
  // The segment writers create the plane's folder; the record comes before them.
  size_t slash = vec_path.rfind('/');
  if (slash != std::string::npos) {
    std::error_code ec;
    std::filesystem::create_directories(vec_path.substr(0, slash), ec);
  }
  return atomic_write(publication_record_path(vec_path), text);
}

Status retire_rows(const std::string& data_dir,
                   const std::map<std::string, std::set<uint32_t>>& tombstones) {
  for (const auto& [p, ids] : tombstones) {
    if (!ids.empty() && exists(p)) KORVANE_TRY_STATUS(index::write_tomb_side(p, ids));
  }
  if (!tombstones.empty()) crash_point("vector-rows-retired");
  for (const auto& [p, ids] : tombstones) {
    std::string twin = bm25::aligned_path(bm25_dir(data_dir), p);
    if (!ids.empty() && exists(twin)) KORVANE_TRY_STATUS(index::write_tomb_side(twin, ids));
  }
  return ok_status();
}

Status finish_publication(const std::string& data_dir, const std::string& vec_path,
                          const PairIntent& intent) {
  const std::string bm = bm25_dir(data_dir);
  KORVANE_TRY_STATUS(retire_rows(data_dir, intent.tombstones));
  for (const std::string& p : intent.replaced) KORVANE_TRY_STATUS(remove_if_present(p));
  if (!intent.replaced.empty()) crash_point("replaced-vectors-removed");
  for (const std::string& p : intent.replaced) {
    KORVANE_TRY_STATUS(remove_if_present(bm25::aligned_path(bm, p)));
  }
  ::unlink(publication_record_path(vec_path).c_str());
  return ok_status();
}

void abandon_publication(const std::string& data_dir, const std::string& vec_path) {
  (void)remove_if_present(vec_path);
  (void)remove_if_present(bm25::aligned_path(bm25_dir(data_dir), vec_path));
  ::unlink(publication_record_path(vec_path).c_str());
}

RepairReport repair_planes(const std::string& data_dir, std::string_view model) {
  RepairReport report;
  const std::string vec = vec_dir(data_dir);
  const std::string bm = bm25_dir(data_dir);

  // 1. Temporaries: every writer of the planes holds the lock, so none of these is being written.
  for (const std::string& dir : {vec, bm}) {
    for (const std::string& name : names_in(dir)) {
      if (is_temporary(name) && ::unlink(join(dir, name).c_str()) == 0) ++report.temporaries;
    }
  }

  // 2. Recorded publications of this model: forward when the pair is whole, else back.
  const std::string delta_prefix = model_file_id(model) + ".d";
  for (const std::string& name : names_in(vec)) {
    if (!name.starts_with(delta_prefix) || !name.ends_with(".vrvec.publish")) continue;
    const std::string record = join(vec, name);
    const std::string vec_path = record.substr(0, record.size() - kRecordSuffix.size());
    const std::string bm_path = bm25::aligned_path(bm, vec_path);
    Result<std::string> text = read_file(record);
    std::optional<PairIntent> intent =
        text.ok() ? parse_record(*text, vec) : std::optional<PairIntent>();
    if (!exists(vec_path) || !exists(bm_path)) {
      abandon_publication(data_dir, vec_path);
      ++report.rolled_back;
      continue;
    }
    // The pair is whole: what it replaces may be partly gone already, so it stays. A record that
    // cannot be carried out is kept for the next writer (rows may show twice until then); one
    // that does not parse says nothing more to do.
    if (!intent) {
      log::warn(kTarget, "unreadable publication record; keeping its pair", {{"path", record}});
      ::unlink(record.c_str());
      continue;
    }
    Status done = finish_publication(data_dir, vec_path, *intent);
    if (done.ok()) {
      ++report.rolled_forward;
    } else {
      log::warn(kTarget, "cannot finish an interrupted publication",
                {{"path", record}, {"error", done.error().to_string()}});
    }
  }

  // 3. A segment without its twin and without a record is what is left of a published pair
  //    that lost a file: its rows are lost, which readers and writers name until a full run
  //    replaces the planes. It is left as it is; only whole pairs have side files to join.
  std::vector<std::string> paired;
  for (const std::string& p : index::segment_paths(vec, model)) {
    if (exists(bm25::aligned_path(bm, p))) paired.push_back(p);
  }

  // 4. Side files of a pair that disagree (a writer died between tombstoning the two planes): a
  //    row retired in one plane is retired in both.
  for (const std::string& p : paired) {
    const std::string q = bm25::aligned_path(bm, p);
    Result<std::vector<uint32_t>> a = index::read_tomb_side(p);
    Result<std::vector<uint32_t>> b = index::read_tomb_side(q);
    // A damaged side file is left as it is: the readers and compaction name it.
    if (!a.ok() || !b.ok()) continue;
    std::set<uint32_t> sa(a->begin(), a->end()), sb(b->begin(), b->end());
    if (sa == sb) continue;
    Status joined = index::write_tomb_side(p, sb);
    if (joined.ok()) joined = index::write_tomb_side(q, sa);
    if (joined.ok()) {
      ++report.side_files;
    } else {
      log::warn(kTarget, "cannot join the side files of a segment pair",
                {{"path", p}, {"error", joined.error().to_string()}});
    }
  }

  if (report.any()) {
    log::warn(kTarget, "semantic planes repaired",
              {{"model", std::string(model)},
               {"temporaries", report.temporaries},
               {"rolled_forward", report.rolled_forward},
               {"rolled_back", report.rolled_back},
               {"side_files", report.side_files}});
  }
  return report;
}

Result<PlaneLock> lock_planes(const std::string& data_dir, std::string_view model,
                              std::chrono::milliseconds wait) {
  KORVANE_ASSIGN_OR_RETURN(PlaneLock lock, PlaneLock::acquire(data_dir, wait));
  repair_planes(data_dir, model);
  // A model being started over is written only by its restart, which holds the lock itself.
  KORVANE_TRY_STATUS(check_no_restart(data_dir, model));
  return lock;
}

}  // namespace korvane::embed::pipeline
