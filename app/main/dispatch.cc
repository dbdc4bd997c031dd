/*
 * Sends a parsed command to the handler for its type and returns that handler's status unchanged.
 * run resolves the data directory and makes it absolute before run_command receives it, so every
 * handler sees the same absolute path whatever form it was given in. The dispatch tests the type
 * of the alternative the Commands variant holds, one branch per handler. Each handler takes its
 * command and the directory, except the ones for cas-stats and sources, which take only the
 * directory. Any alternative without a branch gets an error that names the command, instead of
 * stopping the build.
 */
#include "app/main/dispatch.h"

#include <type_traits>

#include "app/data_dir.h"
#include "app/embcas_stats.h"
#include "app/embed_command.h"
#include "app/hooks/commands.h"
#include "app/hooks/setup.h"
#include "app/impact_cli.h"
#include "app/index_commands.h"
#include "app/lookup_commands.h"
#include "app/mcp/mcp_command.h"
#include "app/search_commands.h"
#include "app/serve/serve_command.h"
#include "app/sessions/commands.h"
#include "app/source_commands.h"

namespace korvane::app {
namespace {

// The message names the command as typed, using command_name, for example "`korvane <name>` is not
// available yet in this build".
Error not_available(const Commands& command) {
  return Error("`korvane " + std::string(command_name(command)) +
               "` is not available yet in this build");
}

}  // namespace

// A new command needs a branch here, or it compiles but fails at run time with the not_available
// error.
Status run_command(const Commands& command, const std::string& data_dir) {
  // The lambda is generic, so each `if constexpr` branch is compiled only for its own alternative:
  // a handler call only has to fit the one type it is written for.
  return std::visit(
      [&](const auto& cmd) -> Status {
        using T = std::decay_t<decltype(cmd)>;
        // std::decay_t removes the const reference from `cmd`, so each is_same test compares the
        // bare command type.
        if constexpr (std::is_same_v<T, IndexCmd>) {
          return run_index(cmd, data_dir);
        } else if constexpr (std::is_same_v<T, ReindexCmd>) {
          return run_reindex(cmd, data_dir);
        } else if constexpr (std::is_same_v<T, EmbedCmd>) {
          return run_embed(cmd, data_dir);
        } else if constexpr (std::is_same_v<T, CompactCmd>) {
          return run_compact(cmd, data_dir);
        } else if constexpr (std::is_same_v<T, SearchCmd>) {
          return run_search(cmd, data_dir);
        } else if constexpr (std::is_same_v<T, StatsCmd>) {
          return run_stats(cmd, data_dir);
        } else if constexpr (std::is_same_v<T, CasStatsCmd>) {
          return run_cas_stats(data_dir);
        } else if constexpr (std::is_same_v<T, EmbcasStatsCmd>) {
          return run_embcas_stats(cmd, data_dir);
        } else if constexpr (std::is_same_v<T, SymbolCmd>) {
          return run_symbol(cmd, data_dir);
        } else if constexpr (std::is_same_v<T, CallsCmd>) {
          return run_calls(cmd, data_dir);
        } else if constexpr (std::is_same_v<T, OutlineCmd>) {
          return run_outline(cmd, data_dir);
        } else if constexpr (std::is_same_v<T, SpanCmd>) {
          return run_span(cmd, data_dir);
        } else if constexpr (std::is_same_v<T, ImpactCmd>) {
          return run_impact(cmd, data_dir);
        } else if constexpr (std::is_same_v<T, AddCmd>) {
          return run_add(cmd, data_dir);
        } else if constexpr (std::is_same_v<T, SyncCmd>) {
          return run_sync(cmd, data_dir);
        } else if constexpr (std::is_same_v<T, SourcesCmd>) {
          return run_sources(data_dir);
        } else if constexpr (std::is_same_v<T, RemoveCmd>) {
          return run_remove(cmd, data_dir);
        } else if constexpr (std::is_same_v<T, OrgSyncCmd>) {
          return run_org_sync(cmd, data_dir);
        } else if constexpr (std::is_same_v<T, RunCmd>) {
          return sessions::run_run(cmd, data_dir);
        } else if constexpr (std::is_same_v<T, UsageCmd>) {
          return sessions::run_usage(cmd, data_dir);
        } else if constexpr (std::is_same_v<T, SessionsCmd>) {
          return sessions::run_sessions(cmd, data_dir);
        } else if constexpr (std::is_same_v<T, McpCmd>) {
          return mcp::run_mcp(cmd, data_dir);
        } else if constexpr (std::is_same_v<T, HookCmd>) {
          return hooks::run_hook(cmd, data_dir);
        } else if constexpr (std::is_same_v<T, SetupCmd>) {
          return hooks::run_setup(cmd, data_dir);
        } else if constexpr (std::is_same_v<T, ServeCmd>) {
          return serve::run_serve(cmd, data_dir);
        } else {
          return not_available(command);
        }
      },
      command);
}

Status run(Cli cli) {
  // The tests show the effect: a relative --data-dir is taken from the working directory, a "~/"
  // in KORVANE_DATA_DIR expands to HOME, and with neither set the directory is HOME's .korvane.
  std::string data_dir = absolute_path(resolve_data_dir(cli.data_dir));
  return run_command(cli.command, data_dir);
}

}  // namespace korvane::app
