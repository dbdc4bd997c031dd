/*
 * Builds and runs the git commands that bring one remote clone up to date. clone_or_pull_auth
 * chooses pull or clone from whether dest/.git exists, checks the URL and creates the parent
 * folder only for a fresh clone, and hands a GitCommand to run_git, which starts git through
 * run_child with stderr captured, git_local_env_vars removed and prompts disabled. clone_url_host
 * supplies the host for the scoped header, and check_folder_name guards names that become a single
 * folder.
 */
#include "ingest/sync_git.h"

#include <sys/stat.h>

#include <filesystem>

#include "core/ascii_space.h"
#include "core/file_util.h"
#include "core/utf8.h"
#include "ingest/child_process.h"
#include "ingest/git_env.h"
#include "ingest/source_spec.h"

namespace korvane::ingest {
namespace {

Status create_dirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // The message names the folder and the system cause, and the errno value is kept.
  if (ec) return Error("creating " + dir + ": " + ec.message(), ErrorKind::kIo, ec.value());
  return ok_status();
}

}  // namespace

Status run_git(const GitCommand& command) {
  std::vector<std::string> argv = {"git"};
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  ChildOptions options;
  options.capture_stderr = true;
  options.unset_env = git_local_env_vars();
  options.set_env = command.env;
  options.set_env.emplace_back("GIT_TERMINAL_PROMPT", "0");
  Result<ChildResult> run = run_child(argv, options);
  if (!run.ok()) {
    Error e = std::move(run).error();
    // Kind and errno of the spawn failure are kept so callers can still tell causes apart.
    return Error("spawn git: " + e.to_string(), e.kind(), e.sys_errno());
  }
  if (run->success()) return ok_status();
  // A child either exits with a code or is stopped by a signal; stderr is decoded lossily and
  // trimmed into the message.
  std::string status = run->exited ? "exit status: " + std::to_string(run->exit_code)
                                   : "signal: " + std::to_string(run->signal);
  return Error("git exited with " + status + ": " +
               std::string(trim_ascii_space(utf8::lossy(run->err))));
}

bool is_existing_clone(const std::string& dir) {
  struct stat st;
  // Any successful stat counts, whether .git is a folder or a file.
  return ::stat((dir + "/.git").c_str(), &st) == 0;
}

Status check_clone_url(const std::string& url) {
  // An empty URL passes this check.
  if (!url.empty() && url.front() == '-')
    return Error::invalid_input("refusing clone URL '" + redact_url(url) + "': it begins with '-'");
  return ok_status();
}

std::string clone_url_host(std::string_view url) {
  size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string host(rest);
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return host;
}

Status clone_or_pull_auth(const std::string& url, const std::string& dest, bool shallow,
                          const std::optional<std::string>& header) {
  GitCommand cmd;
  if (header) {
    // Scoped to the https origin of the clone URL's host: never sent over plain http, nor by a
    // pull whose origin points at another host. Passed in the environment, not on the command
    // line, where every local user could read it.
    cmd.env = {{"GIT_CONFIG_COUNT", "1"},
               {"GIT_CONFIG_KEY_0", "http.https://" + clone_url_host(url) + "/.extraheader"},
               {"GIT_CONFIG_VALUE_0", "AUTHORIZATION: " + *header}};
  }
  // A pull uses the clone's own remote: the URL serves only to pick the header host, and `shallow`
  // has no effect.
  if (is_existing_clone(dest)) {
    cmd.args = {"-C", dest, "pull", "--ff-only", "--quiet"};
  } else {
    KORVANE_TRY_STATUS(check_clone_url(url));
    KORVANE_TRY_STATUS(create_dirs(parent_dir(dest)));
    cmd.args = {"clone", "--quiet"};
    if (shallow) cmd.args.insert(cmd.args.end(), {"--depth", "1"});
    // "--" ends git's options, so URL and dest are read as positional arguments.
    cmd.args.insert(cmd.args.end(), {"--", url, dest});
  }
  return run_git(cmd);
}

}  // namespace korvane::ingest

namespace korvane::ingest {

Status check_folder_name(std::string_view name, std::string_view what) {
  // The explicit length 3 puts NUL in the set; without it the literal would end at the NUL.
  bool bad = name.empty() || name == "." || name == ".." ||
             name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
  if (!bad) return ok_status();
  return Error::invalid_input(std::string(what) + " '" + utf8::lossy(name) +
                              "' cannot be used as a folder name");
}

}  // namespace korvane::ingest
