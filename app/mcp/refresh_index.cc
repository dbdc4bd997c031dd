// The refresh_index tool: an immediate re-index of one or every registered repository (working
// tree or HEAD), one embedding run over what changed, a fresh engine and a compaction check.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "app/mcp/compactor.h"
#include "app/mcp/refresh_summary.h"
#include "app/mcp/semantic_ops.h"
#include "app/mcp/server.h"
#include "app/mcp/tool_args.h"
#include "ingest/cas.h"
#include "ingest/reindex.h"
#include "ingest/repo_state.h"
#include "ingest/sync_all.h"
#include "ingest/worktree.h"

namespace korvane::mcp {
namespace {

// A boolean argument: absent or null gives `fallback`.
ToolResult<bool> opt_bool(const Json& args, std::string_view key, bool fallback) {
  const Json& v = arg(args, key);
  if (v.is_null()) return fallback;
  if (!v.is_boolean()) return invalid("'" + std::string(key) + "' must be a boolean");
  return v.get<bool>();
}

}  // namespace

ToolResult<Json> McpServer::refresh_index(const Json& arguments, OutputFormat format) {
  const std::string data = data_dir();
  if (data.empty()) return internal_error("engine has no data dir");
  std::optional<std::string> repo;
  if (const Json& r = arg(arguments, "repo"); !r.is_null()) {
    if (!r.is_string() || r.get_ref<const std::string&>().empty()) {
      return invalid("'repo' must be a string");
    }
    // The name becomes a file name under repos/: one that could never be registered is refused
    // before any file is looked at.
    if (!ingest::validate_repo_name(r.get_ref<const std::string&>()).ok()) {
      return invalid("'repo' must be a repository name");
    }
    repo = r.get<std::string>();
  }
  MCP_ASSIGN_OR_RETURN(bool embed, opt_bool(arguments, "embed", true));
  MCP_ASSIGN_OR_RETURN(bool worktree, opt_bool(arguments, "worktree", true));

  std::vector<std::string> names;
  if (repo) {
    // A name that is not registered is a call the tool cannot use, not a refresh that failed.
    Result<std::vector<std::string>> listed = ingest::registered_repo_names(data);
    if (listed.ok() && std::find(listed->begin(), listed->end(), *repo) == listed->end()) {
      return invalid("repo '" + *repo + "' is not registered");
    }
    names.push_back(*repo);
  } else {
    Result<std::vector<std::string>> listed = ingest::registered_repo_names(data);
    if (!listed.ok()) return internal_error(listed.error().to_string());
    names = std::move(*listed);
  }
  Result<ingest::cas::Cas> cas = ingest::cas::Cas::open(data + "/cas");
  if (!cas.ok()) return internal_error(cas.error().message());

  RefreshSummary summary;
  const std::optional<std::string> cur = current();
  for (const std::string& name : names) {
    Result<ingest::IndexReport> report = [&]() -> Result<ingest::IndexReport> {
      if (!worktree) return ingest::reindex_repo(name, data, *cas);
      if (cur && name == *cur) {
        {
          std::lock_guard<std::mutex> lock(watch_mu_);
          if (watch_) watch_->take_dirty();
        }
        std::lock_guard<std::mutex> lock(worktree_mu_);
        return ingest::reindex_worktree_cached(name, data, *cas, &worktree_cache_);
      }
      return ingest::reindex_worktree_cached(name, data, *cas, nullptr);
    }();
    if (!report.ok()) {
      summary.failed.push_back({name, report.error().to_string()});
      continue;
    }
    summary.repos.push_back(
        {name, report->added, report->deleted, report->unchanged, report->took_ms});
    if (report->added != 0 || report->deleted != 0) summary.changed.push_back(name);
  }

  // Every document of the refreshed repositories whose rows lag its indexed content is embedded:
  // what this call re-indexed, and what another writer re-indexed without embedding (the Bash
  // hook, a command-line re-index, another server), which this call's re-index finds unchanged.
  std::vector<std::string> refreshed;
  for (const RefreshSummary::Repo& r : summary.repos) refreshed.push_back(r.name);
  if (embed && !refreshed.empty() && embedder_) {
    Result<index::ShardSet> set = index::ShardSet::open_dir(data + "/shards");
    if (!set.ok()) return internal_error(set.error().message());
    semantic::OpenPlanes planes;
    {
      std::shared_lock<std::shared_mutex> lock(engine_mu_);
      planes = semantic::open_planes(*engine_, embedder_->model_id());
    }
    Result<semantic::EmbedCounts> r = [&] {
      std::lock_guard<std::mutex> lock(jobs_->embed_lock);
      return semantic::embed_stale(*set, data, refreshed, embedder_, planes);
    }();
    if (!r.ok()) return internal_error("embed failed: " + r.error().to_string());
    summary.embedded_chunks = r->embedded;
  }
  if (Status s = swap_engine(data); !s.ok()) {
    return internal_error("reopen failed: " + s.error().message());
  }
  maybe_compact();
  summary.compacting = jobs_->compactor_running.load();
  // A repository that could not be re-indexed (a full disk, a damaged shard, another process
  // holding its lock) was not brought up to date: the call fails, saying what did succeed.
  if (!summary.failed.empty()) return internal_error(refresh_failure_text(summary));
  if (format == OutputFormat::kJson) return text_result(refresh_json(summary));
  return plain_result(refresh_text(summary));
}

}  // namespace korvane::mcp
