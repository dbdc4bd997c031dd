#!/usr/bin/env bash
# One `korvane embed` (random indexing) on a fresh copy of an indexed data folder: wall time, CPU
# time and peak RSS (/usr/bin/time -v) with the load average before and after, then the content
# hash of the vector segment, the BM25 segment and the model file it wrote. Run it for two
# binaries over the same indexed folder to compare them (the hashes must agree).
#
#   bench/embed_once.sh KORVANE_BIN INDEXED_DATA_DIR [embed options...]
#
# INDEXED_DATA_DIR: a data folder after `korvane index` of the corpus (e.g. the repositories
# bench/embed_scale.sh builds under $KORVANE_BENCH_DIR/corpus-<size>); it is not changed.
# The copy goes to $KORVANE_BENCH_DIR (default /tmp/korvane-embed-once) and is removed after.
set -euo pipefail

[ $# -ge 2 ] || { sed -n 2,11p "$0" >&2; exit 2; }
bin=$(realpath "$1") src=$2
shift 2
[ -x "$bin" ] || { echo "no korvane binary at $bin" >&2; exit 2; }
[ -d "$src" ] || { echo "no data folder at $src" >&2; exit 2; }
work=${KORVANE_BENCH_DIR:-/tmp/korvane-embed-once}
data=$work/data-$$
mkdir -p "$work"
rm -rf "$data"
cp -r "$src" "$data"
trap 'rm -rf "$data" "$work/time-$$.log"' EXIT
before=$(cut -d' ' -f1-3 /proc/loadavg)
/usr/bin/time -v -o "$work/time-$$.log" "$bin" --data-dir "$data" embed "$@" >/dev/null
awk -F': ' -v l0="$before" -v l1="$(cut -d' ' -f1-3 /proc/loadavg)" '
  /Elapsed \(wall clock\)/ { n = split($2, p, ":"); w = 0; for (i = 1; i <= n; i++) w = w * 60 + p[i] }
  /User time/ { u = $2 } /System time/ { s = $2 } /Maximum resident/ { m = $2 }
  END { printf "wall %.1f s  cpu %.1f s  peak %.0f MB  load %s -> %s\n", w, u + s, m / 1024, l0, l1 }' \
  "$work/time-$$.log"
for f in "$data"/vec/*.vrvec "$data"/bm25/*.vrbm25 "$data"/sem/*.rimodel; do
  [ -f "$f" ] || continue
  echo "$(basename "$(dirname "$f")") $(sha256sum <"$f" | cut -d' ' -f1)"
done
