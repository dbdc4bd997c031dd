#include "app/index_commands.h"

#include <utility>
#include <vector>

#include "app/compact_vectors.h"
#include "app/index_stats.h"
#include "app/printers.h"
#include "core/log.h"
#include "core/path_components.h"
#include "core/utf8.h"
#include "index/merge_lock.h"
#include "index/shard_set.h"
#include "ingest/cas.h"
#include "ingest/content_delta.h"
#include "ingest/first_index.h"
#include "ingest/index_repo.h"
#include "ingest/leftovers.h"
#include "ingest/reindex.h"
#include "ingest/repo_state.h"
#include "ingest/source_spec.h"
#include "ingest/source_sync.h"
#include "ingest/worktree.h"

namespace korvane::app {

std::optional<std::string> repo_name_from_path(std::string_view path) {
  std::vector<std::string_view> parts = path_components(path);
  if (parts.empty()) return std::nullopt;
  std::string_view last = parts.back();
  if (last == "." || last == ".." || !utf8::is_valid(last)) return std::nullopt;
  return std::string(last);
}

Status run_index(const IndexCmd& cmd, const std::string& data_dir) {
  std::string name;
  if (cmd.name) {
    name = *cmd.name;
  } else if (auto derived = repo_name_from_path(cmd.repo_path)) {
    name = *derived;
  } else {
    return Error::invalid_input("cannot derive repo name from path; pass --name");
  }
  // Session import and run capture re-index these names from the data directory's own folders:
  // a repository registered under one of them would be overwritten by the next import. Those
  // folders themselves keep their names.
  if (ingest::is_reserved_repo_name(name) &&
      !ingest::paths_equal(cmd.repo_path, data_dir + "/" + name)) {
    return Error::invalid_input("the repo name '" + name + "' is kept for korvane's own " +
                                (name == "sessions" ? "session transcripts" : "command output") +
                                "; pass another --name");
  }
  KORVANE_ASSIGN_OR_RETURN(ingest::cas::Cas cache, ingest::cas::Cas::open(data_dir + "/cas"));
  KORVANE_ASSIGN_OR_RETURN(ingest::IndexReport report,
                           ingest::index_repo_or_folder(cmd.repo_path, name, data_dir, cache,
                                                        ingest::DamagedState::kReplace));
  print_report(report);
  return ok_status();
}

namespace {

// The error of a `reindex --all` in which some repositories failed: each named with its error,
// and the repositories skipped as busy counted after them.
Error reindex_failures(const std::vector<std::pair<std::string, Error>>& failed,
                       const std::vector<std::string>& skipped) {
  std::string text;
  if (failed.size() == 1) {
    text = "repo '" + failed.front().first +
           "' was not re-indexed: " + failed.front().second.to_string();
  } else {
    text = std::to_string(failed.size()) + " repos were not re-indexed: ";
    for (size_t i = 0; i < failed.size(); ++i)
      text += (i ? "; repo '" : "repo '") + failed[i].first + "': " + failed[i].second.to_string();
  }
  if (!skipped.empty())
    text += "; " + std::to_string(skipped.size()) +
            (skipped.size() == 1 ? " repo was" : " repos were") +
            " skipped: another process is re-indexing " + (skipped.size() == 1 ? "it" : "them");
  return Error(std::move(text));
}

}  // namespace

Status run_reindex(const ReindexCmd& cmd, const std::string& data_dir) {
  KORVANE_ASSIGN_OR_RETURN(ingest::cas::Cas cache, ingest::cas::Cas::open(data_dir + "/cas"));
  std::vector<std::string> names;
  // Damaged records of pending deletions that name no registered repository: once every
  // repository is re-indexed, nothing they may hide is left.
  std::vector<std::string> unclaimed;
  if (cmd.all) {
    KORVANE_ASSIGN_OR_RETURN(names, registered_repos(data_dir));
    if (names.empty()) {
      print_out("no registered repos\n");
      return ok_status();
    }
    unclaimed = ingest::unclaimed_damaged_records(data_dir + "/shards", names);
  } else {
    names.push_back(cmd.repo.value_or(""));
  }
  std::vector<std::string> skipped;
  std::vector<std::pair<std::string, Error>> failed;
  for (const std::string& name : names) {
    Result<ingest::IndexReport> report =
        cmd.worktree ? ingest::reindex_worktree_cached(name, data_dir, cache, nullptr)
                     : ingest::reindex_repo(name, data_dir, cache);
    if (!report.ok() && ingest::is_repo_busy(report.error())) {
      // Another process is writing this repository's documents. Say so rather than report "no
      // change", and go on with the other repositories.
      log::warn("korvane", "repository is being re-indexed by another process; skipped",
                {{"repo", name}});
      print_out("repo '" + name + "' skipped: another process is re-indexing it\n");
      skipped.push_back(name);
      continue;
    }
    if (!report.ok()) {
      // One repository that cannot be re-indexed (a damaged state file, a folder gone) must not
      // keep the others from being brought up to date: the failures are told at the end.
      if (!cmd.all) return std::move(report).error();
      failed.emplace_back(name, std::move(report).error());
      continue;
    }
    print_report(*report);
  }
  if (!failed.empty()) return reindex_failures(failed, skipped);
  if (skipped.empty()) KORVANE_TRY_STATUS(ingest::remove_unclaimed_damaged_records(unclaimed));
  // A skipped repository was not brought up to date: a script must not take the run for done.
  if (skipped.size() == 1) return ingest::repo_busy_error(skipped.front());
  if (!skipped.empty())
    return Error(
        std::to_string(skipped.size()) + " repos were skipped: another process is re-indexing them",
        ErrorKind::kBusy);
  return ok_status();
}

Status run_compact(const CompactCmd& cmd, const std::string& data_dir) {
  std::string dir = data_dir + "/shards";
  ingest::sweep_shard_leftovers(dir);  // a merge killed earlier leaves its output's temporary
  KORVANE_ASSIGN_OR_RETURN(index::ShardSet set, index::ShardSet::open_dir(dir));
  size_t before = set.size();
  // A count beyond the address space keeps every shard, as any count above the set's size does.
  size_t keep = cmd.max_shards > SIZE_MAX ? SIZE_MAX : size_t(cmd.max_shards);
  // The merge reads its inputs whole; the shards it keeps as they are (all of them when nothing
  // is merged, a single shard among them) are read whole here, so that compact checks the index.
  {
    const bool merges = keep > 0 && keep < before;
    KORVANE_TRY_STATUS(check_shards_whole(set, merges ? keep - 1 : before, data_dir));
  }
  // An MCP server may compact the folder at the same moment: a vanished input is listed again, and
  // a merge at work leaves the folder to it.
  if (Status merged = set.merge_relisting(dir, keep); !merged.ok()) {
    if (!index::merging_elsewhere(merged.error())) return merged;
    print_out("shards: another process is merging them; skipped\n");
    return compact_vector_step(data_dir, cmd.vectors);
  }
  size_t after = set.size();
  if (after < before) {
    print_out("compacted: " + std::to_string(before) + " -> " + std::to_string(after) +
              " shards\n");
  } else {
    print_out("nothing to compact (" + std::to_string(before) + " shards, max " +
              std::to_string(cmd.max_shards) + ")\n");
  }
  return compact_vector_step(data_dir, cmd.vectors);
}

Status run_cas_stats(const std::string& data_dir) {
  CasCounts c = cas_stats(data_dir);
  print_out(format_cas_stats(c.entries, c.bytes));
  return ok_status();
}

}  // namespace korvane::app
