#!/usr/bin/env bash
# Merge of every shard of the command-line corpus (the twelve git repositories of cli_latency.sh)
# into one, timed as a whole `korvane compact --max-shards 1` process. The corpus is indexed once
# per binary, one shard a repository, and kept; every timed run starts from a fresh copy of that
# data folder (hyperfine's --prepare, not timed). With a second binary both are timed in the same
# hyperfine run, alternating, and the statistics they leave are compared.
#
#   bench/compact_shards.sh [KORVANE_BIN [BEFORE_BIN]]
#
# KORVANE_BIN defaults to build/release/app/korvane. Work folder: $KORVANE_BENCH_DIR, default
# /tmp/korvane-cli-bench (corpus/ is shared with cli_latency.sh and kept). Runs per binary:
# $KORVANE_BENCH_RUNS (default 10). Needs git, hyperfine.
set -euo pipefail

bin=$(realpath "${1:-$(dirname "$0")/../build/release/app/korvane}")
before=${2:+$(realpath "$2")}
cd "$(dirname "$0")/.."
here=$PWD
work=${KORVANE_BENCH_DIR:-/tmp/korvane-cli-bench}
runs=${KORVANE_BENCH_RUNS:-10}
for tool in git hyperfine; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 2; }
done
corpus=$work/corpus

# shellcheck source=bench/cli_corpus.sh
source "$here/bench/cli_corpus.sh"
# shellcheck source=bench/git_corpus.sh
source "$here/bench/git_corpus.sh"
build_corpus
count_corpus
echo "corpus: $files files, $mb MB in $(find "$corpus" -mindepth 1 -maxdepth 1 -type d | wc -l) repositories"

# pristine NAME BIN: the corpus indexed by BIN, one shard a repository, made once.
pristine() {
  local b=$2 dir=$work/compact-pristine-$1 d
  if [ ! -f "$dir/.done" ] || [ "$dir/.done" -ot "$b" ]; then
    rm -rf "$dir"
    for d in "$corpus"/*/; do
      "$b" --data-dir "$dir" index "$d" >/dev/null
    done
    touch "$dir/.done"
  fi
}

args=(--runs "$runs" --warmup 1 --export-markdown "$work/compact-result.md")
pristine new "$bin"
args+=(--prepare "rm -rf '$work/compact-new' && cp -a '$work/compact-pristine-new' '$work/compact-new' && sync"
  --command-name after "'$bin' --data-dir '$work/compact-new' compact --max-shards 1")
if [ -n "$before" ]; then
  pristine old "$before"
  args+=(--prepare "rm -rf '$work/compact-old' && cp -a '$work/compact-pristine-old' '$work/compact-old' && sync"
    --command-name before "'$before' --data-dir '$work/compact-old' compact --max-shards 1")
fi
hyperfine "${args[@]}"

shards=$(find "$work/compact-new/shards" -name 'shard-*.vrsk' | wc -l)
[ "$shards" -eq 1 ] || { echo "compact left $shards shards" >&2; exit 1; }
if [ -n "$before" ]; then
  diff <("$bin" --data-dir "$work/compact-new" stats | grep -v -e took -e bytes) \
    <("$before" --data-dir "$work/compact-old" stats | grep -v -e took -e bytes) ||
    { echo "the two binaries leave different statistics" >&2; exit 1; }
fi
