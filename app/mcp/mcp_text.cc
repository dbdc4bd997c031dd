/*
 * Renders query results as compact plain text for the MCP tool answers; each public function
 * builds a new string from its arguments alone. Hit lists go through group_first_seen and
 * distinct_lines before hit_row writes each row. impact assembles its sections from hit_line,
 * site_row, sites_by_file_budget, per_repo_summary and per_symbol_summary in a fixed order.
 * Headers made by file_label escape control characters in repository and path names. The grouping
 * maps key on string_views into the input vectors, so those vectors must outlive each call.
 */
#include "app/mcp/mcp_text.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <set>
#include <tuple>

#include "app/outline_render.h"
#include "app/printers.h"
#include "app/search_cut.h"
#include "symbols/unicode_space.h"

namespace korvane::mcp_text {
namespace {

// Marker appended where text is cut and before fold rows such as "+N more". It is multi-byte, so a
// capped snippet can run past its byte limit by the marker's length.
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// Plural suffix, empty only for exactly one, so zero reads "0 files".
const char* plural(size_t n) { return n == 1 ? "" : "s"; }

std::string num(uint64_t n) { return std::to_string(n); }

// "repo:path" with the control characters of both escaped (app::printable_name).
std::string file_label(std::string_view repo, std::string_view path) {
  return app::printable_name(repo) + ":" + app::printable_name(path);
}

// Removes every trailing white-space character (Unicode) of `s`.
void trim_end_in_place(std::string& s) { s.resize(symbols::trim_unicode_space_end(s).size()); }

// Groups items by a key in first-seen order: the index lists of each group.
template <typename T, typename KeyFn>
std::vector<std::vector<size_t>> group_first_seen(const std::vector<T>& items, KeyFn key) {
  // Keys are string_view pairs into `items`, so the map copies no strings. The value is the
  // group's index in `groups`. emplace leaves an existing key untouched, so a key's first
  // appearance fixes its group's position: files A, B, A give groups {0, 2} and {1}.
  std::map<std::pair<std::string_view, std::string_view>, size_t> slot;
  std::vector<std::vector<size_t>> groups;
  for (size_t i = 0; i < items.size(); ++i) {
    auto [it, fresh] = slot.emplace(key(items[i]), groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(i);
  }
  return groups;
}

// Group key of a hit: its (repo, path) pair, viewing the hit's own strings.
std::pair<std::string_view, std::string_view> hit_file(const SearchHit& h) {
  return {h.repo, h.path};
}

// The hits of one file sorted by line (stable), one per line.
std::vector<const SearchHit*> distinct_lines(const std::vector<SearchHit>& hits,
                                             const std::vector<size_t>& idx) {
  std::vector<const SearchHit*> rows;
  rows.reserve(idx.size());
  for (size_t i : idx) rows.push_back(&hits[i]);
  std::stable_sort(rows.begin(), rows.end(),
                   [](const SearchHit* a, const SearchHit* b) { return a->line < b->line; });
  std::vector<const SearchHit*> out;
  for (const SearchHit* h : rows) {
    // After sorting, equal lines sit next to each other, so comparing with the last kept row is
    // enough to drop repeats.
    if (!out.empty() && out.back()->line == h->line) continue;
    out.push_back(h);
  }
  return out;
}

// Writes one indented row with the snippet capped at 200 bytes plus the marker.
void hit_row(std::string& out, const SearchHit& h, const EndLines& ends) {
  uint32_t end = 0;  // no range unless the end lies below the hit's line
  // An unset callback, as passed by hits and lexical_hits, means no ranges. A callback that
  // answers nullopt also gives none.
  if (ends) end = ends(h).value_or(0);
  out += "  ";
  out += num(h.line);
  if (end > h.line) {
    out += "-";
    out += num(end);
  }
  out += ": ";
  out += snippet_capped(h.snippet, 200);
  out += "\n";
}

}  // namespace

std::string snippet_capped(std::string_view text, size_t limit) {
  // Trimming both ends first removes leading blank lines before the first line feed is searched
  // for, so the first line with content is the one kept.
  std::string_view t = symbols::trim_unicode_space(text);
  size_t lf = t.find('\n');
  // Only the first line is kept, and a carriage return just before its line feed is dropped with
  // it.
  if (lf != std::string_view::npos) {
    t = t.substr(0, lf);
    if (!t.empty() && t.back() == '\r') t.remove_suffix(1);
  }
  std::string out;
  // Rejoins the pieces split on white space with single blanks, which folds tabs and runs of
  // spaces into one blank.
  for (std::string_view piece : symbols::split_unicode_space(t)) {
    if (!out.empty()) out += ' ';
    out += piece;
  }
  // Cutting at byte `limit` could split a UTF-8 sequence. The loop backs up over continuation
  // bytes (10xxxxxx) so the cut lands on a lead byte, which is dropped with the rest. With 199
  // ASCII bytes followed by a two-byte character, byte 200 is the continuation byte, so 199 bytes
  // remain. Text of exactly `limit` bytes is kept whole.
  if (out.size() > limit) {
    size_t cut = limit;
    while (cut > 0 && (uint8_t(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    out += kEllipsis;
  }
  return out;
}

// Picks the largest binary unit the value reaches, then lets printf round. A value just below a
// threshold can therefore print as 1024 of the smaller unit: 1048575 gives "1024 KB". 1536 gives
// "2 KB".
std::string human_bytes(uint64_t n) {
  char buf[64];
  if (n >= (1ull << 30)) {
    std::snprintf(buf, sizeof buf, "%.1f GB", double(n) / double(1ull << 30));
  } else if (n >= (1ull << 20)) {
    std::snprintf(buf, sizeof buf, "%.1f MB", double(n) / double(1ull << 20));
  } else if (n >= 1024) {
    std::snprintf(buf, sizeof buf, "%.0f KB", double(n) / 1024.0);
  } else {
    std::snprintf(buf, sizeof buf, "%" PRIu64 " B", n);
  }
  return buf;
}

std::string hits_with_ends(const std::vector<SearchHit>& hits, bool group_by_file, bool truncated,
                           std::string_view noun, const EndLines& ends) {
  // An empty list returns only "no <noun>", with no footer and no truncation note, even when
  // `truncated` is set.
  if (hits.empty()) return "no " + std::string(noun);
  std::string out;
  // Counts the file headers written: one per distinct file when grouped, one per change of file
  // when ungrouped, so files A, B, A count three.
  size_t files = 0;
  if (group_by_file) {
    for (const auto& idx : group_first_seen(hits, hit_file)) {
      const SearchHit& first = hits[idx.front()];
      out += file_label(first.repo, first.path) + "\n";
      ++files;
      for (const SearchHit* h : distinct_lines(hits, idx)) hit_row(out, *h, ends);
    }
  } else {
    const SearchHit* prev = nullptr;
    for (const SearchHit& h : hits) {
      if (prev == nullptr || prev->repo != h.repo || prev->path != h.path) {
        out += file_label(h.repo, h.path) + "\n";
        ++files;
      }
      hit_row(out, h, ends);
      prev = &h;
    }
  }
  // The count is every hit passed in, including repeated lines that the grouped form dropped, so
  // it can exceed the number of rows shown.
  out += "-- " + num(hits.size()) + " " + std::string(noun) + " in " + num(files) + " file" +
         plural(files);
  if (truncated) out += " (truncated; raise limit or narrow the query)";
  return out;
}

std::string hits(const std::vector<SearchHit>& list, bool group_by_file, bool truncated,
                 std::string_view noun) {
  // Without an end-line callback, rows never show ranges.
  return hits_with_ends(list, group_by_file, truncated, noun, nullptr);
}

std::string lexical_hits(const std::vector<SearchHit>& hits, const query::SearchResult& search,
                         std::string_view noun) {
  // `truncated` is passed as false so the generic note is not written. The search's own note is
  // appended instead, also after "no <noun>" when nothing matched.
  std::string out = hits_with_ends(hits, true, false, noun, nullptr);
  if (search.truncated) out += " (truncated; " + app::search_cut_note(search, "limit") + ")";
  return out;
}

std::string hybrid_hits(const std::vector<SearchHit>& fused) {
  return hits(fused, false, false, "hits");
}

std::string span(std::string_view repo, std::string_view path, uint32_t start, uint32_t end,
                 std::string_view text) {
  // The header is always written. When end is below start, no body lines follow.
  std::string out = file_label(repo, path) + " L" + num(start) + "-" + num(end) + "\n";
  if (end >= start) {
    std::string_view body = text;
    if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    // Index of the final line, which always gets its number.
    const size_t last = size_t(std::count(body.begin(), body.end(), '\n'));
    size_t i = 0, pos = 0;
    while (true) {
      size_t lf = body.find('\n', pos);
      std::string_view piece =
          body.substr(pos, lf == std::string_view::npos ? body.npos : lf - pos);
      // Computed in 64 bits so that start plus the offset cannot wrap around 32 bits.
      const uint64_t number = uint64_t(start) + i;
      if (i == 0 || i == last || number % 5 == 0) out += num(number);
      out += "\t";
      out += piece;
      out += "\n";
      if (lf == std::string_view::npos) break;
      pos = lf + 1;
      ++i;
    }
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string_view kind_word(SymbolKind kind) { return app::symbol_kind_text(kind); }

namespace {

// Nesting depth of a container path. Empty is top level (0); otherwise it is one more than the
// number of "::" separators, so "a::b" gives 2.
size_t outline_depth(std::string_view container) {
  if (container.empty()) return 0;
  size_t n = 1;
  for (size_t pos = container.find("::"); pos != std::string_view::npos;
       pos = container.find("::", pos + 2)) {
    ++n;
  }
  return n;
}

// Test modules are named test or tests. A test class has a name that begins with "Test" and is
// longer than four bytes, so "TestParser" qualifies and "Test" does not.
bool test_container(const symbols::OutlineItem& item) {
  if (item.kind == SymbolKind::kMod) return item.name == "test" || item.name == "tests";
  if (item.kind == SymbolKind::kClass)
    return item.name.size() > 4 && item.name.rfind("Test", 0) == 0;
  return false;
}

}  // namespace

std::string outline(std::string_view repo, std::string_view path,
                    const std::vector<symbols::OutlineItem>& items) {
  // The header count includes every item, folded members too.
  std::string out = file_label(repo, path) + "  " + num(items.size()) + " definition" +
                    plural(items.size()) + "\n";
  size_t i = 0;
  while (i < items.size()) {
    const symbols::OutlineItem& item = items[i];
    const size_t depth = outline_depth(item.container);
    // Two spaces of indent per depth level, taken from the container text rather than from the
    // item order.
    out += std::string(2 * depth, ' ') + num(item.line) + "-" + num(item.end_line) + " " +
           std::string(kind_word(item.kind)) + " " + item.name;
    ++i;
    // Members are the run of items right after the container whose start line lies within the
    // container's lines and whose container is nested deeper. The first item that fails this ends
    // the run, and grandchildren count as members too.
    if (test_container(item)) {
      size_t members = 0;
      while (i + members < items.size()) {
        const symbols::OutlineItem& m = items[i + members];
        if (m.line < item.line || m.line > item.end_line || m.container.empty() ||
            outline_depth(m.container) <= depth) {
          break;
        }
        ++members;
      }
      // With fewer than three members nothing is folded, and the loop goes on to give each member
      // its own row. Otherwise up to 30 are listed inline as "name line", the rest are counted as
      // "+N more", and all of them are skipped. With 35 members this shows m0 to m29 and "+5
      // more".
      if (members >= 3) {
        out += ": ";
        const size_t shown = std::min<size_t>(members, 30);
        for (size_t k = 0; k < shown; ++k) {
          if (k > 0) out += ", ";
          out += items[i + k].name + " " + num(items[i + k].line);
        }
        if (members > 30) out += ", +" + num(members - 30) + " more";
        i += members;
      }
    }
    out += "\n";
  }
  trim_end_in_place(out);
  return out;
}

std::string files(const std::vector<std::pair<std::string, std::string>>& entries, bool truncated) {
  // Empty input returns only this line, without a footer or truncation note.
  if (entries.empty()) return "no files match";
  std::string out;
  // Views into `entries`, kept for comparison with the next entry.
  std::string_view prev_repo, prev_dir;
  bool open = false;
  for (const auto& [repo, path] : entries) {
    // The directory keeps its trailing slash so headers read "r:src/". A path without a slash has
    // an empty directory and prints under "r:".
    const size_t slash = path.rfind('/');
    std::string_view dir = slash == std::string::npos ? std::string_view()
                                                      : std::string_view(path).substr(0, slash + 1);
    std::string_view name = slash == std::string::npos ? std::string_view(path)
                                                       : std::string_view(path).substr(slash + 1);
    // Names containing a blank are quoted so the space-separated list stays unambiguous. Escaping
    // happens inside the quotes.
    std::string written = name.find(' ') != std::string_view::npos
                              ? "\"" + app::printable_name(name) + "\""
                              : app::printable_name(name);
    // Only consecutive entries share a line. The same folder appearing again after another folder
    // starts a new line.
    if (open && repo == prev_repo && dir == prev_dir) {
      out += " " + written;
    } else {
      if (open) out += "\n";
      out += file_label(repo, dir) + " " + written;
      open = true;
    }
    prev_repo = repo;
    prev_dir = dir;
  }
  // The footer starts with a line feed because each row is left open for more names.
  out += "\n-- " + num(entries.size()) + " file" + plural(entries.size());
  if (truncated) out += " (truncated; raise limit or narrow the pattern)";
  return out;
}

std::string call_sites(const std::vector<SearchHit>& hits, bool truncated) {
  if (hits.empty()) return "no call sites";
  std::string out;
  const auto groups = group_first_seen(hits, hit_file);
  for (const auto& idx : groups) {
    const SearchHit& first = hits[idx.front()];
    out += file_label(first.repo, first.path) + "\n";
    std::vector<const SearchHit*> rows = distinct_lines(hits, idx);
    for (size_t k = 0; k < rows.size() && k < 6; ++k) {
      out += "  " + num(rows[k]->line) + ": " + snippet_capped(rows[k]->snippet, 120) + "\n";
    }
    if (rows.size() > 6) {
      out += "  " + std::string(kEllipsis) + " +" + num(rows.size() - 6) + " more at";
      for (size_t k = 6; k < rows.size(); ++k) out += " " + num(rows[k]->line);
      out += "\n";
    }
  }
  // The site count includes repeated lines; the file count is the number of groups.
  out += "-- " + num(hits.size()) + " call sites in " + num(groups.size()) + " file" +
         plural(groups.size());
  if (truncated) out += " (truncated; raise limit or narrow the query)";
  return out;
}

namespace {

// One-line form "repo:path:line snippet", used for definitions and importers.
void hit_line(std::string& out, const SearchHit& h) {
  out += "  " + file_label(h.repo, h.path) + ":" + num(h.line) + " " +
         snippet_capped(h.snippet, 200) + "\n";
}

// Writes "dDEPTH LINE: ", then the symbol reached when asked, then "in CALLER(): " when a caller
// is known, then the snippet capped at 120 bytes.
void site_row(std::string& out, const query::ImpactSite& s, bool show_symbol) {
  out += "  d" + num(s.depth) + " " + num(s.line) + ": ";
  if (show_symbol) out += s.symbol + " ";
  if (!s.caller.empty()) out += "in " + s.caller + "(): ";
  out += snippet_capped(s.snippet, 120);
  out += "\n";
}

// (name, count) pairs by count descending, then name ascending, written "name count".
std::string counts_text(const std::map<std::string, size_t>& counts) {
  // The map yields names in ascending order, and the stable sort by descending count keeps that
  // order among equal counts, giving e.g. "web 12, api 10".
  std::vector<std::pair<std::string, size_t>> v(counts.begin(), counts.end());
  std::stable_sort(v.begin(), v.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string out;
  for (const auto& [name, n] : v) {
    if (!out.empty()) out += ", ";
    out += name + " " + num(n);
  }
  return out;
}

// Number of distinct (repo, path) pairs among the sites, for the call-site count line.
size_t distinct_files(const std::vector<const query::ImpactSite*>& sites) {
  std::set<std::pair<std::string_view, std::string_view>> files;
  for (const auto* s : sites) files.emplace(s->repo, s->path);
  return files.size();
}

// Groups sites by the symbol they pass through, in first-seen order, then stable-sorts the symbols
// by site count descending. Symbols with several sites get one row naming up to four files.
// Symbols with a single site are gathered per file and listed last.
void per_symbol_summary(std::string& out, const std::vector<const query::ImpactSite*>& sites) {
  std::vector<std::string_view> order;
  std::map<std::string_view, std::vector<const query::ImpactSite*>> by_symbol;
  for (const auto* s : sites) {
    auto& v = by_symbol[s->symbol];
    if (v.empty()) order.push_back(s->symbol);
    v.push_back(s);
  }
  // operator[] here only reads entries filled by the loop above.
  std::stable_sort(order.begin(), order.end(), [&](std::string_view a, std::string_view b) {
    return by_symbol[a].size() > by_symbol[b].size();
  });
  using FileKey = std::pair<std::string_view, std::string_view>;
  std::map<FileKey, std::vector<std::string_view>> singles;
  size_t single_count = 0;
  for (std::string_view sym : order) {
    const auto& list = by_symbol[sym];
    if (list.size() == 1) {
      // Singles are keyed by file in a std::map, so their files print in (repo, path) order. Each
      // file's symbols keep the order of `order`.
      singles[{list[0]->repo, list[0]->path}].push_back(sym);
      ++single_count;
      continue;
    }
    struct Agg {
      FileKey file;
      size_t count = 0;
      uint32_t min_depth = UINT32_MAX;
    };
    std::map<FileKey, size_t> slot;
    std::vector<Agg> files;
    for (const auto* s : list) {
      auto [it, fresh] = slot.emplace(FileKey{s->repo, s->path}, files.size());
      if (fresh) files.push_back(Agg{it->first});
      Agg& a = files[it->second];
      ++a.count;
      a.min_depth = std::min(a.min_depth, s->depth);
    }
    // Files sort by smallest depth first, then by more sites (the counts swap sides in the tie),
    // then by file key. Seven depth-2 sites spread over v0..v4 as 2, 2, 1, 1, 1 print v0, v1, v2,
    // v3 and "+1 more".
    std::sort(files.begin(), files.end(), [](const Agg& a, const Agg& b) {
      return std::tie(a.min_depth, b.count, a.file) < std::tie(b.min_depth, a.count, b.file);
    });
    out += "  via " + std::string(sym) + "(): " + num(list.size()) + " site" + plural(list.size()) +
           " in " + num(files.size()) + " file" + plural(files.size()) + ": ";
    for (size_t k = 0; k < files.size() && k < 4; ++k) {
      if (k > 0) out += ", ";
      out += std::string(files[k].file.first) + ":" + std::string(files[k].file.second) + " (d" +
             num(files[k].min_depth) + ", " + num(files[k].count) + ")";
    }
    if (files.size() > 4) out += ", +" + num(files.size() - 4) + " more";
    out += "\n";
  }
  if (single_count > 0) {
    out += "  via one site each (" + num(single_count) + "):\n";
    for (const auto& [file, syms] : singles) {
      out += "    " + std::string(file.first) + ":" + std::string(file.second) + ": ";
      for (size_t k = 0; k < syms.size(); ++k) {
        if (k > 0) out += ", ";
        out += syms[k];
      }
      out += "\n";
    }
  }
}

}  // namespace

void sites_by_file_budget(std::string& out, const std::vector<const query::ImpactSite*>& sites,
                          std::optional<size_t> budget, const SiteRow& row) {
  // Groups sites by file in first-seen order, keeping pointers to the caller's sites.
  std::map<std::pair<std::string_view, std::string_view>, size_t> slot;
  std::vector<std::vector<const query::ImpactSite*>> files;
  for (const auto* s : sites) {
    auto [it, fresh] =
        slot.emplace(std::pair<std::string_view, std::string_view>{s->repo, s->path}, files.size());
    if (fresh) files.emplace_back();
    files[it->second].push_back(s);
  }
  size_t written = 0;
  std::vector<std::string> further;
  for (auto& file : files) {
    // The budget is checked before a file, so the file that crosses it is still written in full,
    // up to six rows. Later files are only named, with their site count when above one. Eleven
    // files of six sites under a budget of 60: ten files write 60 rows, and the eleventh is named
    // "r:f20.rs (6)".
    if (budget && written >= *budget) {
      std::string name = file_label(file[0]->repo, file[0]->path);
      if (file.size() > 1) name += " (" + num(file.size()) + ")";
      further.push_back(std::move(name));
      continue;
    }
    // Within a file, the nearest depth comes first, then by line. The sort is stable, so equal
    // keys keep input order.
    std::stable_sort(file.begin(), file.end(), [](const auto* a, const auto* b) {
      return std::tie(a->depth, a->line) < std::tie(b->depth, b->line);
    });
    out += file_label(file[0]->repo, file[0]->path) + "\n";
    for (size_t k = 0; k < file.size() && k < 6; ++k) row(out, *file[k]);
    if (file.size() > 6) {
      out += "  " + std::string(kEllipsis) + " +" + num(file.size() - 6) + " more in this file\n";
    }
    // Only rows actually written count toward the budget, not the folded ones.
    written += std::min<size_t>(file.size(), 6);
  }
  if (!further.empty()) {
    out += "  " + std::string(kEllipsis) + " " + num(further.size()) + " more file" +
           plural(further.size()) + ": ";
    for (size_t k = 0; k < further.size(); ++k) {
      if (k > 0) out += ", ";
      out += further[k];
    }
    out += "\n";
  }
}

void per_repo_summary(std::string& out, const std::vector<const query::ImpactSite*>& sites) {
  // The nested std::map orders repositories and paths by name, and that order breaks ties in the
  // stable sorts below.
  std::map<std::string, std::map<std::string, uint32_t>> per_repo;
  for (const auto* s : sites) ++per_repo[s->repo][s->path];
  struct Repo {
    // Views a key of per_repo, which lives until the function returns.
    std::string_view name;
    uint64_t total = 0;
    const std::map<std::string, uint32_t>* files = nullptr;
  };
  std::vector<Repo> repos;
  for (const auto& [name, files] : per_repo) {
    Repo r{name, 0, &files};
    for (const auto& [path, n] : files) r.total += n;
    repos.push_back(r);
  }
  std::stable_sort(repos.begin(), repos.end(),
                   [](const Repo& a, const Repo& b) { return a.total > b.total; });
  for (const Repo& r : repos) {
    std::vector<std::pair<std::string_view, uint32_t>> files(r.files->begin(), r.files->end());
    std::stable_sort(files.begin(), files.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    // Names are escaped with printable_name, and a file's count shows only when it is not one.
    // With 31 sites alternating between two repositories, the one holding the even indices totals
    // 16 and is listed first.
    out += "  " + app::printable_name(r.name) + ": " + num(r.total) + " site" + plural(r.total) +
           " in " + num(files.size()) + " file" + plural(files.size()) + ": ";
    for (size_t k = 0; k < files.size() && k < 4; ++k) {
      if (k > 0) out += ", ";
      out += app::printable_name(files[k].first);
      if (files[k].second != 1) out += " (" + num(files[k].second) + ")";
    }
    if (files.size() > 4) out += ", +" + num(files.size() - 4) + " more";
    out += "\n";
  }
}

// Sections come in a fixed order. Roots, the call-site counts and the final completeness line
// always appear. The changed-definitions heading appears whenever `changed` is non-null, even if
// the list is empty. The other sections appear only when their list has entries.
std::string impact(const std::vector<query::ChangedSymbol>* changed,
                   const query::ImpactReport& report, const std::optional<std::string>& focus) {
  std::string out;
  if (changed != nullptr) {
    out += "changed definitions (" + num(changed->size()) + "):\n";
    for (const query::ChangedSymbol& c : *changed) {
      out +=
          "  " + app::printable_name(c.path) + " " + std::string(kind_word(c.kind)) + " " + c.name;
      if (!c.scope.empty()) out += " [" + c.scope + "]";
      out += " lines ";
      for (size_t k = 0; k < c.lines.size(); ++k) {
        if (k > 0) out += ",";
        out += num(c.lines[k]);
      }
      out += "\n";
    }
  }
  out += "roots: ";
  for (size_t k = 0; k < report.roots.size(); ++k) {
    if (k > 0) out += ", ";
    out += report.roots[k];
  }
  out += "\n";

  const auto& defs = report.definitions;
  if (!defs.empty()) {
    out += "definitions (" + num(defs.size()) + "):\n";
    if (defs.size() <= 12) {
      for (const SearchHit& h : defs) hit_line(out, h);
    } else {
      // Above twelve definitions: if the focus repository has any, up to 20 of them are shown, and
      // the rest join every other repository's definitions in the collapsed count. Otherwise the
      // first 20 in input order are shown. Example: 25 definitions with 3 in the focus show those
      // 3 and collapse 22, counted as "web 12, api 10".
      std::vector<const SearchHit*> mine, others;
      for (const SearchHit& h : defs) (focus && h.repo == *focus ? mine : others).push_back(&h);
      std::vector<const SearchHit*> shown, collapsed;
      if (mine.empty()) {
        for (size_t k = 0; k < defs.size(); ++k) (k < 20 ? shown : collapsed).push_back(&defs[k]);
      } else {
        for (size_t k = 0; k < mine.size(); ++k) (k < 20 ? shown : collapsed).push_back(mine[k]);
        collapsed.insert(collapsed.end(), others.begin(), others.end());
      }
      for (const SearchHit* h : shown) hit_line(out, *h);
      if (!collapsed.empty()) {
        std::map<std::string, size_t> counts;
        for (const SearchHit* h : collapsed) ++counts[h->repo];
        out += "  " + std::string(kEllipsis) + " " + num(collapsed.size()) +
               " more (pass repo: to list them): " + counts_text(counts) + "\n";
      }
    }
  }

  std::vector<const query::ImpactSite*> direct, transitive;
  // Depth below 2 counts as direct; anything deeper is transitive.
  for (const query::ImpactSite& s : report.sites) (s.depth < 2 ? direct : transitive).push_back(&s);
  const size_t direct_files = distinct_files(direct), transitive_files = distinct_files(transitive);
  out += "call sites: " + num(direct.size()) + " direct in " + num(direct_files) + " file" +
         plural(direct_files) + ", " + num(transitive.size()) + " transitive in " +
         num(transitive_files) + " file" + plural(transitive_files) + "\n";

  const bool one_root = report.roots.size() == 1;
  // With a single root, the symbol is dropped from a direct row when it names that root. With
  // several roots it is always shown.
  const SiteRow direct_row = [&](std::string& o, const query::ImpactSite& s) {
    site_row(o, s, !(one_root && s.symbol == report.roots[0]));
  };
  if (!direct.empty()) {
    // Without a focus, or with at most 30 direct sites, all of them are listed under a 60-row
    // budget. Otherwise the focus repository's sites are listed and the rest are folded into
    // per-repository counts.
    if (!focus || direct.size() <= 30) {
      out += "direct callers:\n";
      sites_by_file_budget(out, direct, 60, direct_row);
    } else {
      std::vector<const query::ImpactSite*> mine, others;
      for (const auto* s : direct) (s->repo == *focus ? mine : others).push_back(s);
      if (mine.empty()) {
        out += "direct callers: none in " + *focus + "\n";
      } else {
        out += "direct callers in " + *focus + ":\n";
        sites_by_file_budget(out, mine, 60, direct_row);
      }
      if (!others.empty()) {
        out += "direct callers elsewhere (collapsed; pass repo: to expand):\n";
        per_repo_summary(out, others);
      }
    }
  }
  if (!transitive.empty()) {
    // Up to 40 transitive sites are listed with no budget and always show their symbol. More than
    // that are folded by symbol.
    if (transitive.size() <= 40) {
      out += "transitive callers (dN = hops from a root):\n";
      sites_by_file_budget(
          out, transitive, std::nullopt,
          [](std::string& o, const query::ImpactSite& s) { site_row(o, s, true); });
    } else {
      out +=
          "transitive callers, collapsed by the symbol they reach a root through (run "
          "impact_of_symbol on one to expand it):\n";
      per_symbol_summary(out, transitive);
    }
  }
  if (!report.importers.empty()) {
    out += "importers (" + num(report.importers.size()) + "):\n";
    for (const SearchHit& h : report.importers) hit_line(out, h);
  }
  out += report.truncated
             ? "-- truncated: a fan-out cap was hit (raise max_sites, lower depth, or pick a less "
               "common name)"
             : "-- complete";
  return out;
}

}  // namespace korvane::mcp_text
