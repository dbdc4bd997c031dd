/*
 * Turns damage the engine reports into tool errors whose text ends with the shell command that
 * mends it. damaged_index names one shard: the first cut short while mapped, otherwise the first
 * whose path appears in the error text. It then appends reindex_advice for that shard's
 * repositories. The other three functions return nothing when the engine reports no damage of
 * their kind.
 */
#include "app/mcp/index_damage.h"

#include "core/quoting.h"

namespace korvane::mcp {
namespace {

// Beyond this many repositories one command re-indexes them all.
constexpr size_t kReposNamed = 3;
// Shard files named in one error; the others are counted.
constexpr size_t kUnopenedNamed = 5;

}  // namespace

std::string reindex_advice(const query::Engine& engine, const std::vector<std::string>& repos) {
  const std::string tail =
      " --worktree" + (engine.root().empty() ? "" : " --data-dir " + shell_word(engine.root()));
  // Two named repositories give two "korvane reindex --repo" commands joined by "&&", each ending
  // with the same tail. No repositories, or four or more, give one "--all" command.
  if (repos.empty() || repos.size() > kReposNamed) return "korvane reindex --all" + tail;
  std::string out;
  for (const std::string& repo : repos) {
    if (!out.empty()) out += " && ";
    out += "korvane reindex --repo " + shell_word(repo) + tail;
  }
  return out;
}

ToolError damaged_index(const query::Engine& engine, const Error& error) {
  const index::Shard* named = nullptr;
  std::string text;
  for (const index::Shard& s : engine.shards().shards()) {
    // The first cut-short shard in the engine's order is named, and its own error text replaces
    // the caller's error.
    if (std::optional<Error> cut = s.cut_short_damage()) {
      named = &s;
      text = cut->to_string();
      break;
    }
  }
  if (named == nullptr) {
    text = error.to_string();
    for (const index::Shard& s : engine.shards().shards()) {
      // A plain substring match: the shard is named only when the error text happens to contain
      // its path.
      if (text.find(s.path()) != std::string::npos) {
        named = &s;
        break;
      }
    }
  }
  if (named != nullptr) {
    text += "; to mend the index, remove " + shell_word(named->path()) +
            " and re-index what it held: " + reindex_advice(engine, named->repos());
  }
  return internal_error(std::move(text));
}

std::optional<ToolError> lookup_damage(const query::Engine& engine) {
  if (std::optional<Error> e = engine.shards().lookup_damage()) return damaged_index(engine, *e);
  return std::nullopt;
}

std::optional<ToolError> unopened_shards(const query::Engine& engine) {
  const std::vector<index::UnopenedShard>& left = engine.shards().unopened();
  if (left.empty()) return std::nullopt;
  std::string text = "cannot read the whole index: ";
  // Seven unopened files give "7 shard files do not open: ", five error texts, then "; and 2
  // more". A single file gets no count.
  if (left.size() > 1) text += std::to_string(left.size()) + " shard files do not open: ";
  for (size_t i = 0; i < left.size() && i < kUnopenedNamed; ++i) {
    if (i > 0) text += "; ";
    text += left[i].error.to_string();
  }
  if (left.size() > kUnopenedNamed) {
    text += "; and " + std::to_string(left.size() - kUnopenedNamed) + " more";
  }
  text += left.size() == 1 ? ". Answers would miss the documents of that file: to mend the index, "
                             "remove it and re-index: "
                           : ". Answers would miss the documents of those files: to mend the "
                             "index, remove them and re-index: ";
  // An empty list, because the repositories held by files that never opened are not known here.
  text += reindex_advice(engine, {});
  return internal_error(std::move(text));
}

std::optional<ToolError> damaged_records(const query::Engine& engine) {
  const std::vector<index::DamagedPending>& damaged = engine.shards().damaged_pending();
  if (damaged.empty()) return std::nullopt;
  std::string text = "cannot read the whole index: " + damaged.front().error.to_string();
  // Three damaged records give the first error then "; and 2 more damaged records"; two give ";
  // and 1 more damaged record".
  if (damaged.size() > 1) {
    text += "; and " + std::to_string(damaged.size() - 1) + " more damaged record" +
            (damaged.size() > 2 ? "s" : "");
  }
  return internal_error(std::move(text));
}

}  // namespace korvane::mcp
