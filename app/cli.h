// The korvane command line: the grammar of its 25 commands (declared as data for the parser of
// arg_parser.h) and the typed parse result, `Cli`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/arg_parser.h"

namespace korvane::app {

inline constexpr std::string_view kProgramName = "korvane";
inline constexpr std::string_view kVersion = "0.1.8";

// One struct per command; fields are the command's arguments in declaration order. Paths are
// kept as the operating system gave them (no tilde expansion, not necessarily UTF-8).
struct AddCmd {
  std::string source;
  std::optional<std::string> dest;
  bool include_forks = false;
  bool include_archived = false;
  bool full_clone = false;
  std::optional<uint64_t> limit;
  bool no_sync = false;
  bool no_embed = false;
  std::vector<std::string> exclude;
  bool pdf_text = false;
};
struct SyncCmd {
  bool no_embed = false;
  std::optional<uint64_t> limit;
};
struct SourcesCmd {};
struct RemoveCmd {
  std::string source;
};
struct IndexCmd {
  std::string repo_path;
  std::optional<std::string> name;
};
struct ReindexCmd {
  std::optional<std::string> repo;
  bool all = false;
  bool worktree = false;
};
struct SearchCmd {
  std::string query;
  uint64_t limit = 50;
  bool json = false;
  std::string mode = "lexical";
  bool rerank = false;
  std::string fusion = "rrf";
  std::optional<std::string> embedder;
};
struct EmbedCmd {
  std::optional<std::string> repo;
  bool all = false;
  uint64_t max_chars = 1200;
  std::optional<std::string> embedder;
  bool rebuild_model = false;
};
struct OrgSyncCmd {
  std::string org;
  std::string token_env = "GITHUB_TOKEN";
  std::optional<std::string> dest;
  std::optional<uint64_t> limit;
  bool include_forks = false;
  bool include_archived = false;
  bool full_clone = false;
};
struct EmbcasStatsCmd {
  bool json = false;
  bool coverage = false;
};
struct SymbolCmd {
  std::string name;
};
struct CallsCmd {
  std::string name;
};
struct HookCmd {
  std::string which;
  std::optional<std::string> claude_dir;
  bool print_only = false;
};
struct SessionsCmd {
  std::optional<std::string> claude_dir;
  std::optional<std::string> project;
  bool no_index = false;
  bool quiet = false;
};
struct RunCmd {
  std::optional<std::string> cwd;
  std::vector<std::string> command;  // at least one value, kept as given
};
struct UsageCmd {
  uint64_t days = 7;
  bool json = false;
};
struct CompactCmd {
  uint64_t max_shards = 4;
  bool vectors = false;
};
struct StatsCmd {
  bool json = false;
};
struct CasStatsCmd {};
struct ServeCmd {
  uint16_t port = 7717;
  std::optional<std::string> bind;  // a checked IPv4 or IPv6 address, as written
  std::optional<std::string> auth_token;
  std::optional<std::string> acl_file;
  std::optional<std::string> oidc_issuer;
  std::optional<std::string> oidc_audience;
};
struct McpCmd {
  std::optional<std::string> repo;
};
struct SetupCmd {
  std::string harness;
  std::string scope = "user";
  std::optional<std::string> claude_md;
  bool print_only = false;
  bool team_sync = false;
};
struct ImpactCmd {
  std::vector<std::string> symbols;
  std::optional<std::string> diff;
  std::string base = "HEAD";
  std::optional<std::string> diff_file;
  std::optional<std::string> repo;
  std::optional<std::string> file;
  uint32_t depth = 2;
  uint64_t max_sites = 500;
  uint64_t max_fanout = 200;
  bool json = false;
};
struct OutlineCmd {
  std::string target;
  bool json = false;
};
struct SpanCmd {
  std::string target;
  std::string range;
};

// In declaration order: the variant index is the command's place in the table.
using Commands =
    std::variant<AddCmd, SyncCmd, SourcesCmd, RemoveCmd, IndexCmd, ReindexCmd, SearchCmd, EmbedCmd,
                 OrgSyncCmd, EmbcasStatsCmd, SymbolCmd, CallsCmd, HookCmd, SessionsCmd, RunCmd,
                 UsageCmd, CompactCmd, StatsCmd, CasStatsCmd, ServeCmd, McpCmd, SetupCmd, ImpactCmd,
                 OutlineCmd, SpanCmd>;

struct Cli {
  std::optional<std::string> data_dir;  // --data-dir, never empty
  Commands command;
};

// The grammar: program name, version, about text, --data-dir and the 25 commands. Built once.
const ProgramSpec& cli_command();

// The command's name as typed on the command line ("org-sync").
std::string_view command_name(const Commands& command);

// Parses the process arguments (after the program path) into a Cli, or the text and status to
// exit with.
std::variant<Cli, ParseExit> parse_cli(std::span<const std::string> args);

}  // namespace korvane::app
