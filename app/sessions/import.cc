#include "app/sessions/import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <unordered_map>

#include "app/sessions/redact.h"
#include "app/sessions/render.h"
#include "app/sessions/runs.h"
#include "core/file_util.h"
#include "core/log.h"
#include "core/utf8.h"
#include "types/json.h"

namespace korvane::sessions {
namespace {

namespace fs = std::filesystem;

using State = std::unordered_map<std::string, std::pair<uint64_t, uint64_t>>;

State read_state(const std::string& path) {
  State state;
  auto text = read_file(path);
  if (!text.ok()) return state;
  auto json = parse_json(*text);
  if (!json || !json->is_object()) return state;
  auto files = json->find("files");
  if (files == json->end() || !files->is_object()) return state;
  for (const auto& [key, value] : files->items()) {
    if (value.is_array() && value.size() == 2 && value[0].is_number_unsigned() &&
        value[1].is_number_unsigned()) {
      state[key] = {value[0].get<uint64_t>(), value[1].get<uint64_t>()};
    }
  }
  return state;
}

std::string state_text(const State& state) {
  Json files = Json::object();
  for (const auto& [key, value] : state) files[key] = Json::array({value.first, value.second});
  return dump_json(Json{{"files", std::move(files)}});
}

// Written whole under a name the indexer's walk never lists (a hidden folder), then renamed, so
// that a concurrent import or index never reads half a file.
Status write_whole(const std::string& dir, const std::string& name, std::string_view contents) {
  std::string partial = dir + "/.partial";
  std::error_code ec;
  fs::create_directories(partial, ec);
  if (ec) return Error::from_errno("create " + partial, ec.value());
  std::string tmp = partial + "/" + name + "." + std::to_string(::getpid()) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Error::from_errno("writing " + tmp, errno);
  std::string_view rest = contents;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Error::from_errno("writing " + tmp, err);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0 || ::rename(tmp.c_str(), (dir + "/" + name).c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Error::from_errno("writing " + dir + "/" + name, err);
  }
  return ok_status();
}

uint64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// "{stem}.partNN.md" with two or more digits.
bool is_part_name(std::string_view name, std::string_view stem) {
  std::string prefix = std::string(stem) + ".part";
  if (name.substr(0, prefix.size()) != prefix || name.size() < prefix.size() + 5) return false;
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - 3);
  if (name.substr(name.size() - 3) != ".md" || digits.size() < 2) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string two_digits(size_t n) { return n < 10 ? "0" + std::to_string(n) : std::to_string(n); }

}  // namespace

Status remove_parts(const std::string& dir, const std::string& stem) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Error::from_errno("listing " + dir, ec.value());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = utf8::lossy(it->path().filename().string());
    if (name == stem + ".md" || name == stem + ".card.md" || is_part_name(name, stem)) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
  return ok_status();
}

Result<ImportReport> import(const std::string& claude_dir, const std::string& out_dir,
                            const std::optional<std::string>& project) {
  ImportReport report;
  fs::path projects = fs::path(claude_dir) / "projects";
  std::error_code ec;
  if (!fs::is_directory(projects, ec)) return report;
  fs::create_directories(out_dir, ec);
  if (ec) return Error::from_errno("create " + out_dir, ec.value());
  fs::directory_iterator top(projects, ec);
  if (ec) return Error::from_errno("listing " + projects.string(), ec.value());
  uint64_t days = runs::retain_days();
  std::optional<uint64_t> cutoff;
  if (days != 0) {
    // Saturating: a retention reaching before the epoch keeps everything.
    uint64_t span = days > UINT64_MAX / 86'400'000 ? UINT64_MAX : days * 86'400'000;
    uint64_t now = now_ms();
    cutoff = now > span ? now - span : 0;
  }
  for (; top != fs::directory_iterator(); top.increment(ec)) {
    if (ec) break;
    std::string p = utf8::lossy(top->path().filename().string());
    if (project && *project != p) continue;
    std::string out = out_dir + "/" + p;
    std::string state_path = out + "/.import-state.json";
    State state = read_state(state_path);
    std::error_code lec;
    fs::directory_iterator entries(top->path(), lec);
    if (lec) continue;
    bool cards_current = fs::exists(out + "/.cards-v1", lec);
    for (; entries != fs::directory_iterator(); entries.increment(lec)) {
      if (lec) break;
      const fs::path& file = entries->path();
      if (file.extension() != ".jsonl") continue;
      ++report.seen;
      struct stat st;
      if (::stat(file.c_str(), &st) != 0) continue;
      uint64_t size = static_cast<uint64_t>(st.st_size);
      int64_t mt = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
      uint64_t mtime = mt < 0 ? 0 : static_cast<uint64_t>(mt);
      std::string key = utf8::lossy(file.string());
      std::string stem_raw = file.stem().string();
      std::string stem = utf8::is_valid(stem_raw) ? stem_raw : "session";
      if (cutoff && mtime < *cutoff) {
        if (state.erase(key) > 0) {
          (void)remove_parts(out, stem);
          ++report.expired;
        }
        continue;
      }
      auto known = state.find(key);
      if (cards_current && known != state.end() && known->second == std::make_pair(size, mtime)) {
        continue;
      }
      auto rendered = render_full(file.string(), p, stem);
      if (!rendered.ok()) {
        log::warn("korvane::sessions", "transcript skipped",
                  {{"path", file.string()}, {"error", rendered.error().to_string()}});
        continue;
      }
      std::string card;
      if (!rendered->card.asks.empty()) {
        card = redact(rendered->card.render(stem, rendered->title, rendered->cwd, p)).str();
      }
      fs::create_directories(out, lec);
      if (lec) return Error::from_errno("create " + out, lec.value());
      (void)remove_parts(out, stem);
      if (!card.empty()) {
        KORVANE_TRY_STATUS(write_whole(out, stem + ".card.md", card));
        report.bytes += card.size();
      }
      const auto& parts = rendered->parts;
      for (size_t i = 0; i < parts.size(); ++i) {
        std::string name =
            parts.size() == 1 ? stem + ".md" : stem + ".part" + two_digits(i + 1) + ".md";
        KORVANE_TRY_STATUS(write_whole(out, name, parts[i]));
        report.bytes += parts[i].size();
      }
      report.parts += parts.size();
      state[key] = {size, mtime};
      ++report.imported;
    }
    fs::create_directories(out, lec);
    if (lec) return Error::from_errno("create " + out, lec.value());
    KORVANE_TRY_STATUS(write_whole(out, ".import-state.json", state_text(state)));
    if (!cards_current) KORVANE_TRY_STATUS(write_whole(out, ".cards-v1", ""));
  }
  return report;
}

}  // namespace korvane::sessions
