/*
 * Lazily opens the index shards and the query engine for one judgement, and escapes quotes for
 * suggested calls.
 */
#include "app/hooks/judge_context.h"

#include <cstdio>

namespace korvane::hooks {

const index::ShardSet* JudgeContext::shards() {
  if (!shards_) {
    Result<index::ShardSet> s = open_index(data_dir);
    if (s.ok()) shards_ = std::move(*s);
  }
  return shards_ ? &*shards_ : nullptr;
}

const query::Engine* JudgeContext::engine() {
  if (!engine_tried_) {
    engine_tried_ = true;
    Result<std::unique_ptr<query::Engine>> e = query::Engine::open(data_dir);
    if (e.ok()) engine_ = std::move(*e);
  }
  return engine_.get();
}

std::string escape_quotes(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Existing backslashes are left alone: say "hi" becomes say \"hi\".
    if (c == '"') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace korvane::hooks
