// Where Claude Code keeps its files: its configuration directory and the folder name it gives
// the transcripts of one working directory (<claude dir>/projects/<slug>/<session>.jsonl).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane::sessions {

// CLAUDE_CONFIG_DIR when set (even empty), else $HOME/.claude, else $USERPROFILE/.claude.
std::optional<std::string> default_claude_dir();

// Every character that is not an ASCII letter or digit becomes '-' (one per character, invalid
// UTF-8 counted as U+FFFD): /home/ann/my_app gives -home-ann-my-app.
std::string project_slug(std::string_view path);

}  // namespace korvane::sessions
