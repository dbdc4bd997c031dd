/*
 * Checks parse_cli and the help renderers against the command grammar with two table-driven tests
 * and two focused ones. In a success case the arguments go through parse, and the resulting Cli
 * goes to a per-case lambda that reads its command through as<T>. In an exit case the result must
 * be a ParseExit, and the test checks its status and a fragment of its text. The help test reads
 * the ProgramSpec from cli_command directly and looks for fixed strings and for the table order of
 * the 25 commands in the rendered screens.
 */
#include "app/cli.h"

#include <gtest/gtest.h>

#include <functional>

namespace korvane::app {
namespace {

// Takes the arguments by value so a test can write a braced list of string literals. The vector
// becomes the std::string storage that the span passed to parse_cli refers to, and it lives until
// the call returns. Cli keeps its own std::string fields, so the result does not point into the
// vector.
std::variant<Cli, ParseExit> parse(std::vector<std::string> args) { return parse_cli(args); }

// Returns the parsed command as T so a check lambda can read its fields directly. A wrong
// alternative is recorded as a non-fatal failure instead of a crash.
template <typename T>
const T& as(const Cli& cli) {
  const T* cmd = std::get_if<T>(&cli.command);
  // EXPECT_NE does not abort the lambda, so the message names the command that was actually
  // parsed, for example "stats" when "sessions" was expected.
  EXPECT_NE(cmd, nullptr) << "parsed as " << command_name(cli.command);
  // A static, default-constructed T (one per instantiation) is the fallback for a wrong
  // alternative. The returned reference stays valid, and field checks then compare against the
  // struct defaults and fail visibly.
  static const T kEmpty{};
  return cmd ? *cmd : kEmpty;
}

// Every command parses, with its defaults, its value types and its groups.
TEST(CliTest, ParsesEveryCommand) {
  // One success case: a name for SCOPED_TRACE, the arguments after the program path, and a check
  // that runs only when parsing succeeded.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::function<void(const Cli&)> check;
  };
  const Case cases[] = {
      {"add with every option",
       {"add", "~/code", "--dest", "/d", "--include-forks", "--include-archived", "--full-clone",
        "--limit", "3", "--no-sync", "--no-embed", "--exclude", "a", "--exclude=b", "--pdf-text"},
       [](const Cli& c) {
         const auto& a = as<AddCmd>(c);
         EXPECT_EQ(a.source, "~/code");
         EXPECT_EQ(a.dest, "/d");
         EXPECT_TRUE(a.include_forks && a.include_archived && a.full_clone && a.no_sync &&
                     a.no_embed && a.pdf_text);
         EXPECT_EQ(a.limit, 3u);
         // --exclude may repeat, in either the spaced or the '=' form, and its values are appended
         // in command-line order.
         EXPECT_EQ(a.exclude, (std::vector<std::string>{"a", "b"}));
       }},
      {"add alone",
       {"add", "github:acme"},
       [](const Cli& c) {
         const auto& a = as<AddCmd>(c);
         // The unset optionals and false flags show that omitted options leave every struct
         // default untouched.
         EXPECT_FALSE(a.dest || a.limit || a.include_forks || a.full_clone);
         EXPECT_TRUE(a.exclude.empty());
       }},
      {"sync",
       {"sync", "--no-embed", "--limit", "1"},
       [](const Cli& c) {
         EXPECT_TRUE(as<SyncCmd>(c).no_embed);
         // Comparing std::optional<uint64_t> with 1u passes only when the optional holds a value
         // and that value is 1.
         EXPECT_EQ(as<SyncCmd>(c).limit, 1u);
       }},
      {"sources", {"sources"}, [](const Cli& c) { as<SourcesCmd>(c); }},
      {"remove",
       {"remove", "github:x"},
       [](const Cli& c) { EXPECT_EQ(as<RemoveCmd>(c).source, "github:x"); }},
      {"index with an empty name",
       {"index", "/src/app/", "--name="},
       [](const Cli& c) {
         EXPECT_EQ(as<IndexCmd>(c).repo_path, "/src/app/");
         // "--name=" yields an optional holding an empty string, which is not the same as an
         // absent name. The empty positional path and an empty --data-dir are rejected instead, as
         // the exit table shows.
         EXPECT_EQ(as<IndexCmd>(c).name, "");
       }},
      {"reindex --all --worktree",
       {"reindex", "--all", "--worktree"},
       [](const Cli& c) {
         EXPECT_TRUE(as<ReindexCmd>(c).all && as<ReindexCmd>(c).worktree);
         // --all and --repo form a group that needs exactly one of them, so --all alone leaves
         // repo unset. Neither, or both, is a usage error.
         EXPECT_FALSE(as<ReindexCmd>(c).repo);
       }},
      {"reindex --repo",
       {"reindex", "--repo", "r"},
       [](const Cli& c) { EXPECT_EQ(as<ReindexCmd>(c).repo, "r"); }},
      {"search defaults",
       {"search", "fn main"},
       [](const Cli& c) {
         const auto& s = as<SearchCmd>(c);
         EXPECT_EQ(s.query, "fn main");
         // These defaults come from the grammar table and match the field initializers of
         // SearchCmd.
         EXPECT_EQ(s.limit, 50u);
         EXPECT_EQ(s.mode, "lexical");
         EXPECT_EQ(s.fusion, "rrf");
         EXPECT_FALSE(s.json || s.rerank || s.embedder);
       }},
      {"search: any mode and fusion text passes",
       {"search", "q", "--mode", "bm25", "--fusion=xyz", "--embedder", "HASH", "--rerank", "--json",
        "--limit=7"},
       [](const Cli& c) {
         const auto& s = as<SearchCmd>(c);
         // --mode and --fusion take any text at parse time. "bm25" and "xyz" both pass, even
         // though the help lists choices.
         EXPECT_EQ(s.mode, "bm25");
         EXPECT_EQ(s.fusion, "xyz");
         EXPECT_EQ(s.embedder, "HASH");
         EXPECT_TRUE(s.rerank && s.json);
         // The "--limit=7" form is parsed the same way as "--limit 7".
         EXPECT_EQ(s.limit, 7u);
       }},
      {"search: query after --",
       {"search", "--", "-x"},
       [](const Cli& c) { EXPECT_EQ(as<SearchCmd>(c).query, "-x"); }},
      {"search: a lone hyphen is a query",
       {"search", "-"},
       [](const Cli& c) { EXPECT_EQ(as<SearchCmd>(c).query, "-"); }},
      {"search: empty query text",
       {"search", ""},
       [](const Cli& c) { EXPECT_EQ(as<SearchCmd>(c).query, ""); }},
      {"embed defaults",
       {"embed"},
       [](const Cli& c) {
         EXPECT_EQ(as<EmbedCmd>(c).max_chars, 1200u);
         // Neither the group members --repo and --all nor --embedder is set by default, and
         // max_chars defaults to 1200.
         EXPECT_FALSE(as<EmbedCmd>(c).embedder || as<EmbedCmd>(c).repo || as<EmbedCmd>(c).all);
       }},
      {"embed --repo --rebuild-model",
       {"embed", "--repo", "r", "--rebuild-model", "--max-chars", "400"},
       [](const Cli& c) {
         EXPECT_EQ(as<EmbedCmd>(c).repo, "r");
         EXPECT_TRUE(as<EmbedCmd>(c).rebuild_model);
         EXPECT_EQ(as<EmbedCmd>(c).max_chars, 400u);
       }},
      {"org-sync defaults",
       {"org-sync", "--org", "acme"},
       [](const Cli& c) {
         EXPECT_EQ(as<OrgSyncCmd>(c).org, "acme");
         // When --org is given alone, token_env keeps its default environment variable name.
         EXPECT_EQ(as<OrgSyncCmd>(c).token_env, "GITHUB_TOKEN");
         EXPECT_FALSE(as<OrgSyncCmd>(c).full_clone);
       }},
      {"embcas-stats",
       {"embcas-stats", "--coverage", "--json"},
       [](const Cli& c) {
         // Flags may be given in any order relative to one another.
         EXPECT_TRUE(as<EmbcasStatsCmd>(c).coverage && as<EmbcasStatsCmd>(c).json);
       }},
      {"symbol", {"symbol", "Foo"}, [](const Cli& c) { EXPECT_EQ(as<SymbolCmd>(c).name, "Foo"); }},
      {"calls", {"calls", "bar"}, [](const Cli& c) { EXPECT_EQ(as<CallsCmd>(c).name, "bar"); }},
      {"hook any name",
       {"hook", "session-start"},
       [](const Cli& c) { EXPECT_EQ(as<HookCmd>(c).which, "session-start"); }},
      {"hook install",
       {"hook", "install", "--claude-dir", "/c", "--print-only"},
       [](const Cli& c) {
         EXPECT_EQ(as<HookCmd>(c).claude_dir, "/c");
         // A bare flag sets its bool to true.
         EXPECT_TRUE(as<HookCmd>(c).print_only);
       }},
      {"sessions",
       {"sessions", "--quiet", "--project", "p"},
       [](const Cli& c) {
         EXPECT_TRUE(as<SessionsCmd>(c).quiet);
         EXPECT_FALSE(as<SessionsCmd>(c).no_index);
         EXPECT_EQ(as<SessionsCmd>(c).project, "p");
       }},
      // Claude's project folder names begin with '-'; a value that is no option of the command
      // is taken as the value.
      {"sessions --project with a folder name",
       {"sessions", "--project", "-home-ann-code", "--no-index"},
       [](const Cli& c) {
         // "-home-ann-code" starts with '-' but is not an option of sessions, so it is taken as
         // the --project value. The following --no-index is still read as a flag.
         EXPECT_EQ(as<SessionsCmd>(c).project, "-home-ann-code");
         EXPECT_TRUE(as<SessionsCmd>(c).no_index);
       }},
      {"sessions --project with a double-hyphen name",
       {"sessions", "--project", "--home-ann"},
       [](const Cli& c) { EXPECT_EQ(as<SessionsCmd>(c).project, "--home-ann"); }},
      {"global option with a hyphen value",
       {"--data-dir", "-data", "stats", "--json"},
       [](const Cli& c) { EXPECT_EQ(c.data_dir, "-data"); }},
      {"hyphen value of an option after the command",
       {"stats", "--data-dir", "-data"},
       [](const Cli& c) { EXPECT_EQ(c.data_dir, "-data"); }},
      {"run after --",
       {"run", "--", "make", "test", "--jobs=4"},
       [](const Cli& c) {
         // After "--" every word, including "--jobs=4", goes into the command list.
         EXPECT_EQ(as<RunCmd>(c).command, (std::vector<std::string>{"make", "test", "--jobs=4"}));
       }},
      {"run with hyphen values",
       {"run", "ls", "-la"},
       [](const Cli& c) {
         // Once the first command word is seen, "-la" joins the list instead of being read as an
         // option.
         EXPECT_EQ(as<RunCmd>(c).command, (std::vector<std::string>{"ls", "-la"}));
       }},
      {"run --cwd before the command",
       {"run", "--cwd", "/tmp", "make"},
       [](const Cli& c) {
         // --cwd given before the first command word belongs to run itself.
         EXPECT_EQ(as<RunCmd>(c).cwd, "/tmp");
         EXPECT_EQ(as<RunCmd>(c).command, (std::vector<std::string>{"make"}));
       }},
      {"run --cwd after the command is the command's",
       {"run", "make", "--cwd", "/tmp", "--data-dir", "x", "--help"},
       [](const Cli& c) {
         // Everything after the first command word belongs to the command, so --cwd, --data-dir
         // and --help here neither set fields nor print help.
         EXPECT_FALSE(as<RunCmd>(c).cwd);
         EXPECT_FALSE(c.data_dir);
         EXPECT_EQ(as<RunCmd>(c).command, (std::vector<std::string>{"make", "--cwd", "/tmp",
                                                                    "--data-dir", "x", "--help"}));
       }},
      {"run -- --help runs --help",
       {"run", "--", "--help"},
       [](const Cli& c) {
         // "--" turns "--help" into the command to run instead of a request for run's help.
         EXPECT_EQ(as<RunCmd>(c).command, (std::vector<std::string>{"--help"}));
       }},
      {"usage defaults", {"usage"}, [](const Cli& c) { EXPECT_EQ(as<UsageCmd>(c).days, 7u); }},
      {"compact defaults",
       {"compact"},
       [](const Cli& c) {
         EXPECT_EQ(as<CompactCmd>(c).max_shards, 4u);
         // --vectors is off unless given.
         EXPECT_FALSE(as<CompactCmd>(c).vectors);
       }},
      {"compact --max-shards 1",
       {"compact", "--max-shards", "1", "--vectors"},
       [](const Cli& c) { EXPECT_EQ(as<CompactCmd>(c).max_shards, 1u); }},
      {"stats --json",
       {"stats", "--json"},
       [](const Cli& c) { EXPECT_TRUE(as<StatsCmd>(c).json); }},
      {"cas-stats", {"cas-stats"}, [](const Cli& c) { as<CasStatsCmd>(c); }},
      {"serve defaults",
       {"serve"},
       [](const Cli& c) {
         // The port defaults to 7717 and no bind address is set.
         EXPECT_EQ(as<ServeCmd>(c).port, 7717);
         EXPECT_FALSE(as<ServeCmd>(c).bind);
       }},
      {"serve --port 0 --bind ::1",
       {"serve", "--port", "0", "--bind", "::1", "--auth-token", "t", "--acl-file", "a.json",
        "--oidc-issuer", "https://i", "--oidc-audience", "aud"},
       [](const Cli& c) {
         // Port 0 is inside the accepted range 0..65535. "::1" passes the IP address check and is
         // stored as written.
         EXPECT_EQ(as<ServeCmd>(c).port, 0);
         EXPECT_EQ(as<ServeCmd>(c).bind, "::1");
         EXPECT_EQ(as<ServeCmd>(c).oidc_audience, "aud");
       }},
      {"serve --bind 0.0.0.0",
       {"serve", "--bind=0.0.0.0", "--port", "65535"},
       [](const Cli& c) { EXPECT_EQ(as<ServeCmd>(c).port, 65535); }},
      {"mcp", {"mcp", "--repo", "r"}, [](const Cli& c) { EXPECT_EQ(as<McpCmd>(c).repo, "r"); }},
      {"setup defaults",
       {"setup", "claude"},
       [](const Cli& c) { EXPECT_EQ(as<SetupCmd>(c).scope, "user"); }},
      {"setup options",
       {"setup", "cursor", "--scope", "global", "--claude-md", "C.md", "--print-only",
        "--team-sync"},
       [](const Cli& c) {
         EXPECT_EQ(as<SetupCmd>(c).harness, "cursor");
         EXPECT_EQ(as<SetupCmd>(c).scope, "global");
         EXPECT_TRUE(as<SetupCmd>(c).team_sync);
       }},
      {"impact defaults and repeated --symbol",
       {"impact", "--symbol", "a", "--symbol", "b"},
       [](const Cli& c) {
         // Repeated --symbol values accumulate in order. The other fields keep their table
         // defaults.
         const auto& i = as<ImpactCmd>(c);
         EXPECT_EQ(i.symbols, (std::vector<std::string>{"a", "b"}));
         EXPECT_EQ(i.base, "HEAD");
         EXPECT_EQ(i.depth, 2u);
         EXPECT_EQ(i.max_sites, 500u);
         EXPECT_EQ(i.max_fanout, 200u);
       }},
      {"impact --diff-file - without --repo",
       {"impact", "--diff-file", "-", "--depth", "1"},
       [](const Cli& c) {
         // "-" is accepted as the value of --diff-file. --depth 1 is the low end of its 1..100
         // range.
         EXPECT_EQ(as<ImpactCmd>(c).diff_file, "-");
         EXPECT_EQ(as<ImpactCmd>(c).depth, 1u);
       }},
      {"impact with no target",
       {"impact"},
       [](const Cli& c) { EXPECT_TRUE(as<ImpactCmd>(c).symbols.empty()); }},
      {"the bounds of the numeric options are accepted",
       {"impact", "--depth", "100", "--max-sites", "1000000", "--max-fanout", "1"},
       [](const Cli& c) {
         // Each value sits at an accepted bound. The exit table shows that depth 4294967296 is
         // rejected as not in 1..100.
         EXPECT_EQ(as<ImpactCmd>(c).depth, 100u);
         EXPECT_EQ(as<ImpactCmd>(c).max_sites, 1000000u);
         EXPECT_EQ(as<ImpactCmd>(c).max_fanout, 1u);
       }},
      {"embed --max-chars at its lower bound",
       {"embed", "--max-chars", "200"},
       [](const Cli& c) { EXPECT_EQ(as<EmbedCmd>(c).max_chars, 200u); }},
      {"embed --max-chars at its upper bound",
       {"embed", "--max-chars=100000"},
       [](const Cli& c) { EXPECT_EQ(as<EmbedCmd>(c).max_chars, 100000u); }},
      {"search --limit at its bounds",
       {"search", "q", "--limit", "100000"},
       [](const Cli& c) { EXPECT_EQ(as<SearchCmd>(c).limit, 100000u); }},
      {"usage --days at its upper bound",
       {"usage", "--days", "36500"},
       [](const Cli& c) { EXPECT_EQ(as<UsageCmd>(c).days, 36500u); }},
      {"outline",
       {"outline", "r:a.rs", "--json"},
       [](const Cli& c) { EXPECT_TRUE(as<OutlineCmd>(c).json); }},
      {"span",
       {"span", "r:a.rs", "3:9"},
       [](const Cli& c) {
         // span takes two positionals in order: target first, then range.
         EXPECT_EQ(as<SpanCmd>(c).target, "r:a.rs");
         EXPECT_EQ(as<SpanCmd>(c).range, "3:9");
       }},
      {"--data-dir before the command",
       {"--data-dir", "/tmp/x", "stats"},
       [](const Cli& c) { EXPECT_EQ(c.data_dir, "/tmp/x"); }},
      {"--data-dir after the command",
       {"stats", "--data-dir=/tmp/x"},
       [](const Cli& c) { EXPECT_EQ(c.data_dir, "/tmp/x"); }},
      {"--data-dir after the query",
       {"search", "q", "--data-dir", "/d"},
       [](const Cli& c) { EXPECT_EQ(c.data_dir, "/d"); }},
      {"--data-dir not expanded at parse time",
       {"--data-dir", "~/idx", "stats"},
       [](const Cli& c) { EXPECT_EQ(c.data_dir, "~/idx"); }},
  };
  // SCOPED_TRACE tags every failure with the case name. An unexpected ParseExit is reported with
  // its status and text, and then `continue` skips the check.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse(c.args);
    if (auto* e = std::get_if<ParseExit>(&r)) {
      ADD_FAILURE() << "exit " << e->status << ": " << e->text;
      continue;
    }
    // At this point ParseExit has been ruled out, so the Cli alternative is the one present.
    c.check(std::get<Cli>(r));
  }
}

