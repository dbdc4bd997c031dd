/*
 * Runs the impact command: it checks that exactly one target was chosen, opens the index, builds a
 * report for symbols, one indexed file or a diff, and prints it as text or JSON. A diff comes from
 * `git diff`, standard input or a patch file, capped at kMaxPatchBytes and checked to be UTF-8 and
 * diff-shaped. The new side of each file is read from the working tree through read_inside. The
 * old side comes from the base tree in one `git cat-file --batch` run, or from the index when git
 * cannot supply it.
 */
#include "app/impact_cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "app/impact_render.h"
#include "app/printers.h"
#include "app/repo_paths.h"
#include "core/file_util.h"
#include "core/utf8.h"
#include "ingest/child_process.h"
#include "query/diff_parse.h"
#include "query/engine.h"
#include "query/impact.h"

namespace korvane::app {
namespace {

// Narrows the view past ASCII whitespace at both ends without copying, so the result lives only as
// long as the string it points into; an all-space input ends empty.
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
  // realpath with a null buffer allocates its result, which is copied and then freed; it fails for
  // a path that does not exist, so a missing file gives nothing.
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string out = real;
  std::free(real);
  return out;
}

// The whole content of an open regular file, or nothing.
std::optional<std::string> read_regular(int fd) {
  struct stat st;
  // Only regular files are read; a FIFO, device or directory is refused before any read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried; any other failure drops the whole content rather
    // than returning part of it.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

// The text checks run before the file system is touched: an empty path, a leading '/', any "..",
// even inside "a..py", a ':' or a NUL byte gives nothing.
std::optional<std::string> read_inside(const std::string& root, std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || rel.find("..") != std::string_view::npos ||
      rel.find(':') != std::string_view::npos || rel.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  // Both root and target are canonicalised, so links in either are resolved before the prefix
  // comparison; a link inside the tree that points back into it stays allowed.
  std::optional<std::string> base = canonical(root);
  if (!base) return std::nullopt;
  std::optional<std::string> target = canonical(*base + "/" + std::string(rel));
  if (!target) return std::nullopt;
  // The trailing '/' keeps a sibling such as /repo2 from matching the root /repo. Requiring a
  // longer target refuses a path such as "." that resolves to the root itself.
  std::string prefix = *base == "/" ? *base : *base + "/";
  if (target->size() <= prefix.size() || !target->starts_with(prefix)) return std::nullopt;
  // O_NOFOLLOW: a link put in place of the resolved file since is not followed.
  int fd = ::open(target->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> bytes = read_regular(fd);
  ::close(fd);
  return bytes;
}

// The most the base versions of one diff's files may hold together.
constexpr size_t kMaxBaseBytes = size_t(1) << 30;

// The limit in the message is kMaxPatchBytes in MiB: 64 << 20, shifted right by 20, prints "64".
Error too_large(const std::string& what) {
  return Error::invalid_input("the patch is larger than " + std::to_string(kMaxPatchBytes >> 20) +
                              " MiB")
      .context("reading " + what);
}

// At most kMaxPatchBytes of `fd`; an error once more is there (/dev/zero never ends).
Result<std::string> read_capped(int fd, const std::string& what) {
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::from_errno("reading " + what, errno);
    if (n == 0) break;
    // The check comes before appending, so the buffer never grows past the cap; input of exactly
    // kMaxPatchBytes passes, and one byte more fails.
    if (out.size() + size_t(n) > kMaxPatchBytes) return too_large(what);
    out.append(buf, size_t(n));
  }
  return out;
}

// The patch must be UTF-8 text and look like a unified diff.
Result<std::string> check_patch(std::string text, const std::string& what) {
  // UTF-8 is checked first, so binary input is reported as invalid data rather than as "not a
  // unified diff"; an empty patch fails the shape check.
  if (!utf8::is_valid(text)) {
    return Error::invalid_data("stream did not contain valid UTF-8").context("reading " + what);
  }
  if (!looks_like_unified_diff(text)) {
    return Error::invalid_input("not a unified diff (no file header and no hunk)")
        .context("reading " + what);
  }
  return text;
}

Result<std::string> read_stdin_text() {
  const std::string what = "standard input";
  KORVANE_ASSIGN_OR_RETURN(std::string text, read_capped(STDIN_FILENO, what));
  return check_patch(std::move(text), what);
}

Result<std::string> read_patch_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::from_errno("reading " + path, errno);
  Result<std::string> text = read_capped(fd, path);
  ::close(fd);
  // The descriptor is already closed on both the error and the success path.
  if (!text.ok()) return text;
  return check_patch(std::move(text).value(), path);
}

}  // namespace

