/*
 * Builds the SessionStart hook's context note from Claude Code's JSONL transcripts in this
 * project's folder under claude_dir. session_start_context reads cwd, session_id and source from
 * the hook input. It calls previous_session on a start-up or clear and compaction on a compaction;
 * both render transcripts through sessions::render_full under one shared ReadBounds. The finished
 * note is redacted as a whole before run_session_start_hook prints it, and no note means nothing
 * is printed while the hook still succeeds.
 */
#include "app/hooks/session_start.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "app/hooks/protocol.h"
#include "app/sessions/card.h"
#include "app/sessions/claude_dirs.h"
#include "app/sessions/redact.h"
#include "app/sessions/render.h"
#include "core/utf8.h"

namespace korvane::hooks {

namespace fs = std::filesystem;

namespace {

// Limits on the notes: the age past which a transcript is not offered, how many of the newest
// transcripts are rendered, byte caps for a title and a commit message, and how many files and
// commits a compaction note lists.
constexpr int64_t kMaxAgeSeconds = 14 * 86400;
constexpr size_t kCandidates = 4;
constexpr size_t kTitleBytes = 80;
constexpr size_t kCommitBytes = 90;
constexpr size_t kFilesListed = 12;
constexpr size_t kCommitsListed = 5;

// 1 gives "", while 0 or 2 give "s".
std::string plural(size_t n) { return n == 1 ? "" : "s"; }

// Card paths are judged against the directory the transcript itself recorded; the hook's cwd, made
// valid UTF-8, is used only when the rendering found none.
std::string base_dir(const sessions::Rendered& r, const std::string& cwd) {
  return r.cwd.empty() ? utf8::lossy(cwd) : r.cwd;
}

// Returns a note on the newest recent transcript, other than the running session's, that holds at
// least one ask; nullopt when the folder cannot be listed or no candidate qualifies.
std::optional<std::string> previous_session(const std::string& claude_dir, const std::string& slug,
                                            const std::string& session_id, const std::string& cwd,
                                            const sessions::ReadBounds& bounds) {
  std::error_code ec;
  fs::directory_iterator it(fs::path(claude_dir) / "projects" / slug, ec);
  // A missing or unreadable project folder means there is no earlier session, not an error.
  if (ec) return std::nullopt;
  struct Candidate {
    fs::path path;
    std::string stem;
    int64_t mtime_ns;
  };
  std::vector<Candidate> candidates;
  int64_t now = int64_t(std::time(nullptr));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error while advancing ends the listing, but the transcripts already collected are still
    // used.
    if (ec) break;
    const fs::path& p = it->path();
    std::string name = p.filename().string();
    size_t dot = name.rfind('.');
    // Only names of the form stem.jsonl with a non-empty stem qualify: "a.jsonl" does, ".jsonl"
    // and "a.json" do not.
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "jsonl") continue;
    std::string stem = name.substr(0, dot);
    if (stem == session_id) continue;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) continue;
    int64_t mtime = int64_t(st.st_mtim.tv_sec);
    // A time exactly 14 days back is dropped, while a time in the future passes and later sorts
    // first.
    if (!(mtime > now - kMaxAgeSeconds)) continue;
    // Seconds and nanoseconds are folded into one value, so files touched within the same second
    // still sort by time.
    candidates.push_back({p, stem, mtime * 1000000000 + st.st_mtim.tv_nsec});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.mtime_ns > b.mtime_ns; });
  // Only the first kCandidates after sorting are rendered, so an older transcript is never read
  // even when all of these fail to render or have no ask.
  for (size_t i = 0; i < candidates.size() && i < kCandidates; ++i) {
    Result<sessions::Rendered> r =
        sessions::render_full(candidates[i].path.string(), slug, candidates[i].stem, bounds);
    if (!r.ok() || r->card.asks.empty()) continue;
    const sessions::Card& card = r->card;
    std::string title = r->title;
    // Without a title from the transcript, the first ask, with line breaks turned into spaces, is
    // capped to kTitleBytes.
    if (title.empty()) {
      std::string ask = card.asks.front();
      std::replace(ask.begin(), ask.end(), '\n', ' ');
      title = sessions::cap(ask, kTitleBytes);
    }
    std::string note = "korvane \xE2\x80\x94 previous session here: \"" + title + "\" (" +
                       card.started + " \xE2\x86\x92 " + card.ended + ")";
    std::string base = base_dir(*r, cwd);
    size_t files = 0;
    for (const auto& f : card.files) {
      // Only files under the base directory count toward "N files changed".
      if (sessions::under(base, f.first)) ++files;
    }
    if (files != 0) note += ", " + std::to_string(files) + " file" + plural(files) + " changed";
    // The count covers every commit, but only the last message is quoted, capped to kCommitBytes.
    if (!card.commits.empty()) {
      note += ", " + std::to_string(card.commits.size()) + " commit" + plural(card.commits.size()) +
              ", last: \"" + sessions::cap(card.commits.back(), kCommitBytes) + "\"";
    }
    note +=
        ".\nIts summary (asks, files, commits, outcome): mcp__korvane__recall {brief:true, "
        "query:\"\"}";
    return note;
  }
  return std::nullopt;
}

