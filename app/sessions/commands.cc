#include "app/sessions/commands.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/sessions/claude_dirs.h"
#include "app/sessions/import.h"
#include "app/sessions/indexed_listing.h"
#include "app/sessions/runs.h"
#include "app/sessions/usage.h"

namespace korvane::sessions {

Status run_run(const app::RunCmd& cmd, const std::string& data_dir) {
  std::string cwd;
  if (cmd.cwd) {
    cwd = *cmd.cwd;
  } else {
    std::error_code ec;
    auto here = std::filesystem::current_path(ec);
    if (ec) return Error::from_errno("reading the current directory", ec.value());
    cwd = here.string();
  }
  KORVANE_ASSIGN_OR_RETURN(int code, runs::run(data_dir, cwd, runs::shell_join(cmd.command)));
  if (code != 0) {
    std::fflush(stdout);
    std::exit(code < 1 ? 1 : code > 255 ? 255 : code);
  }
  return ok_status();
}

namespace {

Status print(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return Error::from_errno("writing to standard output", errno);
  }
  return ok_status();
}

// A folder whose state cannot be told is indexed: the index reports what is wrong with it.
bool indexed_as_it_stands(const std::string& data_dir) {
  Result<bool> indexed = sessions_index_current(data_dir);
  return indexed.ok() && *indexed;
}

}  // namespace

Status run_usage(const app::UsageCmd& cmd, const std::string& data_dir) {
  return print(usage::print_usage(usage::aggregate(data_dir, cmd.days), cmd.json));
}

Status run_sessions(const app::SessionsCmd& cmd, const std::string& data_dir) {
  std::optional<std::string> claude = cmd.claude_dir ? cmd.claude_dir : default_claude_dir();
  if (!claude) return Error("cannot locate the Claude config dir; pass --claude-dir");
  // A folder that is not there would import nothing and read as "0 seen": say what is missing.
  std::error_code ec;
  if (!std::filesystem::is_directory(*claude, ec)) {
    return Error("no Claude config dir at " + *claude +
                     ": nothing to import (pass the folder that holds Claude Code's projects/ "
                     "with --claude-dir)",
                 ErrorKind::kNotFound);
  }
  if (cmd.project) {
    const std::string folder = *claude + "/projects/" + *cmd.project;
    if (cmd.project->empty() || cmd.project->find('/') != std::string::npos ||
        !std::filesystem::is_directory(folder, ec)) {
      return Error("no project folder " + folder +
                       ": nothing to import (--project takes a folder name under " + *claude +
                       "/projects)",
                   ErrorKind::kNotFound);
    }
  }
  KORVANE_ASSIGN_OR_RETURN(ImportReport r, import(*claude, data_dir + "/sessions", cmd.project));
  uint64_t days = runs::retain_days();
  uint64_t removed = runs::retain(data_dir, days);
  std::string out;
  if (!cmd.quiet && removed != 0) {
    out += "runs: " + std::to_string(removed) + " log(s) older than " + std::to_string(days) +
           " days removed\n";
  }
  if (!cmd.quiet) {
    out += "sessions: " + std::to_string(r.seen) + " seen, " + std::to_string(r.imported) +
           " imported (" + std::to_string(r.parts) + " parts, " + std::to_string(r.bytes / 1024) +
           " KB)\n";
  }
  KORVANE_TRY_STATUS(print(out));
  // Index when anything was imported or forgotten, and also when the folder is not indexed as
  // it stands: an earlier run may have rendered transcripts and stopped (killed, or run with
  // --no-index) before indexing them, and its import state now counts them as imported.
  if (!cmd.no_index && (r.imported != 0 || r.expired != 0 || !indexed_as_it_stands(data_dir))) {
    KORVANE_ASSIGN_OR_RETURN(auto cas, ingest::cas::Cas::open(data_dir + "/cas"));
    KORVANE_ASSIGN_OR_RETURN(ingest::IndexReport ir, index_sessions(data_dir, cas, nullptr));
    if (!cmd.quiet) {
      KORVANE_TRY_STATUS(print("indexed: +" + std::to_string(ir.added) + " -" +
                               std::to_string(ir.deleted) + " =" + std::to_string(ir.unchanged) +
                               " docs\n"));
    }
  }
  return ok_status();
}

}  // namespace korvane::sessions
