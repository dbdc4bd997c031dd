#!/usr/bin/env bash
# Re-index of one commit on a large repository, timed as a whole `korvane reindex --repo` process.
# The repository is a large source tree committed once (A); a second commit (B) edits one file and
# removes another. The data folder is indexed at A once per binary and kept; every timed run starts
# from a fresh copy of it (hyperfine's --prepare, not timed), so each run takes in the same commit:
# one shard written, two documents tombstoned, the state saved. With a second binary both are
# timed in the same hyperfine run, alternating, and their answers after the run are compared.
#
#   bench/reindex_commit.sh [KORVANE_BIN [BEFORE_BIN]]
#
# KORVANE_BIN defaults to build/release/app/korvane. $KORVANE_BENCH_SRC is the tree (default
# /usr/lib/python3.11, about 2,000 files; /usr/include is larger), $KORVANE_BENCH_DIR the work
# folder (default /tmp/korvane-reindex-bench; the repository is kept across runs of the script),
# $KORVANE_BENCH_RUNS the runs per binary (default 15). Needs git, hyperfine.
set -euo pipefail

bin=$(realpath "${1:-$(dirname "$0")/../build/release/app/korvane}")
before=${2:+$(realpath "$2")}
src=${KORVANE_BENCH_SRC:-/usr/lib/python3.11}
work=${KORVANE_BENCH_DIR:-/tmp/korvane-reindex-bench}
runs=${KORVANE_BENCH_RUNS:-15}
for tool in git hyperfine; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 2; }
done
[ -d "$src" ] || { echo "missing source tree $src" >&2; exit 2; }

export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null GIT_AUTHOR_NAME=bench \
  GIT_AUTHOR_EMAIL=bench@localhost GIT_COMMITTER_NAME=bench GIT_COMMITTER_EMAIL=bench@localhost \
  GIT_AUTHOR_DATE=2026-01-01T00:00:00Z GIT_COMMITTER_DATE=2026-01-01T00:00:00Z
repo=$work/repo
mkdir -p "$work"
if [ ! -f "$work/commits" ]; then
  rm -rf "$repo"
  mkdir -p "$repo"
  tar -C "$src" -cf - --exclude=__pycache__ --exclude=.git . | tar -C "$repo" -xf -
  git -C "$repo" init -q -b main
  git -C "$repo" add -A -f
  git -C "$repo" commit -q -m A
  a=$(git -C "$repo" rev-parse HEAD)
  # The files the second commit edits and removes: fixed picks among the tracked files.
  mapfile -t files < <(git -C "$repo" ls-files | sort)
  edit=${files[$((${#files[@]} / 3))]}
  gone=${files[$((${#files[@]} * 2 / 3))]}
  printf '\n# reindex-bench marker\n' >>"$repo/$edit"
  git -C "$repo" rm -q "$gone"
  git -C "$repo" commit -q -a -m B
  echo "$a $edit $gone" >"$work/commits"
fi
read -r a edit gone <"$work/commits"
echo "repository: $(git -C "$repo" ls-files | wc -l) files from $src; B edits $edit, removes $gone"

# pristine NAME BIN: the data folder of BIN indexed at commit A, made once.
pristine() {
  local name=$1 b=$2 dir=$work/pristine-$1
  if [ ! -f "$dir/repos/big.json" ] || [ "$dir/.bin" -ot "$b" ]; then
    rm -rf "$dir"
    git -C "$repo" checkout -q --detach "$a"
    "$b" --data-dir "$dir" index "$repo" --name big >/dev/null
    git -C "$repo" checkout -q main
    touch "$dir/.bin"
  fi
}

args=(--runs "$runs" --warmup 1 --export-markdown "$work/result.md")
pristine new "$bin"
args+=(--prepare "rm -rf '$work/data-new' && cp -a '$work/pristine-new' '$work/data-new' && sync"
  --command-name after "'$bin' --data-dir '$work/data-new' reindex --repo big")
if [ -n "$before" ]; then
  pristine old "$before"
  args+=(--prepare "rm -rf '$work/data-old' && cp -a '$work/pristine-old' '$work/data-old' && sync"
    --command-name before "'$before' --data-dir '$work/data-old' reindex --repo big")
fi
hyperfine "${args[@]}"

# The run took in B: the removed file is gone and the edit is found.
"$bin" --data-dir "$work/data-new" search "reindex-bench marker" | grep -q "$edit" ||
  { echo "the edit of $edit is not found after the re-index" >&2; exit 1; }
if "$bin" --data-dir "$work/data-new" span "big:$gone" 1 >/dev/null 2>&1; then
  echo "$gone is still served after the re-index" >&2
  exit 1
fi
if [ -n "$before" ]; then
  diff <("$bin" --data-dir "$work/data-new" stats | grep -v -e took -e bytes) \
    <("$before" --data-dir "$work/data-old" stats | grep -v -e took -e bytes) ||
    { echo "the two binaries leave different statistics" >&2; exit 1; }
fi
