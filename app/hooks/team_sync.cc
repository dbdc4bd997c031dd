#include "app/hooks/team_sync.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "app/hooks/protocol.h"
#include "app/hooks/rewrite.h"
#include "app/sessions/claude_dirs.h"
#include "core/file_util.h"

namespace korvane::hooks {

namespace fs = std::filesystem;

std::string_view team_sync_script() {
  static constexpr std::string_view kScript = R"SCRIPT(#!/usr/bin/env bash
# korvane team sync: a Claude Code PreToolUse hook for the korvane MCP tools.
#
# Right before each korvane tool call it sends this repository's uncommitted work (changes to
# tracked files and untracked files, as a binary diff against a commit the server has) to a
# shared korvane server, so that the answer includes the developer's own working tree.
#
# Needs only git and curl. It prints nothing and always exits 0: a hook's output would land in
# the agent's context, and a failing hook must never block the tool call.
#
# Environment:
#   KORVANE_URL    the server's base URL, for example https://korvane.example.com:7717
#   KORVANE_TOKEN  a bearer token (an ACL entry with a "user")
#   KORVANE_USER   only with a shared token: the user name to act as
# Plain http:// is used only for this machine (localhost, 127.x.x.x, [::1]) unless
# KORVANE_ALLOW_HTTP=1: the token and the code would otherwise cross the network readable.

exec >/dev/null 2>&1
cat >/dev/null

[ -n "${KORVANE_URL:-}" ] || exit 0
command -v git >/dev/null || exit 0
command -v curl >/dev/null || exit 0

url=${KORVANE_URL,,}
if [[ $url != https://* && ${KORVANE_ALLOW_HTTP:-} != 1 ]]; then
  hostport=${url#*://}
  hostport=${hostport%%[/?#]*}
  hostport=${hostport##*@}
  if [[ $hostport == \[* ]]; then
    host=${hostport%%]*}
    host=${host#[}
  else
    host=${hostport%%:*}
  fi
  case $host in
    localhost | ::1) ;;
    *) [[ $host =~ ^127\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}$ ]] || exit 0 ;;
  esac
fi

cd "${CLAUDE_PROJECT_DIR:-.}" || exit 0
top=$(git rev-parse --show-toplevel) || exit 0
cd "$top" || exit 0
gitdir=$(git rev-parse --absolute-git-dir) || exit 0
origin=$(git config --get remote.origin.url) || exit 0
# Credentials written into the remote URL (https://user:token@host/...) stay on this machine.
if [[ $origin == *://* ]]; then
  scheme=${origin%%://*}
  rest=${origin#*://}
  authority=${rest%%/*}
  path=${rest:${#authority}}
  origin="$scheme://${authority##*@}$path"
fi

base=
for ref in origin/HEAD origin/main origin/master '@{upstream}'; do
  base=$(git merge-base HEAD "$ref") && [ -n "$base" ] && break
  base=
done
[ -n "$base" ] || exit 0

# A scratch copy of the real index: the developer's own index is never touched, and its stat
# cache keeps `add -A` from hashing unchanged files. The copy keeps the index's modification
# time: git trusts an entry's stat data only when the file is older than the index, and a copy
# dated now would hide a same-size edit made within the timestamp granularity of the last index
# write, so the patch would depend on timing rather than on the work.
index="$gitdir/korvane-team.$$.index"
patch="$gitdir/korvane-team.$$.patch"
trap 'rm -f "$index" "$patch"' EXIT
cp -p "$gitdir/index" "$index" || { rm -f "$index"; exit 0; }
GIT_INDEX_FILE=$index git add -A || exit 0
GIT_INDEX_FILE=$index git diff --cached --binary --no-color --no-ext-diff "$base" >"$patch" || exit 0

hash=$(git hash-object "$patch") || exit 0
signature="$base $hash"
sent="$gitdir/korvane-team.sent"
if [ -f "$sent" ] && [ "$(cat "$sent")" = "$signature" ]; then
  exit 0
fi

# Headers go to curl on its standard input (printf is a builtin), so the token never shows on a
# command line.
headers() {
  if [ -n "${KORVANE_TOKEN+set}" ]; then printf 'Authorization: Bearer %s\n' "$KORVANE_TOKEN"; fi
  if [ -n "${KORVANE_USER+set}" ]; then printf 'X-Korvane-User: %s\n' "$KORVANE_USER"; fi
  printf 'X-Korvane-Repo: %s\n' "$origin"
  printf 'X-Korvane-Base: %s\n' "$base"
  printf 'Content-Type: text/x-diff\n'
}
status=$(headers | curl -sS -m 10 -o /dev/null -w '%{http_code}' -X POST -H @- \
  --data-binary "@$patch" "${KORVANE_URL%/}/team/worktree")

# 2xx: accepted; 404: the server does not index this repository (not retried until the work
# changes). Anything else (409 while the server lacks the base commit, network failures) is
# tried again at the next tool call.
case $status in
  2?? | 404) printf '%s' "$signature" >"$sent" ;;
esac
exit 0
)SCRIPT";
  return kScript;
}

std::string team_sync_fragment(std::string_view hook_command) {
  std::string escaped;
  for (char c : hook_command) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  std::string command;
  for (char c : escaped) {
    if (c == '"') command += '\\';
    command += c;
  }
  return "  \"hooks\": {\n"
         "    \"PreToolUse\": [\n"
         "      {\n"
         "        \"matcher\": \"mcp__korvane__.*\",\n"
         "        \"hooks\": [\n"
         "          { \"type\": \"command\", \"command\": \"" +
         command +
         "\", \"timeout\": 60 }\n"
         "        ]\n"
         "      }\n"
         "    ]\n"
         "  }\n";
}

Status install_team_sync_hook(bool print_only) {
  std::string hook;
  std::string path;
  std::string out;
  if (print_only) {
    hook = "bash ~/.claude/hooks/korvane-team-sync.sh";
  } else {
    std::optional<std::string> claude = sessions::default_claude_dir();
    if (!claude) return Error("resolving the Claude config dir (set CLAUDE_CONFIG_DIR)");
    fs::path dir = fs::path(*claude) / "hooks";
    path = (dir / "korvane-team-sync.sh").string();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Error::from_errno("creating " + dir.string(), ec.value());
    Result<std::string> old = read_file(path);
    if (old.ok() && *old == team_sync_script()) {
      out += path + " is already up to date\n";
    } else {
      // Through a temporary file and a rename, created executable: a hook that starts while the
      // script is being replaced runs the old or the new script whole.
      Status w = atomic_write(path, team_sync_script(), [](const std::string& tmp) -> Status {
        if (::chmod(tmp.c_str(), 0755) != 0) {
          return Error::from_errno("setting the mode of " + tmp, errno);
        }
        return ok_status();
      });
      if (!w.ok()) return std::move(w).error().context("writing " + path);
      out += "wrote " + path + "\n";
    }
    (void)::chmod(path.c_str(), 0755);
    hook = "bash " + shell_path(path, true);
  }
  out += "\n";
  if (print_only) {
    out +=
        "Team worktree sync (nothing written with --print-only): the script would go to\n"
        "~/.claude/hooks/korvane-team-sync.sh. To use it, the environment needs\n";
  } else {
    out += "Team worktree sync: add this PreToolUse entry to your Claude Code settings.json\n(" +
           path + "). The environment needs\n";
  }
  out +=
      "KORVANE_URL (the server), and with one shared token also KORVANE_TOKEN + KORVANE_USER:\n\n";
  out += team_sync_fragment(hook);
  return print_out(out);
}

}  // namespace korvane::hooks
