#!/usr/bin/env bash
# Whole-process latency of the Claude Code hooks on an unchanged, indexed working tree, one git
# repository per language built from sources on this machine (libstdc++ headers, Python's
# standard library, the Rust crates of Debian's cargo registry, the Go sources that golang-*-dev
# packages install under /usr/share/gocode/src when any is installed, the JavaScript of the MCP SDK and the TypeScript of zod in
# node_modules, java.util of the JDK's src.zip when a JDK is installed). Each hook gets the JSON
# object Claude Code writes on its standard input.
#
#   bench/hook_latency.sh [KORVANE_BIN [OTHER_BIN]]
#
# KORVANE_BIN defaults to build/release/app/korvane; with OTHER_BIN (an earlier build, say) both
# are measured side by side in one run over the same index. KORVANE_BENCH_ONLY: a space-separated
# list of repository names (cpp python rust go javascript typescript java) to measure only those.
# Work folder: $KORVANE_BENCH_DIR,
# default /tmp/korvane-hook-bench (corpus/ is kept between runs; the index is rebuilt every run).
# Needs git, hyperfine and jq; prints a Markdown table of median / maximum wall times of
# KORVANE_BENCH_RUNS (50) calls with mean CPU times in brackets, in milliseconds.
set -euo pipefail

bin=$(realpath "${1:-$(dirname "$0")/../build/release/app/korvane}")
other=${2:+$(realpath "$2")}
cd "$(dirname "$0")/.."
work=${KORVANE_BENCH_DIR:-/tmp/korvane-hook-bench}
runs=${KORVANE_BENCH_RUNS:-50}
for tool in git hyperfine jq; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 2; }
done
for b in "$bin" ${other:+"$other"}; do
  [ -x "$b" ] || { echo "no korvane binary at $b" >&2; exit 2; }
done

corpus=$work/corpus
data=$work/data
payloads=$work/payloads
# Go: every package of the golang-*-dev sources installed, when any holds a .go file.
go_src=
if [ -n "$(find /usr/share/gocode/src -name '*.go' -print -quit 2>/dev/null)" ]; then
  go_src=/usr/share/gocode/src
fi

