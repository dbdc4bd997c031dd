/*
 * Decides whether a Bash command is a single call of a runner program, preceded only by cd
 * segments, and if so wraps it in `korvane run`. It also builds the command line by which the
 * program calls itself. runner_rewrite splits the command into segments, checks each one, and
 * matches the last stage's program name against the runner table. It then rejoins the cd segments
 * and appends hook_command of the executable, with with_data_dir inserting --data-dir when needed,
 * followed by the single-quoted stage. shell_path chooses the quoting, and carried_data_dir
 * decides whether the data folder must be named at all.
 */
#include "app/hooks/rewrite.h"

#include <array>
#include <filesystem>

#include "app/hooks/patterns.h"
#include "app/hooks/shell_tokens.h"
#include "core/quoting.h"
#include "core/utf8.h"

namespace korvane::hooks {
namespace {

// Matched against the program's base name with any trailing .exe removed, so "/usr/bin/python3"
// and "node.exe" both count; names not listed, such as rake or pip, leave the command alone.
constexpr std::array<std::string_view, 33> kRunners = {
    "python", "python3", "py",     "node",  "npx",    "npm",     "pnpm", "yarn",   "bun",
    "deno",   "pytest",  "go",     "make",  "gradle", "gradlew", "mvn",  "dotnet", "tsc",
    "java",   "ruby",    "bundle", "php",   "swift",  "flutter", "dart", "expo",   "turbo",
    "vitest", "jest",    "mocha",  "cmake", "ninja",  "zig"};

bool is_cd(std::string_view stage) { return stage == "cd" || stage.substr(0, 3) == "cd "; }

// Characters no shell gives a meaning to inside a word.
bool plain_char(char ch) {
  unsigned char c = static_cast<unsigned char>(ch);
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("/._-+,:@%").find(ch) != std::string_view::npos;
}

}  // namespace

std::string shell_path(std::string_view path, bool always_quote) {
  // An empty path starts out as not plain, so it is single-quoted rather than emitted as nothing.
  bool plain = !path.empty(), spaces = false;
  for (char c : path) {
    if (c == ' ') {
      spaces = true;
    } else if (!plain_char(c)) {
      plain = false;
    }
  }
  if (!plain) return single_quote(path);
  if (spaces || always_quote) return "\"" + std::string(path) + "\"";
  return std::string(path);
}

std::string hook_command(const std::string& executable, std::string_view subcommand) {
  return shell_path(utf8::lossy(executable)) + " " + std::string(subcommand);
}

std::optional<std::string> env_without_data_dir(std::string_view name) {
  if (name == "KORVANE_DATA_DIR") return std::nullopt;
  return app::process_env(name);
}

std::string carried_data_dir(const std::string& data_dir, const app::EnvLookup& env) {
  auto normal = [](const std::string& p) {
    // lexically_normal keeps a trailing slash, so "/d/" and "/d" would compare unequal without
    // this loop; stopping at one character keeps the root "/" intact.
    std::string n = std::filesystem::path(app::absolute_path(p)).lexically_normal().string();
    while (n.size() > 1 && n.back() == '/') n.pop_back();
    return n;
  };
  if (normal(data_dir) == normal(app::resolve_data_dir(std::nullopt, env))) return "";
  return data_dir;
}

std::string with_data_dir(std::string_view data_dir, std::string_view subcommand) {
  if (data_dir.empty()) return std::string(subcommand);
  return "--data-dir " + shell_path(utf8::lossy(data_dir)) + " " + std::string(subcommand);
}

std::optional<std::string> runner_rewrite(const std::string& executable, std::string_view command,
                                          std::string_view data_dir) {
  // These are plain substring checks over the whole command, quoted or not, so even an argument
  // that mentions korvane blocks the rewrite.
  if (command.find("korvane") != std::string_view::npos ||
      command.find("# raw") != std::string_view::npos ||
      command.find("KORVANE_RAW") != std::string_view::npos) {
    return std::nullopt;
  }
  // A background job would outlive the run that captures its output.
  if (has_background(command)) return std::nullopt;
  std::vector<Stages> segments = split(command);
  if (segments.empty()) return std::nullopt;
  const Stages& last = segments.back();
  if (last.size() != 1) return std::nullopt;
  const std::string& stage = last[0];
  // "<<" is searched as text, so a quoted '<<' argument is refused too.
  if (has_redirect(stage) || stage.find("<<") != std::string::npos) return std::nullopt;
  for (size_t i = 0; i + 1 < segments.size(); ++i) {
    if (segments[i].size() != 1 || !is_cd(segments[i][0])) return std::nullopt;
  }
  std::vector<std::string> ws = words(stage);
  if (ws.empty()) return std::nullopt;
  std::string_view name = ws[0];
  if (size_t slash = name.find_last_of("/\\"); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  while (name.size() >= 4 && name.substr(name.size() - 4) == ".exe") name.remove_suffix(4);
  bool runner = false;
  for (std::string_view r : kRunners) runner = runner || r == name;
  if (!runner || one_liner_code(ws)) return std::nullopt;
  std::string out;
  // Segments are rejoined with && whatever separated them, so "cd web; npm run build" becomes "cd
  // web && <exe> run -- 'npm run build'" and a failing cd stops the run.
  for (size_t i = 0; i + 1 < segments.size(); ++i) out += segments[i][0] + " && ";
  out += hook_command(executable, with_data_dir(data_dir, "run -- "));
  out += single_quote(stage);
  return out;
}

}  // namespace korvane::hooks
