#!/usr/bin/env bash
# Embedding and first index at two corpus sizes, for one or more korvane binaries: wall time,
# CPU time and peak RSS (/usr/bin/time -v) of the first index (against cindex over the same
# files) and of `korvane embed` with the default embedder and with `--embedder hash`.
#
#   bench/embed_scale.sh [KORVANE_BIN ...]
#
# KORVANE_BIN defaults to build/release/app/korvane; give main's build first and this branch's
# second to compare: then the script also checks that both wrote the same files (byte for byte:
# the vector and BM25 segments of both embedders, the random-indexing model file) and that the
# second binary answers semantic and hybrid queries over the first one's data folder exactly as
# the first one does (its embedding cache and model files read the same). The corpora are built from sources installed on this machine, one git
# repository per source folder: "small" is Python's standard library and the crate sources of
# /usr/share/cargo/registry; "large" adds system headers (node, llvm, libstdc++, linux, unicode,
# x86_64), Perl's library and GoogleTest: ten repositories, more than three times the bytes.
# Prints Markdown tables with the load average before and after each.
# Work folder: $KORVANE_BENCH_DIR, default /tmp/korvane-scale-bench (the corpora are kept between
# runs, every data folder is rebuilt). Set KORVANE_BENCH_SIZES="small" to run one size only and
# KORVANE_BENCH_KEEP=1 to keep the data folders.
set -euo pipefail

cd "$(dirname "$0")/.."
# shellcheck source=bench/embed_measure.sh
. bench/embed_measure.sh
take_binaries "$@"
for tool in git cindex; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 2; }
done
[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed (scripts/install-deps.sh)" >&2; exit 2; }
work=${KORVANE_BENCH_DIR:-/tmp/korvane-scale-bench}
sizes=${KORVANE_BENCH_SIZES:-small large}
mkdir -p "$work"

# size | name | source folder | folders left out (space-separated, relative to the source)
table=$(cat <<'R'
small|python-stdlib|/usr/lib/python3.11|site-packages dist-packages
small|cargo-crates|/usr/share/cargo/registry|
large|include-node|/usr/include/node|
large|include-llvm|/usr/include/llvm-14|
large|include-cxx|/usr/include/c++|
large|include-linux|/usr/include/linux|
large|include-unicode|/usr/include/unicode|
large|include-x86|/usr/include/x86_64-linux-gnu|
large|perl|/usr/share/perl/5.36.0|
large|googletest|/usr/src/googletest|
R
)

# shellcheck source=bench/git_corpus.sh
. bench/git_corpus.sh

# The repositories of a size: those of the small corpus are in the large one too.
repos_of() {
  while IFS='|' read -r size name src skip; do
    if [ "$1" = large ] || [ "$size" = small ]; then echo "$name|$src|$skip"; fi
  done <<<"$table"
}

# The answers of a binary to a fixed list of semantic and hybrid queries over a data folder.
answers() {
  local bin=$1 data=$2 q
  for q in "parse command line arguments" "open a file and read lines" "hash table lookup" \
    "thread pool" "unicode normalization" "error handling"; do
    for mode in semantic hybrid; do
      "$bin" --data-dir "$data" search --mode "$mode" --limit 20 "$q"
      "$bin" --data-dir "$data" search --mode "$mode" --limit 20 --embedder hash "$q"
    done
  done 2>&1
}

row() {  # label wall cpu kb
  awk -v l="$1" -v w="$2" -v c="$3" -v k="$4" \
    'BEGIN { printf "| %s | %.1f | %.1f | %.0f%% | %.0f |\n", l, w, c, (w > 0 ? 100 * c / w : 0), k / 1024 }'
}

echo "load before: $(uptime | sed 's/.*load average: //')"
for size in $sizes; do
  corpus=$work/corpus-$size
  mkdir -p "$corpus"
  repos=$(repos_of "$size")
  build_corpus
  count_corpus
  echo
  echo "### $size corpus: $(find "$corpus" -mindepth 1 -maxdepth 1 -type d | wc -l) repositories, $files files, $mb MB"
  echo
  echo "| run | wall (s) | CPU (s) | CPU % | peak RSS (MB) |"
  echo "|---|---:|---:|---:|---:|"
  export CSEARCHINDEX=$work/csearchindex
  rm -f "$CSEARCHINDEX"
  read -r w c k < <(measure cindex "$corpus"/*/)
  row "cindex" "$w" "$c" "$k"
  rm -f "$CSEARCHINDEX"
  i=0
  for bin in "${bins[@]}"; do
    i=$((i + 1))
    tag="bin$i"
    [ ${#bins[@]} -gt 1 ] && [ $i -eq 1 ] && tag=before
    [ ${#bins[@]} -gt 1 ] && [ $i -eq 2 ] && tag=after
    data=$work/data-$size-$tag
    rm -rf "$data"
    # First index: every repository in turn into a fresh data folder; times summed, peak RSS max.
    tw=0 tc=0 tk=0
    for d in "$corpus"/*/; do
      read -r w c k < <(measure "$bin" --data-dir "$data" index "$d")
      tw=$(awk -v a="$tw" -v b="$w" 'BEGIN{print a+b}')
      tc=$(awk -v a="$tc" -v b="$c" 'BEGIN{print a+b}')
      ((k > tk)) && tk=$k
    done
    row "$tag: first index" "$tw" "$tc" "$tk"
    read -r w c k < <(measure "$bin" --data-dir "$data" embed --embedder hash)
    row "$tag: embed --embedder hash" "$w" "$c" "$k"
    read -r w c k < <(measure "$bin" --data-dir "$data" embed)
    row "$tag: embed (random indexing)" "$w" "$c" "$k"
  done
  if [ ${#bins[@]} -gt 1 ]; then
    before=$work/data-$size-before after=$work/data-$size-after
    echo
    if cmp -s <(planes_digest "$before") <(planes_digest "$after"); then
      echo "same files: $(planes_digest "$after" | wc -l) segments and model files byte for byte"
    else
      echo "DIFFERENT FILES:"
      diff <(planes_digest "$before") <(planes_digest "$after") || true
    fi
    if cmp -s <(answers "${bins[0]}" "$before") <(answers "${bins[1]}" "$before"); then
      echo "same answers: the second binary reads the first one's data folder as it does"
    else
      echo "DIFFERENT ANSWERS over the first binary's data folder"
    fi
  fi
  [ "${KORVANE_BENCH_KEEP:-}" = 1 ] || rm -rf "$work"/data-"$size"-*
  echo
  echo "load after: $(uptime | sed 's/.*load average: //')"
done
rm -f "$work/time.log" "$work/stderr.log"