// Usage errors, help and version: the status (0 for standard output, 2 for standard error) and
// a piece of the text.
TEST(CliTest, ExitsWithHelpVersionAndUsageErrors) {
  // One exit case: the arguments, the expected status (0 for help and version, 2 for usage
  // errors), and a fragment that must appear in the text.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string text;
  };
  // With no arguments the top help is printed with status 2. "-V" is accepted only before a
  // command. Hyphen values are refused for --project when they could be an option, a global
  // option, "--" or "-h".
  const Case cases[] = {
      {"no arguments: top help", {}, 2, "Usage: korvane [OPTIONS] <COMMAND>"},
      {"-V", {"-V"}, 0, "korvane 0.1.8\n"},
      {"--version", {"--version"}, 0, "korvane 0.1.8\n"},
      {"--help", {"--help"}, 0, "korvane: local code search engine"},
      {"-h", {"-h"}, 0, "Commands:"},
      {"help", {"help"}, 0, "  org-sync      Sync and index every repo of a GitHub organization\n"},
      {"help search", {"help", "search"}, 0, "Usage: korvane search [OPTIONS] <QUERY>"},
      {"search --help", {"search", "--help"}, 0, "--limit <LIMIT>"},
      {"run --help", {"run", "--help"}, 0, "Usage: korvane run [OPTIONS] <COMMAND>..."},
      {"help of an unknown command", {"help", "nope"}, 2, "unrecognized subcommand 'nope'"},
      {"version after a command", {"stats", "-V"}, 2, "unexpected argument '-V' found"},
      {"unknown command", {"frobnicate"}, 2, "unrecognized subcommand 'frobnicate'"},
      {"unknown top-level option", {"--bogus", "stats"}, 2, "unexpected argument '--bogus' found"},
      {"unknown option", {"stats", "--bogus"}, 2, "unexpected argument '--bogus' found"},
      {"only the global option", {"--data-dir", "/x"}, 2, "requires a subcommand"},
      {"global option without value",
       {"--data-dir"},
       2,
       "a value is required for '--data-dir <DIR>'"},
      {"global option empty",
       {"--data-dir=", "stats"},
       2,
       "invalid value '' for '--data-dir <DIR>'"},
      {"global option twice",
       {"--data-dir", "a", "stats", "--data-dir", "b"},
       2,
       "cannot be used multiple times"},
      {"missing value", {"search", "q", "--limit"}, 2, "a value is required for '--limit <LIMIT>'"},
      {"negative limit",
       {"search", "q", "--limit", "-1"},
       2,
       "invalid value '-1' for '--limit <LIMIT>'"},
      {"negative limit after =",
       {"search", "q", "--limit=-1"},
       2,
       "invalid value '-1' for '--limit <LIMIT>'"},
      {"fractional limit", {"search", "q", "--limit", "1.5"}, 2, "invalid value '1.5'"},
      {"limit twice",
       {"search", "q", "--limit", "1", "--limit", "2"},
       2,
       "'--limit <LIMIT>' cannot be used multiple times"},
      {"flag twice", {"stats", "--json", "--json"}, 2, "'--json' cannot be used multiple times"},
      {"flag with a value", {"stats", "--json=yes"}, 2, "unexpected value 'yes' for '--json'"},
      {"two query words", {"search", "a", "b"}, 2, "unexpected argument 'b' found"},
      {"hyphen query", {"search", "-x"}, 2, "use '-- -x'"},
      {"missing query",
       {"search"},
       2,
       "the following required arguments were not provided:\n  <QUERY>"},
      {"empty index path", {"index", ""}, 2, "invalid value '' for '<REPO_PATH>'"},
      {"index without a path", {"index"}, 2, "<REPO_PATH>"},
      {"reindex with neither", {"reindex"}, 2, "<--repo <REPO>|--all>"},
      {"reindex with both",
       {"reindex", "--repo", "a", "--all"},
       2,
       "'--repo <REPO>' cannot be used with '--all'"},
      {"embed with both", {"embed", "--all", "--repo", "a"}, 2, "cannot be used with"},
      {"org-sync without --org", {"org-sync"}, 2, "--org <ORG>"},
      {"symbol without a name", {"symbol"}, 2, "<NAME>"},
      {"span with one value", {"span", "r:a"}, 2, "<RANGE>"},
      {"run with nothing", {"run"}, 2, "<COMMAND>..."},
      {"run --cwd alone", {"run", "--cwd", "/tmp"}, 2, "<COMMAND>..."},
      {"depth too large", {"impact", "--depth", "4294967296"}, 2, "4294967296 is not in 1..100"},
      {"max-sites too large", {"impact", "--max-sites", "18446744073709551616"}, 2, "too large"},
      {"port too large", {"serve", "--port", "65536"}, 2, "65536 is not in 0..65535"},
      {"bind a host name", {"serve", "--bind", "localhost"}, 2, "invalid IP address syntax"},
      {"bind with a port", {"serve", "--bind", "127.0.0.1:80"}, 2, "invalid IP address syntax"},
      {"hook without a name", {"hook"}, 2, "<WHICH>"},
      {"setup without a harness", {"setup"}, 2, "<HARNESS>"},
      {"sessions --project without value", {"sessions", "--project"}, 2, "a value is required"},
      // What may be an option of the command is one, not a value.
      {"sessions --project before an option",
       {"sessions", "--project", "--quiet"},
       2,
       "a value is required for '--project <PROJECT>'"},
      {"sessions --project before a global option",
       {"sessions", "--project", "--data-dir=x"},
       2,
       "a value is required for '--project <PROJECT>'"},
      {"sessions --project before --", {"sessions", "--project", "--"}, 2, "a value is required"},
      {"sessions --project before -h", {"sessions", "--project", "-h"}, 2, "a value is required"},
      {"global option before --version",
       {"--data-dir", "--version"},
       2,
       "a value is required for '--data-dir <DIR>'"},
      {"text that is not UTF-8", {"search", "\xff"}, 2, "invalid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse(c.args);
    auto* e = std::get_if<ParseExit>(&r);
    // A successful parse is itself a failure here. The message names the command that was parsed.
    if (!e) {
      ADD_FAILURE() << "parsed as " << command_name(std::get<Cli>(r).command);
      continue;
    }
    EXPECT_EQ(e->status, c.status);
    EXPECT_NE(e->text.find(c.text), std::string::npos) << e->text;
    // rfind with position 0 can only match at the start, so this is a starts-with check for
    // "error: ". The no-argument case is excluded because it prints the top help with status 2 and
    // no such prefix.
    if (c.status == 2 && !c.args.empty()) {
      EXPECT_EQ(e->text.rfind("error: ", 0), 0u) << e->text;
    }
  }
}

