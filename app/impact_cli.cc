#include "app/impact_cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "app/impact_render.h"
#include "app/printers.h"
#include "app/repo_paths.h"
#include "core/file_util.h"
#include "core/utf8.h"
#include "ingest/child_process.h"
#include "query/engine.h"
#include "query/impact.h"

namespace korvane::app {
namespace {

std::string_view trim_ascii(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The canonical form of a path (symbolic links resolved), or nothing.
std::optional<std::string> canonical(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string out = real;
  std::free(real);
  return out;
}

// The whole content of an open regular file, or nothing.
std::optional<std::string> read_regular(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

std::optional<std::string> read_inside(const std::string& root, std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || rel.find("..") != std::string_view::npos ||
      rel.find(':') != std::string_view::npos || rel.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::optional<std::string> base = canonical(root);
  if (!base) return std::nullopt;
  std::optional<std::string> target = canonical(*base + "/" + std::string(rel));
  if (!target) return std::nullopt;
  std::string prefix = *base == "/" ? *base : *base + "/";
  if (target->size() <= prefix.size() || !target->starts_with(prefix)) return std::nullopt;
  // O_NOFOLLOW: a link put in place of the resolved file since is not followed.
  int fd = ::open(target->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> bytes = read_regular(fd);
  ::close(fd);
  return bytes;
}

Result<std::string> read_stdin_text() {
  std::string out;
  char buf[65536];
  while (true) {
    size_t n = std::fread(buf, 1, sizeof buf, stdin);
    out.append(buf, n);
    if (n < sizeof buf) {
      if (std::ferror(stdin)) return Error::from_errno("reading standard input", EIO);
      break;
    }
  }
  if (!utf8::is_valid(out)) {
    return Error::invalid_data("stream did not contain valid UTF-8");
  }
  return out;
}

Result<std::string> read_patch_file(const std::string& path) {
  // read_file's own error already reads "reading {path}: {cause}".
  Result<std::string> bytes = read_file(path);
  if (!bytes.ok()) return bytes;
  if (!utf8::is_valid(*bytes)) {
    return Error::invalid_data("stream did not contain valid UTF-8").context("reading " + path);
  }
  return bytes;
}

}  // namespace

Status validate_impact_target(size_t symbol_count, const std::optional<std::string>& diff,
                              const std::optional<std::string>& diff_file,
                              const std::optional<std::string>& repo,
                              const std::optional<std::string>& file) {
  int targets = int(symbol_count > 0) + int(diff.has_value()) + int(diff_file.has_value()) +
                int(file.has_value());
  if (targets != 1) {
    return Error::invalid_input("select exactly one of --symbol, --diff, --diff-file, --file");
  }
  if (diff_file && !repo) return Error::invalid_input("--diff-file requires --repo");
  return ok_status();
}

Result<std::string> git_diff(const std::string& root, std::string_view base) {
  if (!base.empty() && base.front() == '-') {
    return Error::invalid_input("invalid base revision '" + std::string(base) +
                                "': a revision must not start with '-'");
  }
  std::vector<std::string> argv = {"git",
                                   "-C",
                                   root,
                                   "diff",
                                   "-U0",
                                   "--no-color",
                                   "--no-ext-diff",
                                   "--end-of-options",
                                   std::string(base)};
  Result<ingest::ChildResult> run = ingest::run_child(argv, ingest::ChildOptions{});
  if (!run.ok()) {
    const Error& e = run.error();
    if (e.sys_errno() != 0) return Error::from_errno("running git (is it on PATH?)", e.sys_errno());
    return Error(e).context("running git (is it on PATH?)");
  }
  if (!run->success()) {
    return Error("git diff failed in " + root + ": " +
                 std::string(trim_ascii(utf8::lossy(run->err))));
  }
  return utf8::lossy(run->out);
}

query::ContentProvider working_tree_provider(std::optional<std::string> root) {
  return [root = std::move(root)](std::string_view path) -> std::optional<std::string> {
    if (!root) return std::nullopt;
    return read_inside(*root, path);
  };
}

Status run_impact(const ImpactCmd& cmd, const std::string& data_dir) {
  KORVANE_TRY_STATUS(
      validate_impact_target(cmd.symbols.size(), cmd.diff, cmd.diff_file, cmd.repo, cmd.file));
  query::ImpactOpts opts;
  opts.max_sites = size_t(std::max<uint64_t>(cmd.max_sites, 1));
  opts.max_fanout = size_t(std::max<uint64_t>(cmd.max_fanout, 1));
  opts.depth = std::max<uint32_t>(cmd.depth, 1);
  KORVANE_ASSIGN_OR_RETURN(std::unique_ptr<query::Engine> engine,
                           query::Engine::open(data_dir).context("opening index at " + data_dir));

  std::optional<std::vector<query::ChangedSymbol>> changed;
  query::ImpactReport report;
  if (!cmd.symbols.empty()) {
    report = query::impact_symbols(*engine, cmd.symbols, opts);
  } else if (cmd.file) {
    KORVANE_ASSIGN_OR_RETURN(RepoPathArg target, parse_repo_path(*cmd.file));
    report = query::impact_file(*engine, target.repo, target.path, opts);
  } else {
    const std::string& name = cmd.diff ? *cmd.diff : *cmd.repo;
    KORVANE_ASSIGN_OR_RETURN(std::string root, resolve_repo_path(data_dir, name));
    std::string text;
    if (cmd.diff) {
      KORVANE_ASSIGN_OR_RETURN(text, git_diff(root, cmd.base));
    } else if (*cmd.diff_file == "-") {
      KORVANE_ASSIGN_OR_RETURN(text, read_stdin_text());
    } else {
      KORVANE_ASSIGN_OR_RETURN(text, read_patch_file(*cmd.diff_file));
    }
    query::DiffImpact d =
        query::impact_diff(*engine, name, text, working_tree_provider(root), opts);
    changed = std::move(d.changed);
    report = std::move(d.report);
  }

  const std::vector<query::ChangedSymbol>* changed_list = changed ? &*changed : nullptr;
  if (cmd.json) {
    print_out(dump_json(impact_to_json(changed_list, report)) + "\n");
  } else {
    print_impact(changed_list, report);
  }
  return ok_status();
}

}  // namespace korvane::app
