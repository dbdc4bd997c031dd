/*
 * Locates Claude Code's configuration directory from the process environment and derives the
 * project folder name for a working directory. Both results depend only on their input and the
 * environment.
 */
#include "app/sessions/claude_dirs.h"

#include <cstdlib>

#include "core/utf8.h"

namespace korvane::sessions {

std::optional<std::string> default_claude_dir() {
  if (const char* v = std::getenv("CLAUDE_CONFIG_DIR")) return std::string(v);
  for (const char* var : {"HOME", "USERPROFILE"}) {
    const char* v = std::getenv(var);
    if (v && *v) return std::string(v) + "/.claude";
  }
  return std::nullopt;
}

std::string project_slug(std::string_view path) {
  std::string text = utf8::lossy(path);
  std::string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      out += alnum ? static_cast<char>(c) : '-';
      ++i;
    } else {
      out += '-';
      // A non-ASCII character of any byte length becomes a single '-'.
      i += std::max<size_t>(1, utf8::sequence_length(text, i));
    }
  }
  return out;
}

}  // namespace korvane::sessions
