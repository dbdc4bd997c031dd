/*
 * Runs the git program as a child process in a repository checkout. git() runs one command and
 * returns its standard output, and has_commit is built on it. read_tree_blobs and read_blobs each
 * build one request line per path and pass it to read_batch, where a single `git cat-file --batch`
 * streams its replies into BatchReplies. BatchReplies reads each path's reply in request order as
 * header, then content, then trailer, and keeps only blobs within the limits. fetch_on_demand
 * limits fetch_origin by the modification time of a stamp file, and every child starts from
 * git_options().
 */
#include "ingest/team_git.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>

#include "core/ascii_space.h"
#include "core/log.h"
#include "core/utf8.h"
#include "ingest/child_process.h"
#include "ingest/git_env.h"
#include "ingest/team_error.h"

namespace korvane::ingest {
namespace {

constexpr std::string_view kTarget = "korvane_ingest::team";

// Joins the arguments for error messages with single spaces; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// Every child starts with git_local_env_vars removed from its environment; callers add their own
// settings on top of these options.
ChildOptions git_options() {
  ChildOptions options;
  options.unset_env = git_local_env_vars();
  return options;
}

// The replies of `git cat-file --batch` to one request line per path, read as they arrive:
// "<id> <type> <size>\n<content>\n" for an object, "<name> missing\n" (or "ambiguous") for a
// name that resolves to none.
class BatchReplies {
 public:
  // max_line_ bounds one header line at the longest request plus 128 bytes, so output that never
  // sends a line feed fails instead of growing line_ without limit.
  BatchReplies(const std::vector<std::string>& paths, size_t longest_request,
               const BlobLimits& limits)
      : paths_(paths), max_line_(longest_request + 128), limits_(limits) {}

  // Takes the next piece of output; false once the output cannot be read, with error() set.
  bool feed(std::string_view chunk) {
    // One chunk may hold the end of one reply and the start of others, and one reply may span
    // several chunks; line_, left_ and mode_ carry the position between calls.
    while (!chunk.empty() && !error_) {
      // Any byte after every path has been answered is an error: two paths, two complete replies
      // and then "extra" fail here.
      if (next_ >= paths_.size())
        return fail(Error::invalid_data("cat-file: output after the last reply"));
      switch (mode_) {
        case Mode::kHeader: {
          size_t nl = chunk.find('\n');
          std::string_view part = chunk.substr(0, nl == std::string_view::npos ? chunk.size() : nl);
          // The check counts what is already buffered, so a header split over chunks is measured
          // whole.
          if (line_.size() + part.size() > max_line_)
            return fail(Error::invalid_data("cat-file: reply line too long for " + paths_[next_]));
          line_.append(part);
          // No line feed yet: the partial header waits in line_ for the next chunk.
          if (nl == std::string_view::npos) return true;
          chunk.remove_prefix(nl + 1);
          // header() may set error_, which ends the loop at its next test.
          header();
          line_.clear();
          break;
        }
        case Mode::kContent: {
          // Takes only what remains of this object: with left_ at 10 and a 3-byte chunk, 3 are
          // consumed, 7 remain, and the mode stays kContent.
          size_t n = size_t(std::min<uint64_t>(left_, chunk.size()));
          // Contents that are not kept are still consumed, so the stream stays aligned with the
          // next reply.
          if (keep_) content_.append(chunk.substr(0, n));
          left_ -= n;
          chunk.remove_prefix(n);
          if (left_ == 0) mode_ = Mode::kTrailer;
          break;
        }
        case Mode::kTrailer:
          if (chunk.front() != '\n')
            return fail(Error::invalid_data("cat-file: no line feed after the content of " +
                                            paths_[next_]));
          chunk.remove_prefix(1);
          // content_ is reset in both cases because a moved-from string is valid but unspecified.
          if (keep_) blobs_.push_back({paths_[next_], std::move(content_)});
          content_ = std::string();
          // The path advances only after its trailer, so finish() counts complete replies only.
          ++next_;
          mode_ = Mode::kHeader;
          break;
      }
    }
    return !error_;
  }

  // After the output has ended: every path must have had its whole reply.
  Status finish() {
    if (error_) return *error_;
    // Output that stops inside a content or before a reply lands here, e.g. "output ended after 1
    // of 2 replies".
    if (next_ < paths_.size())
      return Error::invalid_data("cat-file: output ended after " + std::to_string(next_) + " of " +
                                 std::to_string(paths_.size()) + " replies");
    return ok_status();
  }

  const std::optional<Error>& error() const { return error_; }
  // Rvalue-qualified, so the blobs are moved out once the reader is finished with.
  std::vector<TreeBlob> take() && { return std::move(blobs_); }

 private:
  enum class Mode { kHeader, kContent, kTrailer };

  bool fail(Error e) {
    error_ = std::move(e);
    return false;
  }

  static bool ends_with(std::string_view s, std::string_view end) {
    return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
  }

