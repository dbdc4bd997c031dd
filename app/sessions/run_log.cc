/*
 * Keeps a run's log on disk while the output streams in, then swaps in a finished copy. create
 * opens a fresh file and writes a provisional header. append writes the body up to kLogCap bytes
 * and keeps a rolling in-memory copy of the latest bytes. finish builds the final file in
 * runs/.partial and renames it over the log. The final file is either the whole body, or a head
 * read back from disk plus the kept tail around a marker line, and finish returns the LogLayout
 * that maps output lines to log lines.
 */
#include "app/sessions/run_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "app/sessions/run_redactor.h"
#include "app/sessions/runs.h"
#include "core/file_util.h"

namespace korvane::runs {
namespace {

// Head and tail each keep at most this many bytes, so a cut log's body stays within kLogCap plus
// the marker line.
constexpr uint64_t kHalfCap = kLogCap / 2;

// Writes all of `data`, retrying short writes.
Status write_all(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    // A short write is not an error: the loop writes the rest of the data on the next pass.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno("writing " + path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok_status();
}

Result<std::string> pread_all(int fd, uint64_t offset, uint64_t size, const std::string& path) {
  std::string out(size, '\0');
  uint64_t done = 0;
  while (done < size) {
    // pread leaves the file offset alone, so reading back the body does not move where later
    // writes on fd_ land.
    ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::from_errno("reading back " + path, errno);
    // End of file before `size` bytes were read means the body on disk is shorter than what was
    // counted.
    if (n == 0) return Error("reading back " + path + ": the file is shorter than written");
    done += static_cast<uint64_t>(n);
  }
  return out;
}

uint64_t count_lines(std::string_view text) {
  uint64_t n = static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
  // A last line without a line feed still counts: "a\nb" gives 2, "a\n" gives 1 and "" gives 0.
  return n + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

// The finished log's second header line.
std::string cwd_line(std::string_view cwd, std::string_view rest) {
  return "# cwd " + std::string(cwd) + "  " + std::string(rest) + "\n";
}

}  // namespace

Result<std::unique_ptr<RunLog>> RunLog::create(const std::string& data_dir, const std::string& repo,
                                               const std::string& base, std::string_view command,
                                               std::string_view cwd) {
  const std::string dir = data_dir + "/runs/" + repo;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error::from_errno("creating " + dir, ec.value());
  std::unique_ptr<RunLog> owned(new RunLog());
  RunLog& log = *owned;
  // O_EXCL makes an existing name fail with EEXIST, so a log already there is never reused; the
  // loop tries base.log, then base-2.log, and so on up to base-9999.log.
  for (int i = 1; i < 10000 && log.fd_ < 0; ++i) {
    std::string name = base + (i == 1 ? "" : "-" + std::to_string(i)) + ".log";
    std::string path = dir + "/" + name;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return Error::from_errno("creating " + path, errno);
    log.fd_ = fd;
    log.name_ = std::move(name);
    log.path_ = std::move(path);
  }
  if (log.fd_ < 0) return Error("no free run log name for " + dir + "/" + base);
  log.data_dir_ = data_dir;
  log.repo_ = repo;
  log.command_line_ = "# " + std::string(command) + "\n";
  log.cwd_ = cwd;
  const std::string header =
      log.command_line_ + cwd_line(cwd, "exit ?  (output so far: the run had not ended)");
  // finish reads the body back from this offset, past the provisional header.
  log.header_bytes_ = header.size();
  if (Status s = write_all(log.fd_, header, log.path_); !s.ok()) {
    // Removes the partly written file so no log is left holding only part of its header.
    log.discard();
    return std::move(s).error();
  }
  return owned;
}

RunLog::~RunLog() {
  if (fd_ >= 0) ::close(fd_);
}

Status RunLog::append(std::string_view text) {
  if (text.empty()) return ok_status();
  const uint64_t before = body_bytes_;
  body_bytes_ += text.size();
  newlines_ += static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
  // With newlines_, this gives the total line count that finish needs once the middle is gone from
  // disk.
  ends_in_newline_ = text.back() == '\n';
  // The last bytes, for a log that outgrows the cap.
  std::string_view keep = text.substr(text.size() > kHalfCap + 1 ? text.size() - kHalfCap - 1 : 0);
  tail_.emplace_back(keep);
  tail_bytes_ += keep.size();
  // Drops old pieces only while the rest still holds more than kHalfCap bytes, so the deque keeps
  // at least kHalfCap + 1 bytes once that many have arrived.
  while (tail_bytes_ - tail_.front().size() > kHalfCap) {
    tail_bytes_ -= tail_.front().size();
    tail_.pop_front();
  }
  if (before >= kLogCap) return ok_status();
  // Only the first kLogCap body bytes go to the file. For example, with 10 bytes of room left, a
  // 100-byte piece writes its first 10 bytes.
  return write_all(fd_, text.substr(0, static_cast<size_t>(kLogCap - before)), path_);
}

Result<LogLayout> RunLog::finish(int code, uint64_t secs) {
  const std::string partial_dir = data_dir_ + "/runs/.partial";
  std::error_code ec;
  std::filesystem::create_directories(partial_dir, ec);
  if (ec) return Error::from_errno("creating " + partial_dir, ec.value());
  // The pid in the name keeps two processes that finish the same log from writing the same
  // temporary file.
  const std::string tmp = partial_dir + "/" + name_ + "." + std::to_string(::getpid()) + ".tmp";
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return Error::from_errno("creating " + tmp, errno);
  auto fail = [&](Error e) -> Result<LogLayout> {
    ::close(out);
    ::unlink(tmp.c_str());
    return e;
  };
  std::string header = command_line_ + cwd_line(cwd_, "exit " + std::to_string(code) + "  " +
                                                          std::to_string(secs) + " s");
  if (Status s = write_all(out, header, tmp); !s.ok()) return fail(std::move(s).error());

  LogLayout layout;
  // The cwd can contain line feeds, so the header's line count is counted, not assumed to be 2.
  layout.header_lines = static_cast<uint64_t>(std::count(header.begin(), header.end(), '\n'));
  if (body_bytes_ <= kLogCap) {
    // The whole output, copied from the log as it was written.
    for (uint64_t off = 0; off < body_bytes_;) {
      // Copies in chunks of at most 1 MiB, so memory stays bounded whatever the body's size.
      uint64_t n = std::min<uint64_t>(body_bytes_ - off, uint64_t{1} << 20);
      auto piece = pread_all(fd_, header_bytes_ + off, n, path_);
      if (!piece.ok()) return fail(std::move(piece).error());
      if (Status s = write_all(out, *piece, tmp); !s.ok()) return fail(std::move(s).error());
      off += n;
    }
  } else {
    // The head: the first half of the cap, up to its last line break.
    auto head = pread_all(fd_, header_bytes_, kHalfCap, path_);
    if (!head.ok()) return fail(std::move(head).error());
    size_t nl = head->rfind('\n');
    // With no line break in the head, it is cut back to whole UTF-8 characters instead.
    head->resize(nl != std::string::npos ? nl + 1 : complete_prefix(*head));
    // The tail: the last half of the cap, from its first line break on.
    std::string tail;
    tail.reserve(tail_bytes_);
    for (const std::string& piece : tail_) tail += piece;
    size_t from = tail.size() > kHalfCap ? tail.size() - kHalfCap - 1 : 0;
    // The search starts at the extra byte. A line feed found there means the tail keeps exactly
    // the last kHalfCap bytes.
    size_t tail_nl = tail.find('\n', from);
    if (tail_nl != std::string::npos && tail_nl + 1 < tail.size()) {
      tail.erase(0, tail_nl + 1);
    } else {
      // With no usable line break, the tail is the last kHalfCap bytes, with leading continuation
      // bytes skipped so it starts on a character.
      size_t start = tail.size() > kHalfCap ? tail.size() - kHalfCap : 0;
      while (start < tail.size() && (static_cast<unsigned char>(tail[start]) & 0xC0) == 0x80) {
        ++start;
      }
      tail.erase(0, start);
    }
    const uint64_t lines = newlines_ + (ends_in_newline_ ? 0 : 1);
    layout.cut = true;
    layout.head_lines = count_lines(*head);
    // For 1000 lines with 40 of them in the tail, tail_first is 961. A tail that starts mid-line
    // counts that line as its first.
    layout.tail_first = lines - count_lines(tail) + 1;
    const uint64_t left_lines =
        layout.tail_first > layout.head_lines + 1 ? layout.tail_first - layout.head_lines - 1 : 0;
    const uint64_t left_bytes = body_bytes_ - head->size() - tail.size();
    std::string marker = "# [truncated: " + std::to_string(left_lines) + " lines, " +
                         std::to_string(left_bytes / 1024) + " KB of the output left out]\n";
    // A head cut mid-line gets a line feed first, so the marker always stands on a line of its
    // own.
    if (!head->empty() && head->back() != '\n') marker.insert(0, "\n");
    for (std::string_view part :
         {std::string_view(*head), std::string_view(marker), std::string_view(tail)}) {
      if (Status s = write_all(out, part, tmp); !s.ok()) return fail(std::move(s).error());
    }
  }
  if (::fsync(out) != 0) return fail(Error::from_errno("syncing " + tmp, errno));
  if (::close(out) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Error::from_errno("closing " + tmp, err);
  }
  // rename replaces the log in one step, so a reader sees either the provisional log or the
  // finished one.
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Error::from_errno("renaming " + tmp + " to " + path_, err);
  }
  (void)fsync_dir(data_dir_ + "/runs/" + repo_);  // best effort: the log itself is synced
  ::close(fd_);
  fd_ = -1;
  return layout;
}

void RunLog::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // path_ is empty when no file was created, so there is nothing to unlink.
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace korvane::runs
