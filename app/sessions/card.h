// The session card: when a session ran, what the user asked, which files were changed, which
// commits were made and how the assistant ended; filled while a transcript is read, written as
// "{stem}.card.md" beside the session Markdown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/json.h"

namespace korvane::sessions {

struct Card {
  std::string started;
  std::string ended;
  std::vector<std::string> asks;
  std::vector<std::pair<std::string, uint64_t>> files;
  std::vector<std::string> commits;
  std::string outcome;
  uint64_t turns = 0;
  uint64_t tools = 0;

  // One main-thread user message, cleaned and uncut.
  void note_ask(std::string_view text);
  // One tool_use block (main thread or subagent): counted; edited files and commit subjects.
  void note_tool_use(std::string_view name, const Json* input);

  std::string render(std::string_view stem, std::string_view title, std::string_view cwd,
                     std::string_view project) const;
};

// The commit subject of a shell command running `git commit -m`, or nothing.
std::optional<std::string> commit_subject(std::string_view command);

// `path` relative to `root` when it lies inside it (case-insensitive, '\' as '/'); else nothing.
std::optional<std::string> under(std::string_view root, std::string_view path);

}  // namespace korvane::sessions
