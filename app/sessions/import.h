// Import of Claude Code transcripts into searchable Markdown under <data>/sessions/<project>/:
// each new or changed transcript is rendered into "{stem}.md" (or numbered parts) and a card;
// transcripts past the retention age are forgotten; a per-project state skips unchanged ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ingest/cas.h"
#include "ingest/write_shard.h"
#include "ingest/worktree.h"
#include "types/result.h"

namespace korvane::sessions {

struct ImportReport {
  uint64_t seen = 0;
  uint64_t imported = 0;
  uint64_t parts = 0;
  uint64_t bytes = 0;
  uint64_t expired = 0;
};

// One pass over <claude_dir>/projects/ (or the one project folder named `project`).
Result<ImportReport> import(const std::string& claude_dir, const std::string& out_dir,
                            const std::optional<std::string>& project);

// Removes one session's files from `dir`: "{stem}.md", "{stem}.card.md", "{stem}.partNN.md".
Status remove_parts(const std::string& dir, const std::string& stem);

// Registers <data>/sessions as the plain-folder repository "sessions" and (re)indexes it.
Result<ingest::IndexReport> index_sessions(const std::string& data_dir, const ingest::cas::Cas& cas,
                                   ingest::WorktreeCache* cache);

}  // namespace korvane::sessions
