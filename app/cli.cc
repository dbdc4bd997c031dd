/*
 * Declares every command of the program as a ProgramSpec table, parses the process arguments
 * against it with parse_args, and turns the resulting raw strings into the typed Commands variant.
 * build() assembles the table, and cli_command() keeps it in a static so the string_views inside
 * it stay valid. parse_cli passes a ParseExit through unchanged, or reads the data_dir global and
 * calls build_command. Type and range checks happen in the parser, which is why the conversion
 * helpers here do not check their input. command_name maps a Commands value back to its table
 * entry by variant index, so the variant's alternatives and the table's commands must stay in the
 * same order.
 */
#include "app/cli.h"

#include <charconv>

namespace korvane::app {
namespace {

using VT = ValueType;

// Every positional made here starts as required UTF-8 text. Callers change the type afterwards
// where needed, as index does for its path.
ArgSpec positional(std::string_view id, std::string_view value_name, std::string_view help = {}) {
  ArgSpec a;
  a.id = id;
  a.value_name = value_name;
  a.type = VT::kText;
  a.required = true;
  a.help = help;
  return a;
}

// Options start optional, single-valued and without a default. The wrappers below each change one
// field and return the modified copy, so they nest, e.g. in_range(with_default(option(...), "50"),
// 1, kMaxSearchLimit).
ArgSpec option(std::string_view id, std::string_view long_name, std::string_view value_name,
               VT type, std::string_view help = {}) {
  ArgSpec a;
  a.id = id;
  a.long_name = long_name;
  a.value_name = value_name;
  a.type = type;
  a.help = help;
  return a;
}

// A flag has no value name; display() and the help screens print it without a placeholder.
ArgSpec flag(std::string_view id, std::string_view long_name, std::string_view help = {}) {
  return option(id, long_name, {}, VT::kFlag, help);
}

// The default is a string, written as it would be on a command line. finish() adds it only when
// the option is absent, after the required and group checks.
ArgSpec with_default(ArgSpec a, std::string_view value) {
  a.has_default = true;
  a.default_value = value;
  return a;
}

// A repeatable option may be given more than once, with each value appended in order, instead of
// triggering the "cannot be used multiple times" error.
ArgSpec repeatable(ArgSpec a) {
  a.multiple = true;
  return a;
}

// A required option is listed as missing by finish() when absent, and command_usage shows it after
// [OPTIONS].
ArgSpec required(ArgSpec a) {
  a.required = true;
  return a;
}

// Bounds of the numeric options: values outside them are usage errors. They keep out what no
// one can mean and what would only do harm: a limit, count or depth of 0, a chunk cap so small
// that a folder turns into millions of chunks, or so large that a chunk is a whole file.
ArgSpec in_range(ArgSpec a, uint64_t lo, uint64_t hi = UINT64_MAX) {
  // hi defaults to UINT64_MAX, which check_value clamps to the type's maximum. With only lo set, a
  // value below it is reported as "N is less than lo".
  a.min_value = lo;
  a.max_value = hi;
  return a;
}

// These bounds feed in_range below. kMaxImpactSites bounds both --max-sites and --max-fanout.
constexpr uint64_t kMinChunkChars = 200;
constexpr uint64_t kMaxChunkChars = 100000;
constexpr uint64_t kMaxSearchLimit = 100000;
constexpr uint64_t kMaxImpactDepth = 100;
constexpr uint64_t kMaxImpactSites = 1000000;
constexpr uint64_t kMaxUsageDays = 36500;

constexpr std::string_view kEmbedderHelpTail =
    R"("hash" selects the legacy HashEmbedder (A/B escape hatch), "rindex" the default )"
    R"(self-contained random-indexing model. KORVANE_EMBED_BASE (HTTP) overrides this flag)";

// Pushes commands in one fixed order. That order is both the order of the help listing and the
// index command_name relies on, and build_command needs a branch for every name. Every string an
// ArgSpec refers to is a literal or a static string, so the views stay valid for as long as the
// table exists.
ProgramSpec build() {
  ProgramSpec p;
  p.name = kProgramName;
  p.version = kVersion;
  p.about = "korvane: local code search engine";
  // The only global option. It is accepted before the command and among its arguments, and
  // parse_cli reads it as data_dir.
  p.global_args.push_back(option(
      "data_dir", "data-dir", "DIR", VT::kPath,
      "Data directory (shards/, cas/, repos/). Overrides $KORVANE_DATA_DIR; default ~/.korvane"));

  auto& cmds = p.commands;
  // The two --embedder help texts share their tail; the option tables keep views into these.
  static const std::string kSearchEmbedderHelp =
      "Embedder for the semantic, bm25 and hybrid modes: " + std::string(kEmbedderHelpTail);
  static const std::string kEmbedEmbedderHelp = "Embedder: " + std::string(kEmbedderHelpTail);

  // add takes one required source. --limit has only a lower bound, so "--limit 0" fails with "0 is
  // less than 1". --exclude may repeat, and its values reach AddCmd as a vector in the order
  // given.
  cmds.push_back(CommandSpec{
      "add",
      "Add a source and index it now. A source is a local folder (every git repo under it, any "
      "depth; a folder with no repos is indexed as-is), `github:ORG`, `github:OWNER/REPO`, "
      "`azdo:ORG/PROJECT`, `azdo:ORG/PROJECT/REPO`, or any clone URL. Remembered in "
      "<data-dir>/sources.json so `korvane sync` keeps it fresh",
      {
          positional("source", "SOURCE", "Folder path, github:…, azdo:…, or a git URL"),
          option("dest", "dest", "DEST", VT::kPath,
                 "Where remote repos are cloned (default <data-dir>/remotes/…)"),
          flag("include_forks", "include-forks", "Include forked repos (GitHub)"),
          flag("include_archived", "include-archived",
               "Include archived (GitHub) / disabled (Azure DevOps) repos"),
          flag("full_clone", "full-clone", "Full clone instead of --depth 1"),
          in_range(option("limit", "limit", "LIMIT", VT::kU64,
                          "Cap the number of repos taken from a remote source (trial run)"),
                   1),
          flag("no_sync", "no-sync", "Remember the source but do not sync it now"),
          flag("no_embed", "no-embed", "Skip the embed step after indexing"),
          repeatable(option("exclude", "exclude", "PATH", VT::kText,
                            "Folder sources: a folder under it (relative path) never indexed, "
                            "neither as a repo nor as loose files. Repeatable; remembered")),
          flag("pdf_text", "pdf-text",
               "Folder sources: index the text layer of PDFs among the files that are not in a "
               "repository, instead of their name only. Remembered"),
      },
      {}});

  // sync's --limit has the same lower bound of 1 as add's and no default, so it reaches SyncCmd as
  // an optional.
  cmds.push_back(CommandSpec{
      "sync",
      "Sync every remembered source (clone/pull, discover, delta re-index) plus any repo "
      "registered outside a source, then embed. Cron this",
      {
          flag("no_embed", "no-embed", "Skip the embed step"),
          in_range(option("limit", "limit", "LIMIT", VT::kU64,
                          "Cap repos per remote source (trial run)"),
                   1),
      },
      {}});

  cmds.push_back(CommandSpec{"sources", "List remembered sources and registered repos", {}, {}});

  // remove takes the one required source positional and nothing else.
  cmds.push_back(
      CommandSpec{"remove",
                  "Forget a source (indexed repos stay searchable until compacted away)",
                  {positional("source", "SOURCE", "The source as typed for `korvane add`")},
                  {}});

  {
    // Switched to kPath so the parser refuses an empty repo path instead of passing it to
    // IndexCmd.
    ArgSpec repo_path = positional("repo_path", "REPO_PATH", "Path to the git repository");
    repo_path.type = VT::kPath;
    cmds.push_back(CommandSpec{"index",
                               "Index a local git repo at HEAD (or a plain folder without git)",
                               {repo_path, option("name", "name", "NAME", VT::kText,
                                                  "Repo name (default: directory basename)")},
                               {}});
  }

  // The required target group means exactly one of --repo and --all. Both together give "the
  // argument '--repo <REPO>' cannot be used with '--all'", and neither lists "<--repo
  // <REPO>|--all>" as missing. --worktree is outside the group.
  cmds.push_back(CommandSpec{
      "reindex",
      "Delta re-index of registered repo(s)",
      {
          option("repo", "repo", "REPO", VT::kText, "Re-index this registered repo"),
          flag("all", "all", "Re-index all registered repos"),
          flag("worktree", "worktree",
               "Index the WORKING TREE (uncommitted edits, untracked files not ignored by git) "
               "instead of HEAD; delta by content hash"),
      },
      {GroupSpec{"target", {"repo", "all"}, /*required=*/true}}});

  // --limit defaults to 50 within 1..kMaxSearchLimit, so build_command can always read it with
  // u64. The parser checks --mode and --fusion only as UTF-8 text and fills in lexical and rrf
  // when they are absent.
  cmds.push_back(CommandSpec{
      "search",
      "Search the index",
      {
          positional(
              "query", "QUERY",
              R"(Query string (literals, "phrases", /regex/, repo:/lang:/path:/case: filters))"),
          in_range(with_default(
                       option("limit", "limit", "LIMIT", VT::kU64, "Maximum number of hits"), "50"),
                   1, kMaxSearchLimit),
          flag("json", "json", "Print the SearchResult as JSON"),
          with_default(option("mode", "mode", "MODE", VT::kText,
                              "Search mode: lexical (exact identifiers/regex), semantic "
                              "(natural-language concepts), bm25 (ranked words over the "
                              "embedded chunks), hybrid (fusion of the lexical, BM25 and "
                              "semantic legs; see --fusion)"),
                       "lexical"),
          // Without a rerank endpoint the reranker is the no-op one: the fused order stays.
          flag("rerank", "rerank",
               "Rerank the hybrid results. Only valid with --mode hybrid; reranker = "
               "KORVANE_RERANK_BASE HttpReranker when set, else a no-op reranker that keeps the "
               "fused order"),
          with_default(option("fusion", "fusion", "rrf|combmnz", VT::kText,
                              "Fusion algorithm for --mode hybrid: rrf (reciprocal-rank, k=60; "
                              "default) or combmnz (min-max normalized scores, sum x number of "
                              "legs)"),
                       "rrf"),
          option("embedder", "embedder", "hash|rindex", VT::kText, kSearchEmbedderHelp),
      },
      {}});

  {
    // The embtarget group is not required: at most one of --repo and --all may be given, and
    // giving neither is accepted. --max-chars defaults to 1200 and must lie in 200..100000, so
    // "--max-chars 100" is refused with "100 is not in 200..100000".
    cmds.push_back(CommandSpec{
        "embed",
        "Embed repos into the semantic vector sidecar (chunk -> CAS-deduped embed -> quantized "
        "vec index)",
        {
            option("repo", "repo", "REPO", VT::kText, "Embed only this repo"),
            flag("all", "all", "Embed all repos (default)"),
            in_range(with_default(option("max_chars", "max-chars", "MAX_CHARS", VT::kU64,
                                         "Chunk size cap in source chars"),
                                  "1200"),
                     kMinChunkChars, kMaxChunkChars),
            option("embedder", "embedder", "hash|rindex", VT::kText, kEmbedEmbedderHelp),
            flag("rebuild_model", "rebuild-model",
                 "Rebuild the semantic model from scratch: delete the on-disk model and this "
                 "model's embcas namespace, then re-observe ALL chunks (every chunk becomes a CAS "
                 "miss). Needed because the RI model state still includes contributions of "
                 "documents deleted since it was built (observe only ever adds)"),
        },
        {GroupSpec{"embtarget", {"repo", "all"}, /*required=*/false}}});
  }

  // --org is required, so a bare "org-sync" reports "--org <ORG>" among the missing arguments.
  // --token-env holds the name of an environment variable and has a default, so it is always
  // present.
  cmds.push_back(CommandSpec{
      "org-sync",
      "Sync and index every repo of a GitHub organization",
      {
          required(option("org", "org", "ORG", VT::kText, "GitHub organization name")),
          with_default(option("token_env", "token-env", "TOKEN_ENV", VT::kText,
                              "Env var holding the GitHub PAT (unauthenticated when unset/empty)"),
                       "GITHUB_TOKEN"),
          option("dest", "dest", "DEST", VT::kPath,
                 "Clone destination (default: <data-dir>/org-repos/<org>)"),
          in_range(
              option("limit", "limit", "LIMIT", VT::kU64, "Cap the number of repos (for trials)"),
              1),
          flag("include_forks", "include-forks", "Include forked repos"),
          flag("include_archived", "include-archived", "Include archived repos"),
          flag("full_clone", "full-clone", "Full clone instead of --depth 1"),
      },
      {}});

  // Both options are flags, so embcas-stats takes no values.
  cmds.push_back(CommandSpec{
      "embcas-stats",
      "Embedding CAS statistics (semantic plane)",
      {
          flag("json", "json", "Print stats as JSON"),
          flag("coverage", "coverage",
               "Per repo: indexed files without a live vector row (the semantic and BM25 legs "
               "cannot find them), with sample paths"),
      },
      {}});

  // symbol and calls each take a single required name.
  cmds.push_back(CommandSpec{"symbol",
                             "Find a symbol by name (exact, substring fallback)",
                             {positional("name", "NAME")},
                             {}});
  cmds.push_back(
      CommandSpec{"calls", "Find callers of a function/method", {positional("name", "NAME")}, {}});

  // The parser accepts any UTF-8 word as WHICH; the allowed words appear only in the help text.
  cmds.push_back(CommandSpec{
      "hook",
      "Claude Code hooks. `hook bash` is a PreToolUse hook for the Bash tool: it reads the hook "
      "JSON on stdin and denies plain shell reads/searches (cat, sed -n, head, grep, rg, find) of "
      "files the index holds, naming the korvane call to make instead; `hook read` does the same "
      "for the Read tool. `hook session-start` is a SessionStart hook: at start-up or after a "
      "clear it adds a note on the project's previous session, after a compaction the files "
      "changed and commits made so far. `hook install` writes them (and the "
      "PreCompact `sessions --quiet` import) into `~/.claude/settings.json` with a path every "
      "shell accepts",
      {
          positional("which", "WHICH",
                     "bash or read (act as that PreToolUse hook), session-start (act as the "
                     "SessionStart hook), or install"),
          option("claude_dir", "claude-dir", "CLAUDE_DIR", VT::kPath,
                 "install and session-start: Claude config dir (default: $CLAUDE_CONFIG_DIR or "
                 "~/.claude)"),
          flag("print_only", "print-only",
               "install: show the changes without writing settings.json"),
      },
      {}});

  // Every sessions argument is optional. --project is kText, so a value starting with '-' is still
  // taken as the value.
  cmds.push_back(CommandSpec{
      "sessions",
      "Import Claude Code session transcripts into the `sessions` source (recall): `<claude "
      "dir>/projects/*/*.jsonl` become compact Markdown under `<data-dir>/sessions`, registered as "
      "a plain-folder source and re-indexed. Idempotent; only changed transcripts are re-rendered. "
      "Meant for a PreCompact hook and the MCP server",
      {
          option("claude_dir", "claude-dir", "CLAUDE_DIR", VT::kPath,
                 "Claude config dir (default: $CLAUDE_CONFIG_DIR or ~/.claude)"),
          option("project", "project", "PROJECT", VT::kText,
                 "Only this project folder (a Claude project slug)"),
          flag("no_index", "no-index", "Render only; do not re-index"),
          flag("quiet", "quiet", "Print nothing unless something failed"),
      },
      {}});

  {
    // command is required, multiple and trailing. Its first value starts the trailing run, after
    // which every argument belongs to it, option-like or not. "run --cwd build -- make -j4" gives
    // cwd "build" and command ["make", "-j4"], while "run make --cwd build" puts "--cwd" and
    // "build" into the command.
    ArgSpec command = positional("command", "COMMAND", "The command, after `--`");
    command.multiple = true;
    command.trailing = true;
    cmds.push_back(CommandSpec{
        "run",
        "Run a command and keep its output out of the model's context: short output is printed "
        "as it is; long output is stored under `<data-dir>/runs/<repo>/` (indexed, searchable, "
        "rolled off after $KORVANE_RETAIN_DAYS, default 30) and a digest with the error lines and "
        "a `read_span` pointer is printed instead. The Bash hook routes scripts and builds "
        "through this",
        {option("cwd", "cwd", "CWD", VT::kPath, "Working directory (default: the current one)"),
         command},
        {}});
  }

  // --days defaults to 7 and is bounded by 1..kMaxUsageDays, so "--days 0" fails as "0 is not in
  // 1..36500".
  cmds.push_back(CommandSpec{
      "usage",
      "Aggregate the MCP usage log (`<data-dir>/usage/*.jsonl`): calls, result size and latency "
      "per tool and per repo, and what the harness's own tools would have returned for the same "
      "calls",
      {
          in_range(with_default(
                       option("days", "days", "DAYS", VT::kU64, "Only the last N days (default 7)"),
                       "7"),
                   1, kMaxUsageDays),
          flag("json", "json", "Machine-readable output"),
      },
      {}});

  // --max-shards defaults to 4 and has only the lower bound 1.
  cmds.push_back(CommandSpec{
      "compact",
      "Compact shards (merge oldest down to --max-shards)",
      {
          in_range(with_default(option("max_shards", "max-shards", "MAX_SHARDS", VT::kU64,
                                       "Target maximum shard count"),
                                "4"),
                   1),
          flag("vectors", "vectors",
               "Also fold every vector segment into one (re-encodes legacy f32 segments as int8 "
               "rows)"),
      },
      {}});

  cmds.push_back(CommandSpec{
      "stats", "Engine + CAS statistics", {flag("json", "json", "Print stats as JSON")}, {}});
  cmds.push_back(CommandSpec{"cas-stats", "Content-addressed store statistics", {}, {}});

  // --port is kU16 with default 7717, which lets build_command narrow it to uint16_t without loss.
  // --bind must be an IPv4 or IPv6 literal as check_value tests it, so a host name is refused.
  cmds.push_back(CommandSpec{
      "serve",
      "Run the HTTP server (loopback unless --bind says otherwise)",
      {
          with_default(option("port", "port", "PORT", VT::kU16, "Port to bind"), "7717"),
          option("bind", "bind", "ADDR", VT::kIpAddr,
                 "Address to bind. The default is loopback; anything else (a container's 0.0.0.0, "
                 "a LAN address) requires --auth-token or --acl-file so the index is never on a "
                 "network unauthenticated. Falls back to $KORVANE_BIND when unset"),
          option("auth_token", "auth-token", "TOKEN", VT::kText,
                 "Bearer token required on all routes except GET /health. Falls back to "
                 "$KORVANE_AUTH_TOKEN when unset (prefer it: a flag shows in the process list). "
                 "With a token alone, any caller may name a user in X-Korvane-User; per-user "
                 "identity needs --acl-file with a \"user\" for each token"),
          option("acl_file", "acl-file", "PATH", VT::kPath,
                 R"(JSON ACL file: {"tokens":{"tok":{"allow":["core","team-*"]}}}. Supersedes )"
                 R"(--auth-token; adds per-token repo allowlists and admin-route gating (allow )"
                 R"(must contain exactly "*"))"),
          option("oidc_issuer", "oidc-issuer", "URL", VT::kText,
                 R"(OIDC issuer URL for enterprise SSO (Entra ID, Google Workspace, Keycloak, )"
                 R"(...). Bearer tokens must be RS256 JWTs from this issuer, validated against )"
                 R"(its JWKS; the ACL file's "users" section maps identities (email or sub) to )"
                 R"(allow patterns. Supersedes --acl-file/--auth-token)"),
          option("oidc_audience", "oidc-audience", "ID", VT::kText,
                 "OIDC audience (the client/application ID tokens are issued for). Required with "
                 "--oidc-issuer"),
      },
      {}});

  // mcp's single option has no default and reaches McpCmd as an optional.
  cmds.push_back(CommandSpec{
      "mcp",
      "Run the MCP server over stdio (newline-delimited JSON-RPC 2.0)",
      {option("repo", "repo", "REPO", VT::kText,
              "The registered repo this session works in: its hits are listed first. Default: "
              "$KORVANE_REPO, else the repo whose folder contains the current working directory")},
      {}});

  // setup takes one required harness. --scope defaults to user, so text() always finds a value for
  // it.
  cmds.push_back(CommandSpec{
      "setup",
      "Register korvane with an agent harness. `setup claude` runs `claude mcp add` for this "
      "binary + data dir and prints the guidance block to put in CLAUDE.md (or appends it with "
      "--claude-md)",
      {
          positional("harness", "HARNESS", R"(Harness: "claude" (Claude Code))"),
          // All three scopes that `claude mcp add` and the setup command accept.
          with_default(option("scope", "scope", "SCOPE", VT::kText,
                              "`claude mcp add` scope: user (all projects), project (.mcp.json) "
                              "or local (this project, only you)"),
                       "user"),
          option("claude_md", "claude-md", "PATH", VT::kPath,
                 "Append the guidance block to this CLAUDE.md (created if missing)"),
          flag("print_only", "print-only", "Only print what would be done"),
          flag("team_sync", "team-sync",
               "Also install the team worktree-sync hook: write the script into the Claude "
               "config dir and print the PreToolUse settings.json entry that sends the caller's "
               "uncommitted work to the korvane server before each korvane MCP tool call (needs "
               "KORVANE_URL in the environment)"),
      },
      {}});

  // The id symbols differs from its long name symbol, and build_command reads it by id with all().
  // --depth is kU32 within 1..kMaxImpactDepth, and --max-sites and --max-fanout share the
  // 1..kMaxImpactSites bound. All three have defaults.
  cmds.push_back(CommandSpec{
      "impact",
      "Impact analysis: what else does a change touch? Exactly one of --symbol / --diff / "
      "--diff-file / --file selects the target. With --diff, --diff-file and --file, call sites "
      "inside the changed (or named) files are left out; their callers are still followed",
      {
          repeatable(option("symbols", "symbol", "NAME", VT::kText,
                            "Root symbol name to walk (repeatable)")),
          option("diff", "diff", "REPO", VT::kText,
                 "Registered repo: analyse `git diff -U0 <base>` of its working tree"),
          with_default(option("base", "base", "BASE", VT::kText,
                              "Git base ref for --diff (default HEAD = all uncommitted changes)"),
                       "HEAD"),
          option("diff_file", "diff-file", "PATCH", VT::kPath,
                 R"(Read a unified diff from this file ("-" = stdin); requires --repo)"),
          option("repo", "repo", "REPO", VT::kText,
                 "Registered repo the --diff-file patch applies to"),
          option("file", "file", "REPO:PATH", VT::kText,
                 "REPO:PATH — importers + impact of every definition in the file"),
          in_range(with_default(option("depth", "depth", "DEPTH", VT::kU32,
                                       "Reverse-call hops to follow (1 = direct callers)"),
                                "2"),
                   1, kMaxImpactDepth),
          in_range(with_default(option("max_sites", "max-sites", "MAX_SITES", VT::kU64,
                                       "Stop after this many call sites (sets truncated)"),
                                "500"),
                   1, kMaxImpactSites),
          in_range(with_default(option("max_fanout", "max-fanout", "MAX_FANOUT", VT::kU64,
                                       "Call sites consumed per symbol name (hub protection)"),
                                "200"),
                   1, kMaxImpactSites),
          flag("json", "json", "Print the report as JSON"),
      },
      {}});

  // The --json flag here has no help text, so its help row prints without a padded help column.
  cmds.push_back(CommandSpec{"outline",
                             "Definitions with line ranges for one indexed file (REPO:PATH)",
                             {positional("target", "TARGET"), flag("json", "json")},
                             {}});
  // span takes two required positionals, filled in order: target first, then range.
  cmds.push_back(
      CommandSpec{"span",
                  "Print lines of an indexed file: REPO:PATH START[:END] (max 400 lines)",
                  {positional("target", "TARGET"), positional("range", "RANGE")},
                  {}});
  return p;
}

// Values reaching this point have passed check_uint or are default literals, so from_chars sees
// only decimal digits within range. On any failure, v would stay 0.
uint64_t to_u64(const std::string& s) {
  uint64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);  // checked by the parser
  return v;
}

// An absent id gives an empty string. Each id read through text() below is a required positional,
// a required option or one with a default, so after a successful parse it is present.
std::string text(const ParsedArgs& a, std::string_view id) {
  const std::string* v = a.get(id);
  return v ? *v : std::string();
}

// Keeps an absent value apart from an empty one: "--name ''" gives an empty string, not nullopt.
std::optional<std::string> opt_text(const ParsedArgs& a, std::string_view id) {
  const std::string* v = a.get(id);
  if (!v) return std::nullopt;
  return *v;
}

// Used for numeric options without a default, where absence matters, such as --limit.
std::optional<uint64_t> opt_u64(const ParsedArgs& a, std::string_view id) {
  const std::string* v = a.get(id);
  if (!v) return std::nullopt;
  return to_u64(*v);
}

// Called only for ids with defaults (limit, max_chars, days, max_shards, port, depth, max_sites,
// max_fanout), so text() never returns an empty string here.
uint64_t u64(const ParsedArgs& a, std::string_view id) { return to_u64(text(a, id)); }

// Dispatches on the command name, one branch per command. Any name without a branch falls through
// to SpanCmd, so a command added to build() needs its own branch here. The name comes from
// program.find in parse_args, so it is always one of the table's names.
Commands build_command(std::string_view name, const ParsedArgs& a) {
  if (name == "add") {
    // Aggregate initialization: the values must follow the declaration order of AddCmd's fields,
    // as for every command struct below.
    return AddCmd{text(a, "source"),          opt_text(a, "dest"),  a.flag("include_forks"),
                  a.flag("include_archived"), a.flag("full_clone"), opt_u64(a, "limit"),
                  a.flag("no_sync"),          a.flag("no_embed"),   a.all("exclude"),
                  a.flag("pdf_text")};
  }
  if (name == "sync") return SyncCmd{a.flag("no_embed"), opt_u64(a, "limit")};
  if (name == "sources") return SourcesCmd{};
  if (name == "remove") return RemoveCmd{text(a, "source")};
  if (name == "index") return IndexCmd{text(a, "repo_path"), opt_text(a, "name")};
  if (name == "reindex") return ReindexCmd{opt_text(a, "repo"), a.flag("all"), a.flag("worktree")};
  if (name == "search") {
    return SearchCmd{text(a, "query"), u64(a, "limit"),   a.flag("json"),         text(a, "mode"),
                     a.flag("rerank"), text(a, "fusion"), opt_text(a, "embedder")};
  }
  if (name == "embed") {
    return EmbedCmd{opt_text(a, "repo"), a.flag("all"), u64(a, "max_chars"),
                    opt_text(a, "embedder"), a.flag("rebuild_model")};
  }
  if (name == "org-sync") {
    return OrgSyncCmd{text(a, "org"),      text(a, "token_env"),    opt_text(a, "dest"),
                      opt_u64(a, "limit"), a.flag("include_forks"), a.flag("include_archived"),
                      a.flag("full_clone")};
  }
  if (name == "embcas-stats") return EmbcasStatsCmd{a.flag("json"), a.flag("coverage")};
  if (name == "symbol") return SymbolCmd{text(a, "name")};
  if (name == "calls") return CallsCmd{text(a, "name")};
  if (name == "hook") {
    return HookCmd{text(a, "which"), opt_text(a, "claude_dir"), a.flag("print_only")};
  }
  if (name == "sessions") {
    return SessionsCmd{opt_text(a, "claude_dir"), opt_text(a, "project"), a.flag("no_index"),
                       a.flag("quiet")};
  }
  if (name == "run") return RunCmd{opt_text(a, "cwd"), a.all("command")};
  if (name == "usage") return UsageCmd{u64(a, "days"), a.flag("json")};
  if (name == "compact") return CompactCmd{u64(a, "max_shards"), a.flag("vectors")};
  if (name == "stats") return StatsCmd{a.flag("json")};
  if (name == "cas-stats") return CasStatsCmd{};
  if (name == "serve") {
    // The parser has checked the port against 0..65535, so the narrowing cast keeps the value.
    return ServeCmd{uint16_t(u64(a, "port")),   opt_text(a, "bind"),
                    opt_text(a, "auth_token"),  opt_text(a, "acl_file"),
                    opt_text(a, "oidc_issuer"), opt_text(a, "oidc_audience")};
  }
  if (name == "mcp") return McpCmd{opt_text(a, "repo")};
  if (name == "setup") {
    return SetupCmd{text(a, "harness"), text(a, "scope"), opt_text(a, "claude_md"),
                    a.flag("print_only"), a.flag("team_sync")};
  }
  if (name == "impact") {
    // --depth was checked against 1..kMaxImpactDepth, so the cast to uint32_t keeps it.
    return ImpactCmd{a.all("symbols"),          opt_text(a, "diff"),
                     text(a, "base"),           opt_text(a, "diff_file"),
                     opt_text(a, "repo"),       opt_text(a, "file"),
                     uint32_t(u64(a, "depth")), u64(a, "max_sites"),
                     u64(a, "max_fanout"),      a.flag("json")};
  }
  if (name == "outline") return OutlineCmd{text(a, "target"), a.flag("json")};
  return SpanCmd{text(a, "target"), text(a, "range")};
}

}  // namespace

// The table is built on the first call and kept for the life of the program. C++ runs that
// initialization exactly once even with concurrent callers.
const ProgramSpec& cli_command() {
  static const ProgramSpec kSpec = build();
  return kSpec;
}

// Relies on the variant's alternatives being declared in the order build() pushes commands: index
// 0 is add and index 24 is span.
std::string_view command_name(const Commands& command) {
  return cli_command().commands[command.index()].name;
}

// A help, version or usage-error result comes back as the ParseExit itself. Otherwise, the
// data_dir global and the parsed command are turned into a Cli.
std::variant<Cli, ParseExit> parse_cli(std::span<const std::string> args) {
  auto parsed = parse_args(cli_command(), args);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) return std::move(*exit);
  ParsedLine& line = std::get<ParsedLine>(parsed);
  return Cli{opt_text(line.globals, "data_dir"), build_command(line.command, line.args)};
}

}  // namespace korvane::app