// Bytes that are not valid UTF-8 survive in a positional path and in --data-dir. The exit table
// shows the same kind of byte rejected as a search query, so the check depends on the argument.
TEST(CliTest, NonUtf8PathsAreKept) {
  auto r = parse({"index", "/src/\xff", "--data-dir", "/d\xfe"});
  ASSERT_TRUE(std::holds_alternative<Cli>(r));
  const Cli& cli = std::get<Cli>(r);
  EXPECT_EQ(std::get<IndexCmd>(cli.command).repo_path, "/src/\xff");
  EXPECT_EQ(cli.data_dir, "/d\xfe");
}

// The help screens carry the texts, value names and defaults of the table, in table order, and
// the two mended texts.
TEST(CliTest, HelpScreens) {
  // The command list in the spec must have the same order as the Commands variant, because the
  // variant index is a command's place in the table.
  const ProgramSpec& p = cli_command();
  ASSERT_EQ(p.commands.size(), 25u);
  const char* order[] = {"add",     "sync",    "sources", "remove",    "index",
                         "reindex", "search",  "embed",   "org-sync",  "embcas-stats",
                         "symbol",  "calls",   "hook",    "sessions",  "run",
                         "usage",   "compact", "stats",   "cas-stats", "serve",
                         "mcp",     "setup",   "impact",  "outline",   "span"};
  std::string top = render_help(p);
  // last holds the position of the previous command's row. Each row must appear after it, which
  // checks both presence and table order. If a name is missing, find returns npos, which fails the
  // presence check and also becomes last, so every later row fails the order check too.
  size_t last = 0;
  for (size_t i = 0; i < 25; ++i) {
    EXPECT_EQ(p.commands[i].name, order[i]);
    // The leading newline plus two spaces and the trailing space match only the command column.
    // For example, "sync" then cannot match inside "org-sync", and "stats" cannot match inside
    // "cas-stats".
    size_t at = top.find("\n  " + std::string(order[i]) + " ");
    EXPECT_NE(at, std::string::npos) << order[i];
    EXPECT_GT(at, last) << order[i];
    last = at;
  }
  // The global option row must match exactly, including its alignment and trailing newline.
  EXPECT_NE(top.find("--data-dir <DIR>  Data directory (shards/, cas/, repos/). Overrides "
                     "$KORVANE_DATA_DIR; default ~/.korvane\n"),
            std::string::npos);

  std::string search = render_command_help(p, *p.find("search"));
  // The value names list the choices, even though the parser accepts any text for these options.
  EXPECT_NE(search.find("--fusion <rrf|combmnz>"), std::string::npos);
  EXPECT_NE(search.find("--embedder <hash|rindex>"), std::string::npos);
  EXPECT_NE(search.find("[default: lexical]"), std::string::npos);
  EXPECT_NE(search.find("else a no-op reranker that keeps the fused order"), std::string::npos);
  // A result of npos means the text must be absent from the screen.
  EXPECT_EQ(search.find("OverlapReranker"), std::string::npos);
  // Every mode the command takes is in its help, bm25 included, and hybrid is not said to be
  // RRF alone.
  for (const char* mode : {"lexical (", "semantic (", "bm25 (", "hybrid ("}) {
    EXPECT_NE(search.find(mode), std::string::npos) << mode;
  }
  EXPECT_EQ(search.find("RRF fusion of both"), std::string::npos);

  std::string hook = render_command_help(p, *p.find("hook"));
  EXPECT_NE(hook.find("`hook session-start` is a SessionStart hook"), std::string::npos) << hook;
  EXPECT_NE(hook.find("session-start (act as the SessionStart hook)"), std::string::npos) << hook;

  std::string setup = render_command_help(p, *p.find("setup"));
  EXPECT_NE(setup.find("user (all projects), project (.mcp.json) or local"), std::string::npos);

  std::string impact = render_command_help(p, *p.find("impact"));
  EXPECT_NE(impact.find("--symbol <NAME>"), std::string::npos);
  EXPECT_NE(impact.find("--depth <DEPTH>"), std::string::npos);
  EXPECT_NE(impact.find("[default: 2]"), std::string::npos);

  std::string org = render_command_help(p, *p.find("org-sync"));
  // In the usage line, the required --org option is spelled out after [OPTIONS].
  EXPECT_NE(org.find("Usage: korvane org-sync [OPTIONS] --org <ORG>\n"), std::string::npos);

  std::string sources = render_command_help(p, *p.find("sources"));
  // sources has no positional arguments, so its help has no "Arguments:" section.
  EXPECT_EQ(sources.find("Arguments:"), std::string::npos);
}

}  // namespace
}  // namespace korvane::app
