#!/usr/bin/env bash
# The incremental embedding after a change to a repository's largest documents, for one or more
# korvane binaries: wall time, CPU time and peak RSS (/usr/bin/time -v) of `korvane sync`, which
# re-indexes the changed files and embeds again what changed in the repository.
#
#   bench/embed_changed.sh [KORVANE_BIN ...]
#
# The repository is Boost's headers (/usr/include/boost, one git repository, one commit), added
# with the first binary (`add` indexes it and embeds it in full). A second commit appends a
# comment line to its files over $KORVANE_BENCH_MIN_KB (default 500: Boost's generated headers
# of 0.5 to 2.3 MB). Each round gives every binary, in turn, a fresh copy of the data folder and
# times its `sync`. With more than one binary the script checks that all wrote the same vector
# and BM25 segments and model file, byte for byte. Prints a Markdown table with the load average
# after each run. Work folder: $KORVANE_BENCH_DIR, default /tmp/korvane-changed-bench;
# $KORVANE_BENCH_ROUNDS rounds (default 2).
set -euo pipefail

cd "$(dirname "$0")/.."
# shellcheck source=bench/embed_measure.sh
. bench/embed_measure.sh
take_binaries "$@"
command -v git >/dev/null || { echo "git is not installed" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed (scripts/install-deps.sh)" >&2; exit 2; }
[ -d /usr/include/boost ] || { echo "Boost's headers are not installed (libboost-dev)" >&2; exit 2; }
work=${KORVANE_BENCH_DIR:-/tmp/korvane-changed-bench}
rounds=${KORVANE_BENCH_ROUNDS:-2}
min_kb=${KORVANE_BENCH_MIN_KB:-500}
mkdir -p "$work"

# shellcheck source=bench/git_corpus.sh
. bench/git_corpus.sh
corpus=$work/corpus
repos="boost|/usr/include/boost|"
build_corpus
repo=$corpus/boost

load() { uptime | sed 's/.*load average: //'; }

# The data folder before the change, and the change, made once and kept.
base=$work/data-base
if [ ! -d "$base" ]; then
  git -C "$repo" reset -q --hard "$(git -C "$repo" rev-list --max-parents=0 HEAD)"
  "${bins[0]}" --data-dir "$base.tmp" add "$repo" >/dev/null 2>"$work/stderr.log"
  (
    cd "$repo"
    find . -path ./.git -prune -o -type f -size +"$min_kb"k -print | sort |
      while read -r f; do printf '\n// changed\n' >>"$f"; done
    git add -A
    GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@localhost GIT_COMMITTER_NAME=bench \
      GIT_COMMITTER_EMAIL=bench@localhost GIT_AUTHOR_DATE=2026-01-02T00:00:00Z \
      GIT_COMMITTER_DATE=2026-01-02T00:00:00Z git commit -q -m change
  )
  mv "$base.tmp" "$base"
fi
changed=$(git -C "$repo" diff --name-only HEAD~1 HEAD | wc -l)
bytes=$(git -C "$repo" diff --name-only HEAD~1 HEAD | (cd "$repo" && xargs du -cb) | tail -1 | cut -f1)

echo "### sync after a change to $changed files of Boost's headers ($((bytes / 1000000)) MB)"
echo
echo "| run | wall (s) | CPU (s) | peak RSS (MB) | load after (1/5/15) |"
echo "|---|---:|---:|---:|---|"
for r in $(seq 1 "$rounds"); do
  i=0
  for bin in "${bins[@]}"; do
    i=$((i + 1))
    data=$work/data-bin$i
    rm -rf "$data"
    cp -a "$base" "$data"
    read -r w c k < <(measure "$bin" --data-dir "$data" sync)
    echo "| round $r, bin$i | $w | $c | $((k / 1024)) | $(load) |"
    planes_digest "$data" >"$work/digest-bin$i"
  done
  for i in $(seq 2 ${#bins[@]}); do
    if cmp -s "$work/digest-bin1" "$work/digest-bin$i"; then
      echo "round $r: bin$i wrote the same $(wc -l <"$work/digest-bin1") segments and model files"
    else
      echo "round $r: bin$i wrote DIFFERENT FILES:"
      diff "$work/digest-bin1" "$work/digest-bin$i" || true
    fi
  done
done
rm -rf "$work"/data-bin* "$work/time.log" "$work/stderr.log"
