#!/usr/bin/env bash
# The run after a killed re-index, against a fresh index of the repository. The repository is a
# large source tree committed once (A); a second commit (B) edits one file and removes another.
# The data folder is indexed at A; a `reindex --repo` of B is killed once its shard took its name
# (strace's fault injection kills it at its first fdatasync of a shard file: its first tombstone
# write, before the state names B), and HEAD is moved back to A. Timed from a fresh copy of that
# folder each run (hyperfine's --prepare, not timed): the next `reindex --repo` (the recovery), and
# a fresh `index` of A into an empty data folder. With a second binary its recovery is timed too,
# from a folder its own killed run left; the answers of each recovered folder are then compared
# with the fresh index's.
#
#   bench/reindex_recovery.sh [KORVANE_BIN [BEFORE_BIN]]
#
# KORVANE_BIN defaults to build/release/app/korvane. $KORVANE_BENCH_SRC is the tree (default
# /usr/lib/python3.11), $KORVANE_BENCH_DIR the work folder (default /tmp/korvane-recovery-bench;
# the repository is kept across runs of the script), $KORVANE_BENCH_RUNS the runs per command
# (default 10). Needs git, hyperfine, strace.
set -euo pipefail

bin=$(realpath "${1:-$(dirname "$0")/../build/release/app/korvane}")
before=${2:+$(realpath "$2")}
src=${KORVANE_BENCH_SRC:-/usr/lib/python3.11}
work=${KORVANE_BENCH_DIR:-/tmp/korvane-recovery-bench}
runs=${KORVANE_BENCH_RUNS:-10}
for tool in git hyperfine strace; do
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
  mapfile -t files < <(git -C "$repo" ls-files | sort)
  edit=${files[$((${#files[@]} / 3))]}
  gone=${files[$((${#files[@]} * 2 / 3))]}
  printf '\n# recovery-bench marker\n' >>"$repo/$edit"
  git -C "$repo" rm -q "$gone"
  git -C "$repo" commit -q -a -m B
  b=$(git -C "$repo" rev-parse HEAD)
  echo "$a $b $edit $gone" >"$work/commits"
fi
read -r a b edit gone <"$work/commits"
echo "repository: $(git -C "$repo" ls-files | wc -l) files from $src; B edits $edit, removes $gone"

# killed NAME BIN: the data folder of BIN indexed at A, then its re-index of B killed with its
# shard in place; made once per binary.
killed() {
  local name=$1 exe=$2 dir=$work/killed-$1
  if [ ! -f "$dir/repos/big.json" ] || [ "$dir/.bin" -ot "$exe" ]; then
    rm -rf "$dir"
    git -C "$repo" checkout -q --detach "$a"
    "$exe" --data-dir "$dir" index "$repo" --name big >/dev/null
    git -C "$repo" checkout -q --detach "$b"
    local status=0
    strace -f -qq -o /dev/null -e trace=fdatasync \
      -e inject=fdatasync:signal=KILL:when=1 \
      "$exe" --data-dir "$dir" reindex --repo big >/dev/null 2>&1 || status=$?
    [ "$status" = 137 ] || { echo "the re-index of $name was not killed ($status)" >&2; exit 1; }
    # Readers see B: the edit is found.
    "$exe" --data-dir "$dir" search "recovery-bench marker" | grep -q "$edit" ||
      { echo "the killed run of $name left no shard in place" >&2; exit 1; }
    rm -f "$dir"/repos/*.lock
    touch "$dir/.bin"
  fi
}

killed new "$bin"
[ -z "$before" ] || killed old "$before"
git -C "$repo" checkout -q --detach "$a"

args=(--runs "$runs" --warmup 1 --export-markdown "$work/result.md")
args+=(--prepare "rm -rf '$work/data-new' && cp -a '$work/killed-new' '$work/data-new' && sync"
  --command-name "recovery after" "'$bin' --data-dir '$work/data-new' reindex --repo big")
if [ -n "$before" ]; then
  args+=(--prepare "rm -rf '$work/data-old' && cp -a '$work/killed-old' '$work/data-old' && sync"
    --command-name "recovery before" "'$before' --data-dir '$work/data-old' reindex --repo big")
fi
args+=(--prepare "rm -rf '$work/data-fresh' && sync"
  --command-name "fresh index" "'$bin' --data-dir '$work/data-fresh' index '$repo' --name big")
hyperfine "${args[@]}"

# What each folder answers at A: the edit of B gone, the removed file back, the count of the
# documents that of the fresh index.
answers() {
  local exe=$1 dir=$2
  "$exe" --data-dir "$dir" search "recovery-bench marker" || true
  "$exe" --data-dir "$dir" span "big:$gone" 1:3 2>&1 || true
  "$exe" --data-dir "$dir" stats | grep -e '^repos:' -e '^docs:'
}
want=$(answers "$bin" "$work/data-fresh")
if [ "$(answers "$bin" "$work/data-new")" = "$want" ]; then
  echo "recovery after: answers as the fresh index"
else
  echo "recovery after: answers differ from the fresh index" >&2
  diff <(answers "$bin" "$work/data-new") <(echo "$want") >&2 || true
  exit 1
fi
if [ -n "$before" ]; then
  if [ "$(answers "$before" "$work/data-old")" = "$want" ]; then
    echo "recovery before: answers as the fresh index"
  else
    echo "recovery before: answers differ from the fresh index (B's edit or removal stays)"
  fi
fi
