// A Pike VM over the parsed pattern: linear-time leftmost-first matching with every assertion of
// the dialect, used where RE2 has no equal assertion (Unicode word boundaries on non-ASCII text,
// CRLF anchors on text with carriage returns, word start and end assertions). Slower than RE2's
// DFA, so RE2 serves every text on which the two agree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/regex_syntax.h"

namespace korvane::verify::vm {

// Larger programs are not built (their search state would cost megabytes a search); RE2's nearest
// assertions serve them instead.
inline constexpr size_t kMaxInstructions = size_t(1) << 18;

struct Edge {
  uint8_t lo = 0;
  uint8_t hi = 0;
  int32_t next = -1;
};

struct Inst {
  enum Op : uint8_t { kRanges, kSplit, kLook, kMatch };
  Op op = kMatch;
  Look look = Look::kStartText;
  int32_t x = -1;           // kSplit: preferred target; kLook: next
  int32_t y = -1;           // kSplit: other target
  uint32_t first_edge = 0;  // kRanges: edges[first_edge, first_edge + edge_count), by lo
  uint32_t edge_count = 0;
};

struct Program {
  std::vector<Inst> insts;
  std::vector<Edge> edges;
  int32_t start = 0;
};

// Nothing when the program would exceed `max_insts` instructions.
std::unique_ptr<Program> compile(const Node& root, size_t max_insts);

// Whether the assertion holds at `pos` of `text`.
bool look_holds(Look look, std::string_view text, size_t pos);

// Search state for one program; one per thread.
class Searcher {
 public:
  explicit Searcher(const Program& prog);
  // The earliest position at or after the given one where a match may start, or nothing when
  // no match starts there or later; lets the search skip stretches without live threads.
  using NextCandidate = std::function<std::optional<size_t>(size_t)>;

  // The leftmost-first match starting at or after `start` (the text before `start` is context
  // for assertions): (start, end) offsets.
  std::optional<std::pair<size_t, size_t>> find(std::string_view text, size_t start,
                                                const NextCandidate& next_candidate = nullptr);

 private:
  struct Thread {
    int32_t pc;
    size_t start;
  };
  struct List {
    std::vector<Thread> dense;
    std::vector<uint32_t> sparse;
    bool contains(int32_t pc) const {
      uint32_t i = sparse[size_t(pc)];
      return i < dense.size() && dense[i].pc == pc;
    }
    void insert(int32_t pc, size_t start) {
      sparse[size_t(pc)] = uint32_t(dense.size());
      dense.push_back({pc, start});
    }
  };
  void add(List& list, int32_t pc, size_t start, std::string_view text, size_t pos);

  const Program& prog_;
  List a_, b_;
  std::vector<int32_t> stack_;
};

}  // namespace korvane::verify::vm