// Returns the files changed and commits made so far in this session, or nullopt when the
// transcript cannot be rendered or shows neither an in-project file nor a commit.
std::optional<std::string> compaction(const std::string& claude_dir, const std::string& slug,
                                      const std::string& session_id,
                                      const std::optional<std::string>& transcript,
                                      const std::string& cwd, const sessions::ReadBounds& bounds) {
  // A transcript_path from the hook input wins over the path built from the project folder and
  // session id.
  std::string path =
      transcript ? *transcript
                 : (fs::path(claude_dir) / "projects" / slug / (session_id + ".jsonl")).string();
  Result<sessions::Rendered> r = sessions::render_full(path, slug, session_id, bounds);
  if (!r.ok()) return std::nullopt;
  const sessions::Card& card = r->card;
  std::string base = base_dir(*r, cwd);
  std::vector<std::pair<std::string, uint64_t>> files;
  for (const auto& f : card.files) {
    if (auto rel = sessions::under(base, f.first)) files.emplace_back(*rel, f.second);
  }
  if (files.empty() && card.commits.empty()) return std::nullopt;
  // Most-edited first; stable_sort keeps the card's order among equal counts.
  std::stable_sort(files.begin(), files.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string note = "korvane \xE2\x80\x94 this session before compaction:";
  if (!files.empty()) {
    note += "\nfiles changed: ";
    for (size_t i = 0; i < files.size() && i < kFilesListed; ++i) {
      if (i) note += ", ";
      note += files[i].first;
      // A file edited once is listed bare; any other count follows its name.
      if (files[i].second != 1) note += " \xC3\x97" + std::to_string(files[i].second);
    }
    // With 15 files, 12 are named and ", +3 more" is added.
    if (files.size() > kFilesListed) {
      note += ", +" + std::to_string(files.size() - kFilesListed) + " more";
    }
  }
  if (!card.commits.empty()) {
    note += "\ncommits: ";
    // Only the last kCommitsListed are shown: with 7 commits, from is 2, so c3 to c7 are listed.
    size_t from = card.commits.size() > kCommitsListed ? card.commits.size() - kCommitsListed : 0;
    for (size_t i = from; i < card.commits.size(); ++i) {
      if (i != from) note += " | ";
      note += card.commits[i];
    }
  }
  return note;
}

}  // namespace

std::optional<std::string> session_start_context(const std::string& claude_dir, const Json& input,
                                                 const std::string& process_cwd) {
  // The input's cwd wins over the process's directory, and the project slug follows whichever is
  // used.
  std::string cwd = string_field(input, "cwd").value_or(process_cwd);
  std::string slug = sessions::project_slug(cwd);
  std::string session_id = string_field(input, "session_id").value_or("");
  // A missing source counts as a start-up; any other source, such as resume, yields no note.
  std::string source = string_field(input, "source").value_or("startup");
  // Every transcript read shares one budget: the path comes from the input, and the rendering
  // of a transcript that is too long or too slow fails (the note is then left out).
  const sessions::ReadBounds bounds{kMaxTranscriptBytes,
                                    std::chrono::steady_clock::now() + kHookReadTime};
  std::optional<std::string> note;
  if (source == "startup" || source == "clear") {
    note = previous_session(claude_dir, slug, session_id, cwd, bounds);
  } else if (source == "compact") {
    note = compaction(claude_dir, slug, session_id, string_field(input, "transcript_path"), cwd,
                      bounds);
  }
  if (!note) return std::nullopt;
  // Redacting the finished note covers titles, asks and commit messages alike.
  return sessions::redact(*note).str();
}

// Reads the hook's JSON input and uses the process's directory as the fallback cwd; when there is
// no note, it prints nothing and returns success.
Status run_session_start_hook(const std::string& claude_dir) {
  KORVANE_ASSIGN_OR_RETURN(Json input, read_hook_input());
  std::error_code ec;
  fs::path here = fs::current_path(ec);
  if (ec) return Error::from_errno("reading the current directory", ec.value());
  std::optional<std::string> note = session_start_context(claude_dir, input, here.string());
  if (!note) return ok_status();
  return print_out(context_output(*note));
}

}  // namespace korvane::hooks
