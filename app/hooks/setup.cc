/*
 * Implements `korvane setup claude` and the guidance block it offers for CLAUDE.md. run_setup
 * checks the harness, the scope and that both paths are UTF-8, and can install the team-sync hook.
 * It then either prints the registration line, or prepares the CLAUDE.md folder and runs `claude
 * mcp add` through run_captured. When Claude Code reports the name as taken, already_registered
 * reads `claude mcp get` via registered_server and compares command and data folder after
 * normal_path. append_guidance only appends, and skips a file already holding the marker line.
 */
#include "app/hooks/setup.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "app/hooks/install.h"
#include "app/hooks/protocol.h"
#include "app/hooks/team_sync.h"
#include "core/file_util.h"
#include "core/utf8.h"
#include "symbols/unicode_space.h"

// posix_spawnp takes the environment explicitly; environ gives the child this process's
// environment, including the PATH it is looked up on.
extern char** environ;

namespace korvane::hooks {

// The first line equals kGuidanceMarker, which append_guidance searches for; changing it means
// files that already hold the block are no longer recognised.
std::string_view guidance_block() {
  static constexpr std::string_view kBlock = R"BLOCK(## korvane (code index MCP server)

When the `korvane` MCP tools are available, use them BEFORE the built-in Grep / Glob /
Read / find tools for anything inside an indexed repo — they answer in milliseconds from
a pre-built index of every repo (source AND docs, configs, scripts, SQL, markup), ranked,
with symbols and call graph:

- `code_search` (mode "hybrid" for questions, "lexical" for exact identifiers or regex)
  instead of grep/rg
- `find_symbol` / `who_calls` for definitions and call sites instead of grepping for them
- `list_files` instead of Glob/find
- `file_outline` then `read_span` instead of reading whole files: outline first, then only
  the lines you need
- `impact_of_symbol` BEFORE changing a function or type; `impact_of_diff` AFTER editing
  (it reads the uncommitted working tree) to find the callers and importers to update in
  other files; call sites inside the changed files themselves are left out (their callers
  are still followed), so check those files yourself
- `recall` to find earlier decisions, findings and commands from this or any other
  session (all transcripts are indexed) instead of re-deriving them — especially after a
  context compaction; keep pointers (repo:path:lines, session ids) in context, not content

The repo you are working in is re-indexed automatically from its working tree before each
call whenever files changed, so your own edits (uncommitted, untracked) are searchable
without any refresh. Call `refresh_index` only for other repos or when results look
stale. Use the local tools only for repos that are not indexed.
)BLOCK";
  return kBlock;
}

namespace {

// The raw waitpid status and every byte the child wrote to stdout and stderr.
struct Finished {
  int wait_status = 0;
  std::string out;
  std::string err;
};

// Runs a program found on PATH with the given arguments, no shell, its output captured.
Result<Finished> run_captured(const std::vector<std::string>& argv_in) {
  // Close-on-exec keeps the pipe ends out of the child; only the dup2 copies onto descriptors 1
  // and 2 reach it.
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Error::from_errno("creating a pipe", errno);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return Error::from_errno("creating a pipe", e);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdin is /dev/null, so the child cannot wait on terminal input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // argv needs non-const char pointers, so the arguments are copied into strings that outlive the
  // spawn.
  std::vector<std::string> args = argv_in;
  std::vector<char*> argv;
  for (std::string& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns its error number instead of setting errno, which is why rc goes into the
  // error.
  int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  // The parent's write ends are closed whatever the spawn's outcome; while they stay open, the
  // reads below never see end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return Error::from_errno("starting " + args[0], rc);
  }
  Finished f;
  // Both pipes are drained together, since reading one to its end first could leave the child
  // blocked writing to a full other pipe.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      // poll skips negative descriptors, so a pipe closed earlier drops out of later rounds.
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // End of file or a read error closes that pipe, and the loop ends once both are closed.
      if (n <= 0) {
        ::close(fds[k].fd);
        fds[k].fd = -1;
        --open_fds;
      } else {
        (k == 0 ? f.out : f.err).append(buf, size_t(n));
      }
    }
  }
  // Pipes are still open here only when poll failed with something other than EINTR.
  for (pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  // Reaps the child, retrying on EINTR, and returns the output whatever the exit status.
  while (::waitpid(pid, &f.wait_status, 0) < 0 && errno == EINTR) {
  }
  return f;
}

