// Session Markdown: one Claude Code transcript (JSON Lines) read in one pass into Markdown parts
// of bounded size, the session card's data, the title and the working directory. Every stored
// text is redacted first and cut after.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/sessions/card.h"
#include "types/result.h"

namespace korvane::sessions {

inline constexpr size_t kPartBytes = 204800;

struct Rendered {
  std::vector<std::string> parts;
  Card card;
  std::string title;
  std::string cwd;
};

// How much of a transcript a reader may take, for readers that must answer in bounded time
// whatever the path names (a hook given the path in its input). Past either bound the rendering
// fails.
struct ReadBounds {
  uint64_t max_bytes = UINT64_MAX;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// Fails when the file cannot be opened or is not a regular file (a device or a pipe is never a
// transcript, and could be endless or never answer), and when a bound is passed.
Result<Rendered> render_full(const std::string& path, std::string_view project,
                             std::string_view stem, const ReadBounds& bounds = {});

// Slash-command tags turned into text, system reminders removed, blank runs folded, trimmed.
std::string clean_user_text(std::string_view text);

// `text` when it has at most `n` bytes; else its longest prefix of at most `n` bytes ending on a
// character boundary, followed by "…".
std::string cap(std::string_view text, size_t n);

bool is_white_space(uint32_t cp);

// Unicode white space trimmed at both ends / at the end.
std::string_view trim_ws(std::string_view s);
std::string_view trim_end_ws(std::string_view s);

}  // namespace korvane::sessions
