#!/usr/bin/env bash
# Compares the lexical search with ripgrep over a folder: for each query, the (path, line) pairs
# of the hits (no limits) must equal the lines rg reports for the same search, or be a subset of
# them when the search says it cut something.
#
#   bench/compare_rg.sh [FOLDER] [SEARCH_BENCH]
#
# FOLDER defaults to /usr/include; SEARCH_BENCH to build/release/bench/search_bench. The index is
# kept under /tmp/korvane-compare-<folder name> (remove it to re-index).
set -euo pipefail

folder=$(cd "${1:-/usr/include}" && pwd)
bench=${2:-build/release/bench/search_bench}
index=/tmp/korvane-compare-$(basename "$folder")
command -v rg >/dev/null || { echo "rg is not installed" >&2; exit 2; }
[ -x "$bench" ] || { echo "no search_bench at $bench" >&2; exit 2; }

# query language ~~ rg arguments (one search per line)
queries=$(cat <<'Q'
pthread_mutex_lock ~~ -i -F pthread_mutex_lock
EINVAL ~~ -F EINVAL
case:no size_t ~~ -i -F size_t
"static inline" ~~ -i -F 'static inline'
struct ~~ -i -F struct
/memcpy\s*\(/ ~~ 'memcpy\s*\('
/^#define [A-Z_]+_H$/ ~~ '^#define [A-Z_]+_H$'
/(?i)todo|fixme/ ~~ '(?i)todo|fixme'
/(?mi)deprecated/ ~~ '(?mi)deprecated'
/\b(uint|int)(8|16|32|64)_t\b/ ~~ '\b(uint|int)(8|16|32|64)_t\b'
/[A-Z]{5,}_MAX\b/ ~~ '[A-Z]{5,}_MAX\b'
ab ~~ -i -F ab
Q
)

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
while IFS= read -r line; do
  q=${line%% ~~ *}
  args=${line#* ~~ }
  "$bench" --folder "$folder" --index "$index" --hits "$q" 2>"$tmp/err" | sort -u >"$tmp/ours"
  (cd "$folder" && eval rg --no-config --no-heading --with-filename --line-number --text \
      --no-ignore --hidden --max-filesize 4M "$args" . || true) |
    sed -E 's|^\./||; s|^([^:]*):([0-9]+):.*|\1:\2|' | sort -u >"$tmp/rg"
  ours=$(wc -l <"$tmp/ours")
  theirs=$(wc -l <"$tmp/rg")
  if grep -q truncated "$tmp/err"; then
    extra=$(comm -23 "$tmp/ours" "$tmp/rg" | wc -l)
    status=$([ "$extra" -eq 0 ] && echo "ok (truncated, subset)" || echo "DIFF")
  elif cmp -s "$tmp/ours" "$tmp/rg"; then
    status=ok
  else
    status=DIFF
  fi
  printf '%-45s korvane %7d  rg %7d  %s\n' "$q" "$ours" "$theirs" "$status"
  if [[ $status == DIFF ]]; then
    fail=1
    diff "$tmp/ours" "$tmp/rg" | head -5
  fi
done <<<"$queries"
exit $fail
