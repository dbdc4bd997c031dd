// The reverse call-graph walk of impact analysis. Call postings record calls by name only (some
// function calls `name` on a line of a document), so the walk follows names backwards, breadth
// first, from a list of roots: level 1 lists the calls of the roots, level 2 the calls of the
// functions that hold those calls, and so on. Three limits bound it: the number of levels, the
// call sites followed per name and level (sampled evenly over the posting list when there are
// more), and the total number of sites. The calls of a root are first tested against the root's
// shape (call-site plausibility), so that `json.dumps(` is not taken for a call of our `dumps`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "index/shard_set.h"
#include "query/engine.h"
#include "query/line_index.h"
#include "query/plausibility.h"
#include "types/lang.h"
#include "types/records.h"

namespace korvane::query {

// The limits of one walk. The front ends use depth 2, 500 sites and a fan-out of 200.
struct ImpactOpts {
  uint32_t depth = 2;       // levels followed; 1: direct callers only; 0: no walk
  size_t max_sites = 500;   // sites recorded at most; one more due marks the walk truncated
  size_t max_fanout = 200;  // call sites of one name followed per level; 0 counts as 1
  // When set, the work ends at this point with what was found so far, marked truncated.
  std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt;

  bool past_deadline() const { return deadline && std::chrono::steady_clock::now() >= *deadline; }
};

// One call site found by the walk.
struct ImpactSite {
  std::string repo;
  std::string path;
  uint32_t line = 0;  // from 1
  Lang lang = Lang::kUnknown;
  std::string symbol;  // the name called: a root, or a caller met on an earlier level
  std::string caller;  // the function holding the call; empty for a call at top level
  uint32_t depth = 0;  // the level the site was found on; 1 for calls of a root
  std::string snippet;

  bool operator==(const ImpactSite&) const = default;
};

// The documents one walk reads, each read and decompressed at most once, straight from the
// shards (not through the engine's content cache). A document that fails to read stays absent.
class DocCache {
 public:
  struct Doc {
    DocMeta meta;
    std::string repo;
    std::string content;
    std::optional<LineIndex> lines;  // over `content`; looked up once per row, never scanned
  };

  explicit DocCache(const index::ShardSet& shards) : shards_(shards) {}

  // The document, or nothing when the shard index, the document or its content is unreadable.
  const Doc* get(size_t shard, uint32_t docid);

 private:
  const index::ShardSet& shards_;
  std::unordered_map<index::DocAddr, std::optional<Doc>, index::DocAddrHash> entries_;
};

using RootShapes = std::map<std::string, RootShape, std::less<>>;

struct WalkResult {
  std::vector<ImpactSite> sites;  // in the order found
  bool truncated = false;         // a fan-out cap or the site cap cut something
};

// Walks backwards from `roots` over the visible documents. Sites in `excluded` files are
// followed but not listed (and do not count towards max_sites). Roots without an entry in
// `shapes` get the shape of their visible definitions (open when none can be read).
WalkResult walk(const Engine& engine, const std::vector<std::string>& roots, const ImpactOpts& opts,
                const index::VisibleIds& visible, const index::RepoPathSet& excluded,
                const RootShapes& shapes);

}  // namespace korvane::query