// Scans line by line without copying, and the last line needs no newline. A header counts only at
// the start of a line, and a git header with no hunk, such as a mode change, is enough.
bool looks_like_unified_diff(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    if (line.starts_with("--- ") || line.starts_with("+++ ") || line.starts_with("@@ ") ||
        line.starts_with("diff --git ")) {
      return true;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return false;
}

// Each present option counts as 1, and symbols count once however many names were given. --repo is
// no target: it may sit beside --diff and is required only beside --diff-file.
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

// A leading '-' is refused before git runs, so a base such as "--output=FILE" cannot become an
// option.
Result<std::string> git_diff(const std::string& root, std::string_view base) {
  if (!base.empty() && base.front() == '-') {
    return Error::invalid_input("invalid base revision '" + std::string(base) +
                                "': a revision must not start with '-'");
  }
  // -U0 gives hunks with no context lines. --end-of-options and the trailing "--" make git take
  // BASE only as a revision, so a base that is only a path is an error, not a path filter.
  std::vector<std::string> argv = {"git", "-C", root, "diff", "-U0", "--no-color", "--no-ext-diff",
                                   "--end-of-options", std::string(base),
                                   // Without it git takes a base that names no revision but an
                                   // existing path (`crates/ignore`) as that path.
                                   "--"};
  Result<ingest::ChildResult> run = ingest::run_child(argv, ingest::ChildOptions{});
  if (!run.ok()) {
    const Error& e = run.error();
    // A start failure with a system error is rebuilt from its errno; other start failures keep
    // their own error under the same context.
    if (e.sys_errno() != 0) return Error::from_errno("running git (is it on PATH?)", e.sys_errno());
    return Error(e).context("running git (is it on PATH?)");
  }
  if (!run->success()) {
    // Any unsuccessful exit becomes an error carrying git's trimmed standard error, decoded
    // lossily.
    return Error("git diff failed in " + root + ": " +
                 std::string(trim_ascii(utf8::lossy(run->err))));
  }
  return utf8::lossy(run->out);
}

// Fills a map from old path to content at BASE before returning. The closure shares that map
// through a shared_ptr, so copies of the provider remain valid after this call.
std::optional<query::ContentProvider> git_base_provider(const std::string& root,
                                                        std::string_view base,
                                                        std::string_view diff) {
  if (base.empty() || base.front() == '-') return std::nullopt;
  // The base's tree, so that every path is read from one fixed tree.
  Result<ingest::ChildResult> tree =
      ingest::run_child({"git", "-C", root, "rev-parse", "--verify", "--quiet", "--end-of-options",
                         std::string(base) + "^{tree}"},
                        ingest::ChildOptions{});
  // Resolving BASE^{tree} once pins one tree id, so every path below is read from the same
  // snapshot even if the ref moves meanwhile.
  if (!tree.ok() || !tree->success()) return std::nullopt;
  const std::string tree_id(trim_ascii(tree->out));
  if (tree_id.empty()) return std::nullopt;

  std::vector<std::string> paths;
  std::string request;
  for (const query::FileChange& c : query::parse_unified_diff(diff)) {
    // Added files have no old side; a renamed file is read under its old path.
    if (c.added) continue;
    const std::string& p = c.old_path ? *c.old_path : c.path;
    // cat-file reads one name a line.
    if (p.find('\n') != std::string::npos) continue;
    paths.push_back(p);
    request += tree_id + ":" + p + "\n";
  }
  auto contents = std::make_shared<std::map<std::string, std::string, std::less<>>>();
  if (!paths.empty()) {
    ingest::ChildOptions opts;
    opts.input = request;
    opts.max_stdout = kMaxBaseBytes;
    Result<ingest::ChildResult> run =
        ingest::run_child({"git", "-C", root, "cat-file", "--batch"}, opts);
    // Any failure of the batch run drops the whole provider rather than leaving some files without
    // a base.
    if (!run.ok() || !run->success()) return std::nullopt;
    // Per name: "<id> <type> <size>\n<content>\n", or "<name> missing\n".
    std::string_view out = run->out;
    // Replies come in request order, so they are matched to `paths` by position.
    for (const std::string& p : paths) {
      size_t nl = out.find('\n');
      if (nl == std::string_view::npos) return std::nullopt;
      std::string_view head = out.substr(0, nl);
      out.remove_prefix(nl + 1);
      // The size is the last space-separated field; for an unreadable name that field is "missing"
      // or "ambiguous", and the path just gets no entry.
      size_t sp = head.rfind(' ');
      std::string_view size_text = sp == std::string_view::npos ? head : head.substr(sp + 1);
      if (size_text == "missing" || size_text == "ambiguous") continue;
      size_t size = 0;
      // E.g. a header "<id> blob 42" gives 42; any non-digit drops the whole provider.
      for (char ch : size_text) {
        if (ch < '0' || ch > '9') return std::nullopt;
        size = size * 10 + size_t(ch - '0');
      }
      // An announced size longer than what remains means the output was cut, and the provider is
      // dropped.
      if (size > out.size()) return std::nullopt;
      // Only blobs are stored; other object types are skipped, but their bytes are still consumed
      // below.
      if (head.find(" blob ") != std::string_view::npos) {
        contents->insert_or_assign(p, std::string(out.substr(0, size)));
      }
      // Skips the content and its trailing newline; min keeps the last reply from overrunning the
      // view.
      out.remove_prefix(std::min(out.size(), size + 1));
    }
  }
  return [contents](std::string_view path) -> std::optional<std::string> {
    auto it = contents->find(path);
    if (it == contents->end()) return std::nullopt;
    return it->second;
  };
}

// With no root every lookup gives nothing; otherwise each call reads the file afresh through
// read_inside, so edits made after the provider was built are seen.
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
  // Zero values are raised to 1; e.g. --depth 0 searches one level.
  opts.max_sites = size_t(std::max<uint64_t>(cmd.max_sites, 1));
  opts.max_fanout = size_t(std::max<uint64_t>(cmd.max_fanout, 1));
  opts.depth = std::max<uint32_t>(cmd.depth, 1);
  KORVANE_ASSIGN_OR_RETURN(std::unique_ptr<query::Engine> engine,
                           query::Engine::open(data_dir).context("opening index at " + data_dir));

  // Only a diff fills `changed`; for symbols and files the printers get null and show no
  // changed-definitions section.
  std::optional<std::vector<query::ChangedSymbol>> changed;
  query::ImpactReport report;
  if (!cmd.symbols.empty()) {
    report = query::impact_symbols(*engine, cmd.symbols, opts);
  } else if (cmd.file) {
    KORVANE_ASSIGN_OR_RETURN(RepoPathArg target, parse_repo_path(*cmd.file));
    // As outline and span say: a file the index does not hold (or a repository it does not
    // know) has no report, not an empty one.
    if (!engine->locate_doc(target.repo, target.path)) {
      return Error(target.repo + ":" + target.path + " is not indexed", ErrorKind::kNotFound);
    }
    report = query::impact_file(*engine, target.repo, target.path, opts);
  } else {
    // --diff names its own repository and --diff-file uses --repo, so a --repo beside --diff is
    // ignored.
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
    // The old side is the diff's base as git holds it, not whatever version the index holds
    // (an agent's session indexes the working tree); without git, the index's version.
    std::optional<query::ContentProvider> base = git_base_provider(root, cmd.base, text);
    query::DiffImpact d = query::impact_diff(*engine, name, text, working_tree_provider(root), opts,
                                             base ? *base : query::ContentProvider{});
    changed = std::move(d.changed);
    report = std::move(d.report);
  }

  // A damaged map or list met on the way could have left definitions or call sites out.
  if (std::optional<Error> damage = engine->shards().lookup_damage()) return std::move(*damage);
  const std::vector<query::ChangedSymbol>* changed_list = changed ? &*changed : nullptr;
  if (cmd.json) {
    print_out(dump_json(impact_to_json(changed_list, report)) + "\n");
  } else {
    print_impact(changed_list, report);
  }
  return ok_status();
}

}  // namespace korvane::app