# name | source folder | folders left out | file read (relative) | identifier searched
repos=$(cat <<R
cpp|/usr/include/c++||$(cd /usr/include/c++ && ls | sort -V | tail -1)/bits/stl_vector.h|_M_realloc_insert
python|/usr/lib/python3.11|site-packages dist-packages test|typing.py|_GenericAlias
rust|/usr/share/cargo/registry||$(cd /usr/share/cargo/registry && ls -d blake3-* | head -1)/src/lib.rs|compress_subtree_wide
javascript|node_modules/@modelcontextprotocol/sdk/dist/esm||server/index.js|setRequestHandler
typescript|node_modules/zod/src||v4/core/schemas.ts|ZodStringFormat
R
)
# Java: java.util of the first JDK whose sources are installed, unpacked once into the work folder.
java_zip=
for z in /usr/lib/jvm/*/lib/src.zip; do [ -r "$z" ] && { java_zip=$z; break; }; done
if [ -n "$java_zip" ] && command -v unzip >/dev/null; then
  java_src=$work/java-src
  [ -d "$java_src/java.base/java/util" ] ||
    { mkdir -p "$java_src" && unzip -q -o "$java_zip" 'java.base/java/util/*' -d "$java_src"; }
  repos+=$'\n'"java|$java_src/java.base/java/util||HashMap.java|putVal"
fi
if [ -n "$go_src" ]; then
  # The first file over 20 kB with an exported function, and that function's name.
  go_file=$(cd "$go_src" && find . -name '*.go' -size +20k -not -name '*_test.go' | sort |
    xargs grep -l '^func [A-Z]' | sed -n 1p)
  go_ident=$(grep -m1 -o '^func [A-Z][A-Za-z0-9_]*' "$go_src/$go_file" | cut -d' ' -f2)
  repos+=$'\n'"go|$go_src||${go_file#./}|$go_ident"
fi

if [ -n "${KORVANE_BENCH_ONLY:-}" ]; then
  repos=$(while IFS='|' read -r name rest; do
    case " $KORVANE_BENCH_ONLY " in *" $name "*) echo "$name|$rest" ;; esac
  done <<<"$repos")
  [ -n "$repos" ] || { echo "no repository named in KORVANE_BENCH_ONLY" >&2; exit 2; }
fi

# shellcheck source=bench/git_corpus.sh
source "$(dirname "$0")/git_corpus.sh"

hook_json() {  # tool name, cwd, tool input (a JSON object)
  jq -cn --arg tool "$1" --arg cwd "$2" --argjson input "$3" \
    '{session_id:"5c1e2d3a-bench", transcript_path:"/tmp/bench.jsonl", cwd:$cwd,
      permission_mode:"default", hook_event_name:"PreToolUse", tool_name:$tool,
      tool_input:$input}'
}

build_corpus
rm -rf "$data" "$payloads"
mkdir -p "$payloads"
while IFS='|' read -r name _ _ _ _; do
  "$bin" --data-dir "$data" index "$corpus/$name" >/dev/null
done <<<"$repos"

# Hyperfine's median and maximum wall time of one shell command and, in brackets, its mean CPU
# time (user and system; less sensitive to a loaded machine), in milliseconds. Before each run
# the Read hook's memory of denied files is cleared, so that every run is a first Read of its
# session (a Read the session was turned away from before goes ahead).
median_ms() {
  hyperfine --style none --warmup 3 --runs "$runs" -i --prepare "rm -f $data/hook/*.read" \
    --export-json "$work/h.json" "$1" >/dev/null 2>&1
  jq -r '.results[0] | "\(.median * 10000 | round / 10) / \(.max * 10000 | round / 10) (\((.user + .system) * 10000 | round / 10))"' \
    "$work/h.json"
}

cell() {  # one payload through every binary: "a" or "a / b"
  local hook=$1 payload=$2 out=""
  local expect
  # A Bash denial is remembered per session: the second one of a command carries the hint. A
  # Read is turned away once a session: its memory is cleared before each call.
  rm -f "$data"/hook/*.read
  "$bin" --data-dir "$data" hook "$hook" <"$payload" >/dev/null
  rm -f "$data"/hook/*.read
  expect=$("$bin" --data-dir "$data" hook "$hook" <"$payload")
  [ -n "$expect" ] || { echo "hook $hook let $payload through" >&2; exit 1; }
  for b in "$bin" ${other:+"$other"}; do
    rm -f "$data"/hook/*.read
    [ "$("$b" --data-dir "$data" hook "$hook" <"$payload")" = "$expect" ] ||
      { echo "$b answers $payload differently" >&2; exit 1; }
    out+="${out:+ / }$(median_ms "$b --data-dir $data hook $hook < $payload")"
  done
  echo "$out"
}

files=0
echo "korvane: $bin${other:+ / $other}; $(uptime | sed 's/.*load/load/')"
echo
# The process start-up share of each figure: the same binary printing its version.
startup=""
for b in "$bin" ${other:+"$other"}; do
  startup+="${startup:+ / }$(median_ms "$b --version")"
done
echo "start-up (\`korvane --version\`, ms): $startup"
echo
echo "| repository | files | hook read (ms) | hook bash \`grep -rn\` (ms) | hook bash \`grep -n\` file (ms) |"
echo "|---|---:|---:|---:|---:|"
while IFS='|' read -r name _ _ file ident; do
  repo=$corpus/$name
  files=$(git -C "$repo" ls-files | wc -l)
  [ -f "$repo/$file" ] || { echo "missing $repo/$file" >&2; exit 2; }
  hook_json Read "$repo" "$(jq -cn --arg f "$repo/$file" '{file_path:$f}')" \
    >"$payloads/$name-read.json"
  hook_json Bash "$repo" "$(jq -cn --arg c "grep -rn \"$ident\" ." \
    '{command:$c, description:"Search for the identifier"}')" >"$payloads/$name-grep-r.json"
  hook_json Bash "$repo" "$(jq -cn --arg c "grep -n \"$ident\" $file" \
    '{command:$c, description:"Search the file"}')" >"$payloads/$name-grep-file.json"
  echo "| $name | $files | $(cell read "$payloads/$name-read.json") |" \
    "$(cell bash "$payloads/$name-grep-r.json") | $(cell bash "$payloads/$name-grep-file.json") |"
done <<<"$repos"
