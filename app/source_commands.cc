/*
 * Implements the source commands on top of the ingest layer. Each command parses or loads source
 * definitions, runs its syncs through a content store opened at <data>/cas, and prints each report
 * as it arrives. Failed repositories become an error only at the very end. Tally sums attempted
 * and failed repositories across reports, so a partial failure still lets printing, embedding and
 * hints finish first. add stores the source, reloads the stored form and syncs that; sync runs
 * every stored source and hands all index reports to one embed step; sources and remove only touch
 * the stored lists.
 */
#include "app/source_commands.h"

#include <stdlib.h>

#include "app/embed_after_sync.h"
#include "app/printers.h"
#include "core/utf8.h"
#include "ingest/cas.h"
#include "ingest/org_sync.h"
#include "ingest/remote_listing.h"
#include "ingest/repo_state.h"
#include "ingest/source_spec.h"
#include "ingest/source_sync.h"
#include "ingest/sources.h"
#include "ingest/sync_all.h"
#include "ingest/sync_git.h"

namespace korvane::app {
namespace {

// Copies name/message pairs into the Failure form that the printers take.
std::vector<Failure> failures_of(const std::vector<std::pair<std::string, std::string>>& in) {
  std::vector<Failure> out;
  for (const auto& [name, message] : in) out.push_back({name, message});
  return out;
}

SyncReportView view_of(const ingest::SyncReport& r) {
  return {r.label, r.reports, failures_of(r.failures), r.skipped};
}

// Counts of repositories attempted and failed over a run's reports.
struct Tally {
  size_t attempted = 0;
  size_t failed = 0;
  // Every repository ends up either in reports or in failures, so the two sizes add up to the
  // attempted count.
  void add(const ingest::SyncReport& r) {
    attempted += r.reports.size() + r.failures.size();
    failed += r.failures.size();
  }
  // Succeeds when nothing failed. Otherwise, for example, 2 failures out of 2 give "2 of 2
  // repositories failed (see FAILED lines above)".
  Status status() const {
    if (failed == 0) return ok_status();
    return Error(std::to_string(failed) + " of " + std::to_string(attempted) +
                 " repositories failed (see FAILED lines above)");
  }
};

// Starts from the environment's settings and overrides only the limit. The command's limit,
// including having none, replaces any limit from the environment.
ingest::SyncOptions sync_options(std::optional<uint64_t> limit) {
  ingest::SyncOptions options = ingest::SyncOptions::from_env();
  options.limit = limit;
  return options;
}

// Lowers ASCII letters only; every other byte, including UTF-8 sequences, passes through
// unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

}  // namespace

Status run_add(const AddCmd& cmd, const std::string& data_dir) {
  // A spec that cannot be parsed returns its error before anything is stored.
  KORVANE_ASSIGN_OR_RETURN(ingest::Source source, ingest::parse_source(cmd.source));
  source.dest = cmd.dest;
  source.include_forks = cmd.include_forks;
  source.include_archived = cmd.include_archived;
  source.shallow = !cmd.full_clone;
  source.exclude = cmd.exclude;
  source.pdf_text = cmd.pdf_text;
  // added is true for a new source and false when an equal source was updated; it picks the verb
  // printed below.
  KORVANE_ASSIGN_OR_RETURN(bool added, ingest::add_source(data_dir, source));
  // The stored form (with the merged excludes and PDF flag) is the one synced.
  KORVANE_ASSIGN_OR_RETURN(std::vector<ingest::Source> stored, ingest::load_sources(data_dir));
  // If no stored entry matches, the source as built from the command is the one synced.
  for (const ingest::Source& s : stored)
    if (s.same_source(source)) {
      source = s;
      break;
    }
  print_out(std::string(added ? "added" : "updated") + " source " + source.label() + "\n");
  // With no_sync the command stops after storing; nothing further is opened or printed.
  if (cmd.no_sync) return ok_status();
  KORVANE_ASSIGN_OR_RETURN(ingest::cas::Cas cas, ingest::cas::Cas::open(data_dir + "/cas"));
  KORVANE_ASSIGN_OR_RETURN(ingest::SyncReport report,
                           ingest::sync_source_with(source, data_dir, cas, sync_options(cmd.limit),
                                                    ingest::clone_or_pull_auth));
  print_out(format_sync_report(view_of(report)));
  // The embed step runs even when some repositories failed. An embed error returns at once, ahead
  // of the tally's error.
  if (!cmd.no_embed) KORVANE_TRY_STATUS(embed_after_sync(data_dir, report.reports));
  // The next-step hints are printed after failures too; run_sync prints none.
  print_next_steps(data_dir);
  Tally tally;
  tally.add(report);
  return tally.status();
}

Status run_sync(const SyncCmd& cmd, const std::string& data_dir) {
  KORVANE_ASSIGN_OR_RETURN(ingest::cas::Cas cas, ingest::cas::Cas::open(data_dir + "/cas"));
  KORVANE_ASSIGN_OR_RETURN(std::vector<ingest::SyncReport> reports,
                           ingest::sync_all(data_dir, cas, sync_options(cmd.limit)));
  // An empty result means there are no stored sources, which is not an error.
  if (reports.empty()) {
    print_out(
        "nothing to sync: add a source first, e.g. `korvane add ~/code` or `korvane add "
        "github:my-org`\n");
    return ok_status();
  }
  Tally tally;
  std::vector<ingest::IndexReport> all;
  for (const ingest::SyncReport& r : reports) {
    print_out(format_sync_report(view_of(r)));
    tally.add(r);
    // Index reports from all sources are gathered, so the embed step runs once, after every report
    // is printed.
    all.insert(all.end(), r.reports.begin(), r.reports.end());
  }
  if (!cmd.no_embed) KORVANE_TRY_STATUS(embed_after_sync(data_dir, all));
  return tally.status();
}

Status run_sources(const std::string& data_dir) {
  KORVANE_ASSIGN_OR_RETURN(std::vector<ingest::Source> sources, ingest::load_sources(data_dir));
  std::string out = "sources (" + std::to_string(sources.size()) + "):\n";
  for (const ingest::Source& s : sources) {
    std::vector<std::string> flags;
    if (s.include_forks) flags.push_back("forks");
    if (s.include_archived) flags.push_back("archived");
    // Flags appear in a fixed order; full-clone shows only for sources that are not shallow.
    if (!s.shallow) flags.push_back("full-clone");
    if (s.dest) flags.push_back("dest=" + utf8::lossy(*s.dest));
    if (s.pdf_text) flags.push_back("pdf-text");
    if (!s.exclude.empty()) {
      std::string joined;
      // Excludes are joined with commas and no spaces, inside the comma-and-space list of flags.
      for (const std::string& e : s.exclude) joined += (joined.empty() ? "" : ",") + e;
      flags.push_back("exclude=" + joined);
    }
    std::string suffix;
    if (!flags.empty()) {
      suffix = "  [";
      for (size_t i = 0; i < flags.size(); ++i) suffix += (i ? ", " : "") + flags[i];
      suffix += "]";
    }
    // The kind column is the lowercased display name padded to 12, followed by the label and any
    // bracketed flags.
    out += "  " + pad_right(lower(ingest::source_kind_display_name(s.kind)), 12) + " " + s.label() +
           suffix + "\n";
  }
  print_out(out);
  KORVANE_ASSIGN_OR_RETURN(std::vector<std::string> names, ingest::registered_repo_names(data_dir));
  out = "registered repos (" + std::to_string(names.size()) + "):\n";
  for (const std::string& name : names) {
    // A repository whose state cannot be loaded is still listed, by name only, and the command
    // does not fail.
    Result<ingest::RepoState> state = ingest::load_state(data_dir, name);
    if (!state.ok()) {
      out += "  " + name + "\n";
      continue;
    }
    out += "  " + pad_right(name, 28) + " " + utf8::lossy(state->path) +
           (state->plain ? "  [plain folder]" : "") + "  (indexed " + state->indexed_at + ")\n";
  }
  print_out(out);
  return ok_status();
}

Status run_remove(const RemoveCmd& cmd, const std::string& data_dir) {
  // removed is false when nothing matched. That becomes an invalid-input error naming the spec
  // after redact_url.
  KORVANE_ASSIGN_OR_RETURN(bool removed, ingest::remove_source(data_dir, cmd.source));
  if (!removed)
    return Error::invalid_input("no such source: " + ingest::redact_url(cmd.source) +
                                " (see `korvane sources`)");
  print_out("removed source " + ingest::redact_url(cmd.source) + "\n");
  return ok_status();
}

Status run_org_sync(const OrgSyncCmd& cmd, const std::string& data_dir) {
  ingest::OrgSyncOptions options;
  options.org = cmd.org;
  // The organisation becomes a folder name under org-repos/: refuse "..", "a/b" and the like
  // before anything is created.
  KORVANE_TRY_STATUS(ingest::check_folder_name(cmd.org, "organisation"));
  // The token comes from the variable named by the command. An unset, empty or non-UTF-8 value
  // leaves options.token unset.
  const char* token = ::getenv(cmd.token_env.c_str());
  if (token != nullptr && *token != '\0' && utf8::is_valid(token)) options.token = token;
  // Without a dest, the mirror goes under <data>/org-repos/<org>. The folder-name check above has
  // already refused an org that is not a plain folder name.
  options.dest = cmd.dest ? *cmd.dest : data_dir + "/org-repos/" + cmd.org;
  options.limit = cmd.limit;
  options.include_forks = cmd.include_forks;
  options.include_archived = cmd.include_archived;
  options.shallow = !cmd.full_clone;
  KORVANE_ASSIGN_OR_RETURN(ingest::cas::Cas cas, ingest::cas::Cas::open(data_dir + "/cas"));
  KORVANE_ASSIGN_OR_RETURN(ingest::OrgSyncReport report, ingest::sync_org(options, data_dir, cas));
  OrgSyncReportView view{report.listed, report.cloned, report.skipped, failures_of(report.failures),
                         report.reports};
  print_out(format_org_sync_report(view));
  // The denominator counts listed repositories minus skipped ones.
  if (report.failures.empty()) return ok_status();
  return Error(std::to_string(report.failures.size()) + " of " +
               std::to_string(report.listed - report.skipped) +
               " repositories failed (see FAILED lines above)");
}

}  // namespace korvane::app
