#include "app/sessions/commands.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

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

Status run_usage(const app::UsageCmd& cmd, const std::string& data_dir) {
  std::string text = usage::print_usage(usage::aggregate(data_dir, cmd.days), cmd.json);
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return Error::from_errno("writing to standard output", errno);
  }
  return ok_status();
}

}  // namespace korvane::sessions
