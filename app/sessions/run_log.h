// A run log written as the output arrives. It is created under its final name
// <data>/runs/<repo>/<stamp>-<slug>.log as soon as there is output, with a second header line
// that says the run has not ended, and the redacted output is appended as it comes, so that a
// run ended by any means (even SIGKILL) leaves what came before. When the run ends the log is
// replaced whole by the finished one: the header with the exit code and the duration, then the
// output, or for output over kLogCap its first and last kLogCap / 2 bytes (cut at line breaks)
// around one line that says what was left out.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "app/sessions/run_digest.h"
#include "types/result.h"

namespace korvane::runs {

class RunLog {
 public:
  // Creates the log for `repo` named after `base` (base.log, else base-2.log, ...) in
  // <data_dir>/runs/<repo>/. `command` and `cwd` are written as given: redact them first.
  static Result<std::unique_ptr<RunLog>> create(const std::string& data_dir,
                                                const std::string& repo, const std::string& base,
                                                std::string_view command, std::string_view cwd);

  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;
  ~RunLog();

  // Appends redacted output. The file takes the first kLogCap bytes; the last kLogCap / 2 are
  // also kept in memory for the finished log.
  Status append(std::string_view redacted);
  // Replaces the log by the finished one and says where the output's lines stand in it.
  Result<LogLayout> finish(int code, uint64_t secs);
  // Removes the log: the output turned out short, or the log could not be written whole.
  void discard();

  // "runs:<repo>/<file name>", the log's path in the runs repository.
  std::string pointer() const { return "runs:" + repo_ + "/" + name_; }
  const std::string& path() const { return path_; }

 private:
  RunLog() = default;

  int fd_ = -1;
  std::string data_dir_, repo_, name_, path_;
  std::string command_line_;  // "# COMMAND\n"
  std::string cwd_;
  uint64_t header_bytes_ = 0;  // the provisional header's length
  uint64_t body_bytes_ = 0;    // output bytes appended
  uint64_t newlines_ = 0;
  bool ends_in_newline_ = true;
  std::deque<std::string> tail_;  // at least the last kLogCap / 2 + 1 bytes appended
  uint64_t tail_bytes_ = 0;
};

}  // namespace korvane::runs
