// Runs an outside program (git, pdftotext) as a child process without a shell: the arguments go
// to execve as a vector, standard input is /dev/null or bytes fed by a writer thread, standard
// output (and optionally standard error) is captured or handed on as it arrives. A deadline
// kills the child; an address-space limit can be set in it, so that a program handed untrusted
// input cannot hang or exhaust the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/result.h"

namespace korvane::ingest {

struct ChildOptions {
  // Killed (SIGKILL) and reaped when still running at this point after the start.
  std::optional<std::chrono::milliseconds> timeout;
  // RLIMIT_AS set in the child before exec, in bytes.
  std::optional<uint64_t> memory_limit;
  // Standard output beyond this many bytes is not kept; the child is killed once it is reached.
  size_t max_stdout = SIZE_MAX;
  bool capture_stderr = true;
  // A file descriptor handed to the child as its descriptor 3 (for example the input file).
  int input_fd3 = -1;
  // Variables removed from the child's environment.
  std::vector<std::string> unset_env;
  // Variables set in the child's environment (name, value), replacing inherited ones.
  std::vector<std::pair<std::string, std::string>> set_env;
  // Bytes for the child's standard input (then a pipe, closed after the last byte). A thread of
  // the call writes them while the caller reads the output, so a child that answers as it reads
  // cannot block on a full pipe; the thread is joined before run_child returns. A child that
  // exits without reading everything only ends the writing. The bytes must outlive the call.
  std::optional<std::string_view> input;
  // Receives standard output piece by piece as it arrives, in place of `out` (max_stdout does not
  // apply). Returning false stops the child: it is killed, reaped, and the result is `stopped`.
  std::function<bool(std::string_view)> on_stdout;
};

struct ChildResult {
  std::string out;
  std::string err;
  bool exited = false;     // ended by exit (else by a signal)
  int exit_code = -1;      // when exited
  int signal = 0;          // when ended by a signal
  bool timed_out = false;  // killed at the deadline
  bool truncated = false;  // killed after max_stdout bytes
  bool stopped = false;    // killed because on_stdout returned false

  bool success() const { return exited && exit_code == 0 && !timed_out && !truncated && !stopped; }
};

// The full path of a program found on PATH (a name with a '/' is returned as it is), or nothing.
std::optional<std::string> find_program(const std::string& name);

// Starts argv[0] (looked up on PATH) with the arguments and waits for it to end. An error means
// the child could not be started (program not found, pipe or fork failure).
Result<ChildResult> run_child(const std::vector<std::string>& argv, const ChildOptions& options);

}  // namespace korvane::ingest
