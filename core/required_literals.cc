#include "core/required_literals.h"

#include <algorithm>
#include <unordered_set>

namespace korvane::verify {
namespace {

using Strings = std::vector<std::string>;

// A node's literal set together with whether it lists whole matches of the node. Computed in
// one pass so that nested groups are walked once.
struct Analysis {
  LiteralSet set;
  bool exact = false;
};

Analysis analyze(const Node& n);

void add_unique(Strings& out, std::string s) {
  if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
}

// Every member of `a` followed by every member of `b`, `a` in the outer loop.
Strings cross(const Strings& a, const Strings& b) {
  Strings out;
  for (const auto& x : a) {
    for (const auto& y : b) add_unique(out, x + y);
  }
  return out;
}

Analysis analyze_concat(const Node& n) {
  LiteralSet cur;
  bool complete = true;  // the walk passed through every child
  for (const Node& child : n.subs) {
    if (child.kind == Node::Kind::kEmpty || child.kind == Node::Kind::kLook) continue;
    if (child.kind == Node::Kind::kLiteral) {
      if (!cur) {
        cur = Strings{child.literal};
      } else {
        for (auto& s : *cur) s += child.literal;
      }
      continue;
    }
    Analysis a = analyze(child);
    if (!a.set) {
      if (!cur) return {};
      complete = false;
      break;
    }
    if (!cur) {
      cur = std::move(a.set);
    } else if (cur->size() * a.set->size() > kMaxConcatLiterals) {
      complete = false;
      break;
    } else {
      cur = cross(*cur, *a.set);
    }
    if (!a.exact) {
      complete = false;
      break;
    }
  }
  if (!cur) return {{}, complete};
  std::erase(*cur, std::string());
  if (cur->empty()) return {};
  return {std::move(cur), complete};
}

Analysis analyze_alternation(const Node& n) {
  if (n.subs.empty()) return {};
  Strings out;
  std::unordered_set<std::string> seen;  // alternations are not bounded in size
  bool exact = true;
  for (const Node& child : n.subs) {
    Analysis a = analyze(child);
    if (!a.set) return {};
    for (auto& s : *a.set) {
      if (s.empty()) return {};
      if (seen.insert(s).second) out.push_back(std::move(s));
    }
    exact = exact && a.exact;
  }
  return {std::move(out), exact};
}

// A repetition with a minimum of at least one holds a first copy of its sub-pattern. A fixed
// count n of an exact sub-pattern lists its whole matches as n concatenated copies, as long as
// that stays within the member limit; otherwise the set is that of one copy and not exact.
Analysis analyze_repetition(const Node& n) {
  if (n.min == 0) return {};
  Analysis sub = analyze(n.subs[0]);
  if (!sub.set) return {};
  if (!sub.exact || !n.max || *n.max != n.min) return {std::move(sub.set), false};
  Strings copies = *sub.set;
  for (uint32_t i = 1; i < n.min; ++i) {
    if (copies.size() * sub.set->size() > kMaxConcatLiterals) return {std::move(sub.set), false};
    copies = cross(copies, *sub.set);
  }
  return {std::move(copies), true};
}

Analysis analyze(const Node& n) {
  switch (n.kind) {
    case Node::Kind::kEmpty:
    case Node::Kind::kLook:
      return {Strings{std::string()}, true};
    case Node::Kind::kLiteral:
      return {Strings{n.literal}, true};
    case Node::Kind::kClass:
      return {};
    case Node::Kind::kRepetition:
      return analyze_repetition(n);
    case Node::Kind::kCapture:
      return analyze(n.subs[0]);
    case Node::Kind::kConcat:
      return analyze_concat(n);
    case Node::Kind::kAlternation:
      return analyze_alternation(n);
  }
  return {};
}

}  // namespace

LiteralSet required_prefixes(const Node& node) { return analyze(node).set; }

bool is_exact(const Node& node) {
  switch (node.kind) {
    case Node::Kind::kEmpty:
    case Node::Kind::kLiteral:
    case Node::Kind::kLook:
      return true;
    case Node::Kind::kClass:
      return false;
    case Node::Kind::kCapture:
      return is_exact(node.subs[0]);
    case Node::Kind::kAlternation:
      return std::all_of(node.subs.begin(), node.subs.end(),
                         [](const Node& c) { return is_exact(c); });
    case Node::Kind::kConcat:
    case Node::Kind::kRepetition:
      // Exact only when the walk passes through every child (concatenation) or the fixed count
      // is listed in full (repetition).
      return analyze(node).exact;
  }
  return false;
}

std::optional<std::vector<std::string>> required_literals(std::string_view pattern) {
  if (pattern.find("(?i") != std::string_view::npos) return std::nullopt;
  auto parsed = parse_regex(pattern);
  if (!parsed.ok()) return std::nullopt;
  LiteralSet set = analyze(parsed->root).set;
  if (!set) return std::nullopt;
  std::erase(*set, std::string());
  if (set->empty()) return std::nullopt;
  std::sort(set->begin(), set->end());
  set->erase(std::unique(set->begin(), set->end()), set->end());
  std::stable_sort(set->begin(), set->end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return set;
}

}  // namespace korvane::verify
