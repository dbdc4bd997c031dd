// The working state of one judgement of a shell command: the registered repositories, the index
// (opened at most once, and only when a file's contents must be confirmed), the engine that tries
// a suggested search before it is named, and the debug switch. No denial is made without the
// index: while it cannot be opened (a damaged or cut shard), every command runs.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/hooks/lookup.h"
#include "index/shard_set.h"
#include "query/engine.h"

namespace korvane::hooks {

struct JudgeContext {
  std::string data_dir;
  std::vector<RepoRoot> repositories;
  bool debug = false;

  // The shards of the data directory (open_index), opened on first use; a failed open is tried
  // again by the next caller. Null when they cannot be opened.
  const index::ShardSet* shards();
  // The set if shards() opened it, for freshen to reuse; null otherwise.
  index::ShardSet* opened_shards() { return shards_ ? &*shards_ : nullptr; }
  // An engine over the index as it stands when first asked for (after the judgement's freshen),
  // opened once; null when it cannot be opened.
  const query::Engine* engine();

 private:
  std::optional<index::ShardSet> shards_;
  std::unique_ptr<query::Engine> engine_;
  bool engine_tried_ = false;
};

// What one segment's handler decided.
struct Judgement {
  enum class Kind { kNoVerdict, kReason, kAllow };
  Kind kind = Kind::kNoVerdict;
  std::string reason;

  static Judgement none() { return {}; }
  static Judgement allow() { return {Kind::kAllow, {}}; }
  static Judgement deny(std::string reason) { return {Kind::kReason, std::move(reason)}; }
};

// Every double quote preceded by a backslash, for a value inside a suggested tool call.
std::string escape_quotes(std::string_view text);

}  // namespace korvane::hooks