// Exit 3 gives "exit status: 3"; a signal gives its number and, when sigabbrev_np knows it, its
// SIG name.
std::string describe_status(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    int sig = WTERMSIG(wait_status);
    const char* abbrev = ::sigabbrev_np(sig);
    return "signal: " + std::to_string(sig) +
           (abbrev != nullptr ? " (SIG" + std::string(abbrev) + ")" : std::string());
  }
  return "unknown status " + std::to_string(wait_status);
}

// Printed when no --claude-md is given; kGuidanceText in the tests mirrors it exactly.
void print_guidance(std::string& out) {
  out +=
      "\nAdd this to your CLAUDE.md (project or ~/.claude/CLAUDE.md) so the agent reaches for "
      "the index first:\n\n";
  out += guidance_block();
  out += "\n(or re-run with --claude-md <path> to append it)\n";
}

// What `claude mcp get korvane` shows of the registered server: its "Command:" and "Args:" lines.
struct Registered {
  std::string command;
  std::string args;
};

// nullopt when claude cannot be started, exits non-zero, or shows no Command: line.
std::optional<Registered> registered_server() {
  Result<Finished> get = run_captured({"claude", "mcp", "get", "korvane"});
  if (!get.ok() || !WIFEXITED(get->wait_status) || WEXITSTATUS(get->wait_status) != 0) {
    return std::nullopt;
  }
  std::optional<std::string> command;
  std::string args;
  std::string_view text = get->out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // Trimming first lets indented lines such as "  Command: x" match their key.
    std::string_view line = symbols::trim_unicode_space(text.substr(0, nl));
    auto value = [&](std::string_view key) -> std::optional<std::string> {
      if (!line.starts_with(key)) return std::nullopt;
      return std::string(symbols::trim_unicode_space(line.substr(key.size())));
    };
    // The first Command: line wins, while each later Args: line overrides the one before.
    if (auto c = value("Command:"); c && !command) command = *c;
    if (auto a = value("Args:")) args = *a;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  if (!command) return std::nullopt;
  return Registered{*command, args};
}

// weakly_canonical resolves the existing part of the path, including symlinks and "..", and the
// given path is used when that fails. Trailing slashes are then stripped except for the root, so
// /t/x/../d/ becomes /t/d.
std::string normal_path(const std::string& p) {
  std::error_code ec;
  std::filesystem::path canon = std::filesystem::weakly_canonical(p, ec);
  std::string out = (ec ? std::filesystem::path(p) : canon).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The line for a server already registered under the name: whether it runs this executable with
// this data folder, and how to make it do so when it does not.
std::string already_registered(const std::string& exe, const std::string& data_dir,
                               const std::string& scope) {
  std::optional<Registered> r = registered_server();
  if (!r) {
    return "claude mcp add: korvane is already registered (what it runs could not be read: see "
           "`claude mcp get korvane`), continuing\n";
  }
  // Args count as the same data folder on an exact match, or when the text after the prefix names
  // the same folder once normalised.
  const std::string ours = "mcp --data-dir " + data_dir;
  const std::string prefix = "mcp --data-dir ";
  const bool same_data =
      r->args == ours || (r->args.starts_with(prefix) &&
                          normal_path(r->args.substr(prefix.size())) == normal_path(data_dir));
  // Both the command and the data folder must match for the registration to count as this one.
  if (normal_path(r->command) == normal_path(exe) && same_data) {
    return "claude mcp add: korvane is already registered, continuing\n";
  }
  // Returns text rather than an error, so setup carries on; it names both command lines and gives
  // the remove command for this run's scope.
  return "claude mcp add: korvane is already registered with another command: " + r->command +
         (r->args.empty() ? "" : " " + r->args) + " (this setup would register " +
         utf8::lossy(exe) + " " + utf8::lossy(ours) +
         "); to use this one, run `claude mcp remove " + "--scope " + scope +
         " korvane` and set up again; continuing\n";
}

}  // namespace

