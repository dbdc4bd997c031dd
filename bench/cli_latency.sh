#!/usr/bin/env bash
# Whole-process latency of the command line against csearch and ripgrep, and first-index
# throughput, over a corpus of twelve git repositories built from sources on this machine
# (system headers, Python's and Perl's standard libraries, GoogleTest, tree-sitter grammars).
#
#   bench/cli_latency.sh [KORVANE_BIN [BEFORE_BIN]]
#
# KORVANE_BIN defaults to build/release/app/korvane; BEFORE_BIN, when given, is timed in the same
# run (after KORVANE_BIN for each measure) in a column of its own and uses the same index. Work folder: $KORVANE_BENCH_DIR, default
# /tmp/korvane-cli-bench (corpus/ is kept between runs; the index is rebuilt every run). Needs
# git, hyperfine, cindex/csearch (Debian codesearch), rg and jq; prints a Markdown table.
set -euo pipefail

bin=$(realpath "${1:-$(dirname "$0")/../build/release/app/korvane}")
before=${2:+$(realpath "$2")}
cd "$(dirname "$0")/.."
work=${KORVANE_BENCH_DIR:-/tmp/korvane-cli-bench}
runs=${KORVANE_BENCH_RUNS:-30}
for tool in git hyperfine cindex csearch rg jq; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 2; }
done
[ -x "$bin" ] || { echo "no korvane binary at $bin" >&2; exit 2; }
[ -z "$before" ] || [ -x "$before" ] || { echo "no korvane binary at $before" >&2; exit 2; }

corpus=$work/corpus
data=$work/data
export CSEARCHINDEX=$work/csearchindex

# shellcheck source=bench/cli_corpus.sh
source "$(dirname "$0")/cli_corpus.sh"

# shellcheck source=bench/git_corpus.sh
source "$(dirname "$0")/git_corpus.sh"

build_corpus
count_corpus

# First index: every repository in turn into a fresh data folder; wall time summed, peak RSS max.
rm -rf "$data"
total_s=0
peak_kb=0
for d in "$corpus"/*/; do
  out=$( { /usr/bin/time -f '%e %M' "$bin" --data-dir "$data" index "$d" >/dev/null; } 2>&1 | tail -1)
  total_s=$(awk -v a="$total_s" -v b="${out% *}" 'BEGIN{print a+b}')
  ((${out#* } > peak_kb)) && peak_kb=${out#* }
done
rm -f "$CSEARCHINDEX"
cs_start=$(date +%s.%N)
cindex "$corpus"/*/ >/dev/null 2>&1
cs_s=$(awk -v a="$cs_start" -v b="$(date +%s.%N)" 'BEGIN{print b-a}')

median_ms() {  # hyperfine median of one command, in milliseconds
  hyperfine -N --style none --warmup 3 --runs "$runs" -i --export-json "$work/h.json" "$1" \
    >/dev/null 2>&1
  jq -r '.results[0].median * 1000 | . * 100 | round / 100' "$work/h.json"
}

q() { printf '%q' "$1"; }
echo "corpus: $(ls "$corpus" | wc -l) repositories, $files files, $mb MB; korvane: $bin${before:+; before: $before}"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
if [ -n "$before" ]; then
  echo "| measure | korvane | before | csearch -l | rg -l | korvane / csearch |"
  echo "|---|---:|---:|---:|---:|---:|"
else
  echo "| measure | korvane | csearch -l | rg -l | korvane / csearch |"
  echo "|---|---:|---:|---:|---:|"
fi
# One row: the label, korvane's median (and the before binary's when given), then the others.
row() {
  local label=$1 kq=$2
  shift 2
  local k b=""
  k=$(median_ms "$bin --data-dir $data $kq")
  [ -z "$before" ] || b="$(median_ms "$before --data-dir $data $kq") | "
  local rest="" cs=""
  for cmd in "$@"; do
    local m=""
    [ -z "$cmd" ] || m=$(median_ms "$cmd")
    [ -n "$cs" ] || cs=${m:--}
    rest+=" $m |"
  done
  # The ratio the command line is held to: korvane's median over csearch's, same run.
  local ratio=""
  [ "$cs" = "-" ] || ratio=$(awk -v a="$k" -v b="$cs" 'BEGIN{printf "%.2f", a/b}')
  echo "| $label | $k | $b${rest# } $ratio |"
}
# label | korvane query | csearch arguments | rg arguments (hyperfine splits these as a shell
# would: quote backslashes)
cases=$(cat <<'C'
selective identifier|pthread_mutex_timedlock|-l pthread_mutex_timedlock|-l -F pthread_mutex_timedlock
selective identifier|SimpleXMLRPCServer|-l SimpleXMLRPCServer|-l -F SimpleXMLRPCServer
selective identifier|__cxa_guard_acquire|-l __cxa_guard_acquire|-l -F __cxa_guard_acquire
selective identifier (absent here)|ErrNotFound|-l ErrNotFound|-l -F ErrNotFound
common word|return|-l return|-l -F return
case-insensitive literal|case:no MUTEX_INITIALIZER|-l -i MUTEX_INITIALIZER|-l -i -F MUTEX_INITIALIZER
regex with a literal|/memcpy\s*\(/|-l 'memcpy\s*\('|-l 'memcpy\s*\('
C
)
while IFS='|' read -r label kq cargs rargs; do
  row "search: $label, \`$kq\` (ms)" "search $(q "$kq")" "csearch $cargs" \
    "rg --no-config $rargs $corpus"
done <<<"$cases"
row "\`--version\` (ms)" --version "" ""
pad=${before:+ |}
echo "| first index (MB/s) | $(awk -v b="$bytes" -v s="$total_s" 'BEGIN{printf "%.1f", b/1e6/s}') |$pad $(awk -v b="$bytes" -v s="$cs_s" 'BEGIN{printf "%.1f", b/1e6/s}') (cindex) | | |"
echo "| first index, wall (s) | $total_s |$pad $(printf '%.1f' "$cs_s") (cindex) | | |"
echo "| first index, peak RSS (MB) | $((peak_kb / 1024)) |$pad | | |"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
