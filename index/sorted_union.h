// The union of ascending, duplicate-free lists (posting lists of the case variants of a gram,
// candidate lists of a pattern's literals), merged rather than concatenated and sorted: the
// inputs are already in order, so the union costs one pass per level of a balanced merge.
#pragma once

#include <algorithm>
#include <iterator>
#include <span>
#include <utility>
#include <vector>

namespace korvane::index {

// Appends to `out` every element of the lists, ascending and each once. Each list must be
// ascending and free of duplicates; an element held by several lists comes out once.
template <typename T>
void append_sorted_union(std::span<const std::span<const T>> lists, std::vector<T>& out) {
  std::vector<std::span<const T>> live;
  live.reserve(lists.size());
  size_t total = 0;
  for (std::span<const T> l : lists) {
    if (l.empty()) continue;
    live.push_back(l);
    total += l.size();
  }
  if (live.empty()) return;
  if (live.size() == 1) {
    out.insert(out.end(), live[0].begin(), live[0].end());
    return;
  }
  if (live.size() == 2) {
    out.reserve(out.size() + total);
    std::set_union(live[0].begin(), live[0].end(), live[1].begin(), live[1].end(),
                   std::back_inserter(out));
    return;
  }
  // Pairs of lists are merged level by level until two remain; the last merge writes to `out`.
  std::vector<std::vector<T>> level;
  level.reserve((live.size() + 1) / 2);
  for (size_t i = 0; i < live.size(); i += 2) {
    std::vector<T> m;
    if (i + 1 == live.size()) {
      m.assign(live[i].begin(), live[i].end());
    } else {
      m.reserve(live[i].size() + live[i + 1].size());
      std::set_union(live[i].begin(), live[i].end(), live[i + 1].begin(), live[i + 1].end(),
                     std::back_inserter(m));
    }
    level.push_back(std::move(m));
  }
  while (level.size() > 2) {
    std::vector<std::vector<T>> next;
    next.reserve((level.size() + 1) / 2);
    for (size_t i = 0; i < level.size(); i += 2) {
      if (i + 1 == level.size()) {
        next.push_back(std::move(level[i]));
        continue;
      }
      std::vector<T> m;
      m.reserve(level[i].size() + level[i + 1].size());
      std::set_union(level[i].begin(), level[i].end(), level[i + 1].begin(), level[i + 1].end(),
                     std::back_inserter(m));
      next.push_back(std::move(m));
    }
    level = std::move(next);
  }
  out.reserve(out.size() + level[0].size() + level[1].size());
  std::set_union(level[0].begin(), level[0].end(), level[1].begin(), level[1].end(),
                 std::back_inserter(out));
}

// The union of owned lists (same conditions), as a new list.
template <typename T>
std::vector<T> sorted_union(std::vector<std::vector<T>> lists) {
  if (lists.empty()) return {};
  if (lists.size() == 1) return std::move(lists[0]);
  std::vector<std::span<const T>> views(lists.begin(), lists.end());
  std::vector<T> out;
  append_sorted_union<T>(views, out);
  return out;
}

}  // namespace korvane::index
