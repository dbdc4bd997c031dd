#include "app/hooks/bash_hook.h"

#include <filesystem>

#include "app/hooks/denial_memory.h"
#include "app/hooks/judge.h"
#include "app/hooks/protocol.h"
#include "app/hooks/rewrite.h"
#include "app/hooks/shell_tokens.h"
#include "symbols/unicode_space.h"
#include "types/blob_id.h"

namespace korvane::hooks {

namespace fs = std::filesystem;

namespace {

std::string command_hash(std::string_view command) {
  return BlobId::from_content(without_raw(command)).hex();
}

bool is_cd(std::string_view stage) { return stage == "cd" || stage.substr(0, 3) == "cd "; }

}  // namespace

std::string without_raw(std::string_view text) {
  // One pass each, whatever the input holds: every "# raw" removed (also one that a removal
  // closes up, as in "# # rawraw"; the marker overlaps no copy of itself, so removing at the end
  // of what is kept gives what removing leftmost first would), then every run of blanks folded.
  constexpr std::string_view kRaw = "# raw";
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    s += c;
    if (s.size() >= kRaw.size() && std::string_view(s).substr(s.size() - kRaw.size()) == kRaw) {
      s.resize(s.size() - kRaw.size());
    }
  }
  std::string folded;
  folded.reserve(s.size());
  for (char c : s) {
    if (c == ' ' && !folded.empty() && folded.back() == ' ') continue;
    folded += c;
  }
  return std::string(symbols::trim_unicode_space(folded));
}

bool repeated_denial(const std::string& data_dir, std::string_view session_id,
                     std::string_view command) {
  DenialMemory last(data_dir, session_id, kLastDeniedSuffix, 1);
  Result<bool> recorded = last.add(command_hash(command));
  return recorded.ok() && !*recorded;
}

std::optional<std::string> verdict(const std::string& data_dir, std::string_view cwd,
                                   std::string_view command) {
  std::optional<std::string> reason = judge(data_dir, cwd, command);
  if (!reason) return std::nullopt;
  size_t others = 0;
  for (const Stages& seg : split(command)) {
    if (!seg.empty() && !is_cd(seg[0])) ++others;
  }
  if (others > 1) *reason += " The rest of this call is fine to run on its own.";
  return reason;
}

std::string bash_hook_output(const std::string& data_dir, const Json& input,
                             const std::string& executable) {
  if (string_field(input, "tool_name") != "Bash") return "";
  std::string command = tool_input_string(input, "command").value_or("");
  std::string cwd;
  if (auto c = string_field(input, "cwd")) {
    cwd = *c;
  } else {
    std::error_code ec;
    fs::path here = fs::current_path(ec);
    if (!ec) cwd = here.string();
  }
  std::string session = string_field(input, "session_id").value_or("nosession");
  DenialMemory last(data_dir, session, kLastDeniedSuffix, 1);
  const std::string hash = command_hash(command);
  if (command.find("# raw") != std::string::npos && last.holds(hash)) return "";
  // A command run in the background is never routed through a run: the agent polls its output
  // while it runs, and a run prints only when the command has ended.
  if (!executable.empty() && tool_input_flag(input, "run_in_background") != true) {
    if (std::optional<std::string> rewritten =
            runner_rewrite(executable, command, carried_data_dir(data_dir))) {
      return rewrite_output(input, *rewritten);
    }
  }
  std::optional<std::string> reason = verdict(data_dir, cwd, without_raw(command));
  if (!reason) return "";
  // A memory that cannot be kept only loses the hint: the denial stands.
  if (Result<bool> recorded = last.add(hash); recorded.ok() && !*recorded) {
    *reason +=
        " (You already saw this: if the shell is really needed, add `# raw` to the command.)";
  }
  return deny_output(*reason);
}

Status run_bash_hook(const std::string& data_dir) {
  KORVANE_ASSIGN_OR_RETURN(Json input, read_hook_input());
  Result<std::string> exe = current_executable();
  std::string out = bash_hook_output(data_dir, input, exe.ok() ? *exe : std::string());
  if (out.empty()) return ok_status();
  return print_out(out);
}

}  // namespace korvane::hooks