// A missing file is treated as empty and then created; any other read error is returned before
// anything is written.
Status append_guidance(const std::string& path) {
  // The file is read as bytes and only appended to: text that is not UTF-8 stays as it was.
  std::string old;
  if (Result<std::string> r = read_file(path); r.ok()) {
    old = std::move(*r);
  } else if (r.error().sys_errno() != ENOENT) {
    return std::move(r).error();
  }
  // The marker anywhere in the file, even among bytes that are not UTF-8, counts as present, and
  // nothing is written.
  if (old.find(kGuidanceMarker) != std::string::npos) {
    return print_out(path + " already has the korvane guidance block\n");
  }
  std::string add;
  // "# Project" gains "\n\n" before the block, "# Project\n" gains "\n", and an empty or missing
  // file gets "\n" plus the block.
  if (!old.empty() && old.back() != '\n') add += '\n';
  add += '\n';
  add += guidance_block();
  // O_APPEND puts every write at the file's end, so the existing bytes are never rewritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Error::from_errno("writing " + path, errno);
  size_t done = 0;
  // A short write resumes from where it stopped, and EINTR is retried.
  while (done < add.size()) {
    ssize_t n = ::write(fd, add.data() + done, add.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Error::from_errno("writing " + path, e);
    }
    done += size_t(n);
  }
  // Some write errors surface only at close, so its result is checked.
  if (::close(fd) != 0) return Error::from_errno("writing " + path, errno);
  return print_out("appended the korvane guidance block to " + path + "\n");
}

// All argument checks come before anything is installed, printed or run.
Status run_setup(const app::SetupCmd& cmd, const std::string& data_dir) {
  if (cmd.harness != "claude") {
    return Error("unknown harness '" + cmd.harness + "' (supported: claude)");
  }
  if (cmd.scope != "user" && cmd.scope != "project" && cmd.scope != "local") {
    return Error("--scope must be user, project or local");
  }
  Result<std::string> exe = current_executable();
  if (!exe.ok()) return std::move(exe).error().context("locating the korvane binary");
  // Claude Code keeps the server's command line in its JSON configuration, which holds only
  // UTF-8: another path would be registered. Refused before anything is done.
  KORVANE_TRY_STATUS(
      require_utf8_path("the korvane executable", *exe,
                        "set up from a copy of korvane at a path that is valid UTF-8")
          .context("registering the korvane MCP server"));
  KORVANE_TRY_STATUS(
      require_utf8_path("the data folder", data_dir, "use a data folder whose path is valid UTF-8")
          .context("registering the korvane MCP server"));
  // Only the displayed line quotes the paths; the command that is run gets them as separate
  // arguments, with no shell involved.
  std::string line = "claude mcp add --scope " + cmd.scope + " korvane -- \"" + utf8::lossy(*exe) +
                     "\" mcp --data-dir \"" + utf8::lossy(data_dir) + "\"";
  // The team-sync hook is handled before the print-only branch and is given print_only itself.
  if (cmd.team_sync) KORVANE_TRY_STATUS(install_team_sync_hook(cmd.print_only));
  if (cmd.print_only) {
    std::string out = line + "\n";
    // With --claude-md and --print-only together, only the line is printed, and the CLAUDE.md is
    // neither shown nor written.
    if (!cmd.claude_md) print_guidance(out);
    return print_out(out);
  }
  if (cmd.claude_md) {
    // The folder of the CLAUDE.md (~/.claude on a machine where Claude Code never wrote its
    // settings) is made before anything is registered, so that a failure leaves nothing done.
    std::string folder = std::filesystem::path(*cmd.claude_md).parent_path().string();
    std::error_code ec;
    if (!folder.empty()) std::filesystem::create_directories(folder, ec);
    if (ec) return Error::from_errno("creating " + folder, ec.value());
  }
  KORVANE_TRY_STATUS(print_out("running: " + line + "\n"));
  Result<Finished> run = run_captured({"claude", "mcp", "add", "--scope", cmd.scope, "korvane",
                                       "--", *exe, "mcp", "--data-dir", data_dir});
  if (!run.ok()) {
    return std::move(run).error().context(
        "running `claude` (is Claude Code installed and on PATH?)");
  }
  bool success = WIFEXITED(run->wait_status) && WEXITSTATUS(run->wait_status) == 0;
  if (!success) {
    std::string err = utf8::lossy(run->err);
    // A non-zero exit whose stderr mentions "already exists" means an earlier registration, so a
    // note is printed and setup goes on. Any other failure stops with the status and stderr.
    if (err.find("already exists") == std::string::npos) {
      return Error("claude mcp add failed (" + describe_status(run->wait_status) + "): " + err);
    }
    KORVANE_TRY_STATUS(print_out(already_registered(*exe, data_dir, cmd.scope)));
  }
  // With a CLAUDE.md named, the guidance is appended to it; otherwise it is printed for the user
  // to paste.
  if (cmd.claude_md) return append_guidance(*cmd.claude_md);
  std::string out;
  print_guidance(out);
  return print_out(out);
}

}  // namespace korvane::hooks
