/*
 * Renders an impact report as plain text or as a JSON object, adding the changed definitions of a
 * diff when a pointer to them is given. format_impact builds the text section by section into one
 * string, and print_impact only hands that string to print_out. impact_to_json builds the same
 * content as nested objects and reuses hits_to_json for the two hit lists. Repo and path fields
 * pass through printable_name in the text form but go into the JSON as they are.
 */
#include "app/impact_render.h"

#include "app/hit_json.h"
#include "app/outline_render.h"
#include "app/printers.h"

namespace korvane::app {
namespace {

// Writes one indented line per hit, as repo:path:line and then the snippet. An empty list adds
// nothing, so each caller writes its own header and count first.
void append_hits(std::string& out, const std::vector<SearchHit>& hits) {
  for (const SearchHit& h : hits) {
    out += "  " + printable_name(h.repo) + ":" + printable_name(h.path) + ":" +
           std::to_string(h.line) + "  " + h.snippet + "\n";
  }
}

// Joins line numbers with commas and no spaces: {3, 9, 12} gives "3,9,12", and an empty list gives
// "". A comma goes before every number except the first, which is found by checking whether s is
// still empty.
std::string join_lines(const std::vector<uint32_t>& lines) {
  std::string s;
  for (uint32_t l : lines) {
    if (!s.empty()) s += ',';
    s += std::to_string(l);
  }
  return s;
}

}  // namespace

std::string format_impact(const std::vector<query::ChangedSymbol>* changed,
                          const query::ImpactReport& report) {
  std::string out;
  // A null pointer marks a symbol or file report, so the whole section, header included, is left
  // out. A non-null empty vector still writes "changed definitions (0):".
  if (changed != nullptr) {
    out += "changed definitions (" + std::to_string(changed->size()) + "):\n";
    for (const query::ChangedSymbol& c : *changed) {
      out += "  " + printable_name(c.path) + "  " + std::string(symbol_kind_text(c.kind)) + " " +
             c.name + (c.scope.empty() ? "" : "  [" + c.scope + "]") + "  lines " +
             join_lines(c.lines) + "\n";
    }
  }
  // The roots line is always written; with no roots it reads "roots: " with its trailing space.
  out += "roots: ";
  for (size_t i = 0; i < report.roots.size(); ++i) {
    if (i != 0) out += ", ";
    out += report.roots[i];
  }
  out += "\n";
  // Definitions and importers appear only when there are some. The call-site and file headers are
  // written even with a count of 0.
  if (!report.definitions.empty()) {
    out += "definitions (" + std::to_string(report.definitions.size()) + "):\n";
    append_hits(out, report.definitions);
  }
  out += "call sites (" + std::to_string(report.sites.size()) + "):\n";
  for (const query::ImpactSite& s : report.sites) {
    // Each site starts with its depth as dN. An empty caller prints as <top-level>; any other
    // caller gets "()" appended.
    out += "  d" + std::to_string(s.depth) + "  " + printable_name(s.repo) + ":" +
           printable_name(s.path) + ":" + std::to_string(s.line) + "  " + s.symbol + "  in " +
           (s.caller.empty() ? std::string("<top-level>") : s.caller + "()") + "  | " + s.snippet +
           "\n";
  }
  out += "files (" + std::to_string(report.files.size()) + "):\n";
  for (const query::FileImpact& f : report.files) {
    out += "  " + printable_name(f.repo) + ":" + printable_name(f.path) +
           "  sites=" + std::to_string(f.sites) + " min_depth=" + std::to_string(f.min_depth) +
           "\n";
  }
  if (!report.importers.empty()) {
    out += "importers (" + std::to_string(report.importers.size()) + "):\n";
    append_hits(out, report.importers);
  }
  if (report.truncated) {
    out += "(truncated: a fan-out cap was hit; raise --max-sites/--max-fanout or lower --depth)\n";
  }
  out += "took " + std::to_string(report.took_ms) + " ms\n";
  return out;
}

void print_impact(const std::vector<query::ChangedSymbol>* changed,
                  const query::ImpactReport& report) {
  print_out(format_impact(changed, report));
}

Json impact_to_json(const std::vector<query::ChangedSymbol>* changed,
                    const query::ImpactReport& report) {
  // Keys are set in alphabetical order within each object. With a null changed pointer the
  // "changed" key is absent rather than an empty array.
  Json out = Json::object();
  if (changed != nullptr) {
    Json arr = Json::array();
    for (const query::ChangedSymbol& c : *changed) {
      arr.push_back(Json{{"kind", to_json(c.kind)},
                         {"lines", c.lines},
                         {"name", c.name},
                         {"path", c.path},
                         {"scope", c.scope},
                         {"signature", c.signature}});
    }
    out["changed"] = std::move(arr);
  }
  out["definitions"] = hits_to_json(report.definitions);
  Json files = Json::array();
  for (const query::FileImpact& f : report.files) {
    files.push_back(
        Json{{"min_depth", f.min_depth}, {"path", f.path}, {"repo", f.repo}, {"sites", f.sites}});
  }
  out["files"] = std::move(files);
  out["importers"] = hits_to_json(report.importers);
  out["roots"] = report.roots;
  Json sites = Json::array();
  for (const query::ImpactSite& s : report.sites) {
    // lang is written for each site in the JSON but not in its text line.
    sites.push_back(Json{{"caller", s.caller},
                         {"depth", s.depth},
                         {"lang", to_json(s.lang)},
                         {"line", s.line},
                         {"path", s.path},
                         {"repo", s.repo},
                         {"snippet", s.snippet},
                         {"symbol", s.symbol}});
  }
  out["sites"] = std::move(sites);
  out["took_ms"] = report.took_ms;
  out["truncated"] = report.truncated;
  return out;
}

}  // namespace korvane::app