  // Parses the complete header in line_ and chooses what the next bytes are.
  void header() {
    std::string_view line = line_;
    // A name that resolves to no object is recognised by the reply's form, whatever blanks the
    // path holds.
    if (ends_with(line, " missing") || ends_with(line, " ambiguous")) {
      ++next_;
      return;
    }
    // An object reply has exactly two blanks, "<id> <type> <size>"; any other shape, such as "y",
    // fails.
    size_t s1 = line.find(' ');
    size_t s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
    if (s2 == std::string_view::npos || line.find(' ', s2 + 1) != std::string_view::npos) {
      fail(Error::invalid_data("cat-file: unexpected reply '" + utf8::lossy(line) + "' for " +
                               paths_[next_]));
      return;
    }
    std::string_view type = line.substr(s1 + 1, s2 - s1 - 1);
    std::string_view size_text = line.substr(s2 + 1);
    uint64_t size = 0;
    auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size);
    // Rejects non-digits, trailing characters, an empty size and a value that overflows uint64_t;
    // "ten" and "10x" both fail.
    if (ec != std::errc() || end != size_text.data() + size_text.size() || size_text.empty()) {
      fail(Error::invalid_data("invalid digit found in string").context("cat-file size"));
      return;
    }
    // Trees, submodule commits and blobs above max_blob are read through and dropped; a blob of
    // exactly max_blob is kept.
    keep_ = type == "blob" && size <= limits_.max_blob;
    if (keep_) {
      // With max_total 8, "alpha\n" (6 bytes) is kept, then "beta\n" makes 11 and the read fails;
      // the OverlayError marks it as a bad patch, not a server failure.
      if (kept_ + size > limits_.max_total) {
        fail(OverlayError::invalid("patch expands to more than " +
                                   std::to_string(limits_.max_total) + " bytes")
                 .to_error());
        return;
      }
      kept_ += size;
      content_.reserve(size_t(size));
    }
    left_ = size;
    // A zero-size object has no content bytes, so it goes straight to its trailer; an empty blob
    // is kept this way with empty content.
    mode_ = size > 0 ? Mode::kContent : Mode::kTrailer;
  }

  const std::vector<std::string>& paths_;
  const size_t max_line_;
  const BlobLimits limits_;
  size_t next_ = 0;  // the path whose reply is being read
  Mode mode_ = Mode::kHeader;
  std::string line_;
  uint64_t left_ = 0;  // content bytes of the current object still to come
  // Whether the current object's content is collected into content_.
  bool keep_ = false;
  // Sum of the sizes of kept blobs so far, checked against max_total.
  uint64_t kept_ = 0;
  std::string content_;
  std::vector<TreeBlob> blobs_;
  std::optional<Error> error_;
};

}  // namespace

Result<std::string> git(const std::string& dir, const std::optional<std::string>& index,
                        const std::vector<std::string>& args,
                        std::optional<std::string_view> input) {
  std::vector<std::string> argv = {"git", "-C", dir};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildOptions options = git_options();
  if (index) options.set_env.emplace_back("GIT_INDEX_FILE", *index);
  options.input = input;
  auto run = run_child(argv, options);
  if (!run.ok()) {
    // When starting the child fails with a system error, the message is rebuilt from its errno;
    // any other run failure keeps its own error with the command as context.
    int e = run.error().sys_errno();
    Error err = e != 0 ? Error::from_errno("running git " + joined(args), e)
                       : std::move(run).error().context("running git " + joined(args));
    return err;
  }
  // An unsuccessful exit carries git's standard error, trimmed of ASCII space so the message does
  // not end in a line feed.
  if (!run->success())
    return Error("git " + joined(args) +
                 " failed: " + std::string(trim_ascii_space(utf8::lossy(run->err))));
  // Returned untrimmed: `rev-parse HEAD` gives the id followed by "\n".
  return std::move(run->out);
}

bool has_commit(const std::string& dir, std::string_view commit) {
  // `^{commit}` makes `cat-file -e` succeed only when the name resolves to a commit; trees, blobs,
  // absent ids and a directory without a repository all give false.
  return git(dir, std::nullopt, {"cat-file", "-e", std::string(commit) + "^{commit}"}).ok();
}

namespace {

// One `git cat-file --batch` run answering `request` (one line per path, `longest` bytes at
// most), its replies read as they stream.
Result<std::vector<TreeBlob>> read_batch(const std::string& dir, const std::string& request,
                                         size_t longest, const std::vector<std::string>& paths,
                                         const BlobLimits& limits) {
  BatchReplies replies(paths, longest, limits);
  ChildOptions options = git_options();
  options.input = request;
  // Output is parsed chunk by chunk as it arrives instead of being gathered whole.
  options.on_stdout = [&replies](std::string_view chunk) { return replies.feed(chunk); };
  auto run = run_child({"git", "-C", dir, "cat-file", "--batch"}, options);
  if (!run.ok()) {
    int e = run.error().sys_errno();
    return e != 0 ? Error::from_errno("running git cat-file --batch", e)
                  : std::move(run).error().context("running git cat-file --batch");
  }
  // A parse error comes before the exit status, so malformed output reports the parse fault even
  // when git also failed.
  if (replies.error()) return *replies.error();
  if (!run->success())
    return Error("git cat-file --batch failed: " +
                 std::string(trim_ascii_space(utf8::lossy(run->err))));
  // Completeness is checked only after a successful exit.
  KORVANE_TRY_STATUS(replies.finish());
  return std::move(replies).take();
}

}  // namespace

Result<std::vector<TreeBlob>> read_tree_blobs(const std::string& dir, std::string_view tree,
                                              const std::vector<std::string>& paths,
                                              const BlobLimits& limits) {
  // No paths: no child is started.
  if (paths.empty()) return std::vector<TreeBlob>();
  std::string request;
  size_t longest = 0;
  for (const std::string& p : paths) {
    size_t before = request.size();
    // Each request line is "<tree>:<path>\n"; longest is the longest such line, line feed
    // included.
    request.append(tree).append(":").append(p).append("\n");
    longest = std::max(longest, request.size() - before);
  }
  return read_batch(dir, request, longest, paths, limits);
}

Result<std::vector<TreeBlob>> read_blobs(const std::string& dir,
                                         const std::vector<std::string>& ids,
                                         const std::vector<std::string>& paths,
                                         const BlobLimits& limits) {
  if (ids.size() != paths.size())
    return Error::invalid_input("read_blobs: " + std::to_string(ids.size()) + " ids for " +
                                std::to_string(paths.size()) + " paths");
  if (paths.empty()) return std::vector<TreeBlob>();
  std::string request;
  size_t longest = 0;
  for (const std::string& id : ids) {
    // An empty id, or one holding a line feed, would break the one-request-per-path pairing:
    // "<id>\n<id>" would be two requests for one path.
    if (id.empty() || id.find('\n') != std::string::npos)
      return Error::invalid_input("read_blobs: '" + utf8::lossy(id) + "' is not an object id");
    request.append(id).append("\n");
    longest = std::max(longest, id.size() + 1);
  }
  return read_batch(dir, request, longest, paths, limits);
}

void fetch_origin(const std::string& dir, std::chrono::milliseconds timeout) {
  ChildOptions options = git_options();
  // Assigns set_env whole; the unset list from git_options stays. No terminal prompt, ssh in batch
  // mode, and ssh connects within 10 seconds.
  options.set_env = {{"GIT_TERMINAL_PROMPT", "0"},
                     {"GIT_SSH_COMMAND", "ssh -o BatchMode=yes -o ConnectTimeout=10"}};
  options.timeout = timeout;
  options.capture_stderr = false;
  // Standard error is not captured, and standard output is drained and discarded.
  options.on_stdout = [](std::string_view) { return true; };
  auto run = run_child({"git", "-C", dir, "fetch", "--quiet", "origin"}, options);
  // Only a time-out is logged; a failed start or failing exit passes silently.
  if (run.ok() && run->timed_out)
    log::warn(kTarget, "on-demand fetch timed out", {{"repo", utf8::lossy(dir)}});
}

void fetch_on_demand(const std::string& data_dir, std::string_view repo,
                     const std::string& checkout, std::chrono::milliseconds timeout) {
  const std::string dir = data_dir + "/team/.fetch";
  const std::string stamp = dir + "/" + std::string(repo);
  struct stat st;
  if (::stat(stamp.c_str(), &st) == 0) {
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    const bool future = st.st_mtim.tv_sec > now.tv_sec ||
                        (st.st_mtim.tv_sec == now.tv_sec && st.st_mtim.tv_nsec > now.tv_nsec);
    // Whole seconds: a stamp at 10.9 s and now at 70.5 s gives 60, less 1 for the smaller
    // fraction, so 59 and the fetch is skipped; from 70.9 s the age is 60 and the fetch runs.
    int64_t age = int64_t(now.tv_sec) - int64_t(st.st_mtim.tv_sec);
    if (now.tv_nsec < st.st_mtim.tv_nsec) --age;  // whole seconds
    // A missing stamp, or one dated in the future, lets the fetch go ahead.
    if (!future && age < 60) return;
  }
  std::error_code ec;
  // Errors here are ignored: if the stamp cannot be written, the fetch still runs, only without
  // its once-a-minute limit.
  std::filesystem::create_directories(dir, ec);
  // The stamp is rewritten before fetching, so a failing or timed-out fetch still holds back the
  // next one for a minute.
  int fd = ::open(stamp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ::futimens(fd, nullptr);  // an already empty file is not changed by the truncation
    ::close(fd);
  }
  fetch_origin(checkout, timeout);
}

}  // namespace korvane::ingest
