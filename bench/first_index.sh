#!/usr/bin/env bash
# First index of the command-line corpus (the twelve git repositories of cli_latency.sh): each
# repository indexed in turn by its own `korvane index` process into a fresh data folder, wall
# and CPU time summed, peak RSS the largest; cindex over the same folders in the same run. With a
# second binary, that one is timed too (in alternating rounds) and the two data folders are
# compared byte for byte, times left out (see same_data below).
#
#   bench/first_index.sh [KORVANE_BIN [BEFORE_BIN]]
#
# KORVANE_BIN defaults to build/release/app/korvane. Work folder: $KORVANE_BENCH_DIR, default
# /tmp/korvane-cli-bench (corpus/ is shared with cli_latency.sh and kept). Rounds:
# $KORVANE_BENCH_ROUNDS (default 1). $KORVANE_BENCH_CORPUS names another folder of git
# repositories to index instead, used as it is (for instance the corpora embed_scale.sh builds).
# The peak column names the repository whose process reached it. Needs git, cindex, python3,
# /usr/bin/time.
set -euo pipefail

bin=$(realpath "${1:-$(dirname "$0")/../build/release/app/korvane}")
before=${2:+$(realpath "$2")}
cd "$(dirname "$0")/.."
here=$PWD
work=${KORVANE_BENCH_DIR:-/tmp/korvane-cli-bench}
rounds=${KORVANE_BENCH_ROUNDS:-1}
for tool in git cindex python3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 2; }
done
[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed" >&2; exit 2; }
corpus=${KORVANE_BENCH_CORPUS:-$work/corpus}

# shellcheck source=bench/cli_corpus.sh
source "$here/bench/cli_corpus.sh"
# shellcheck source=bench/git_corpus.sh
source "$here/bench/git_corpus.sh"
[ -n "${KORVANE_BENCH_CORPUS:-}" ] || build_corpus
count_corpus

# first_index BIN DATA: prints "wall_s cpu_s peak_mb (repository)" over every repository of the
# corpus.
first_index() {
  local b=$1 data=$2 d out wall=0 cpu=0 peak=0 peak_repo=
  rm -rf "$data"
  for d in "$corpus"/*/; do
    out=$( { /usr/bin/time -f '%e %U %S %M' "$b" --data-dir "$data" index "$d" >/dev/null; } 2>&1 |
      tail -1)
    read -r e u s m <<<"$out"
    wall=$(awk -v a="$wall" -v b="$e" 'BEGIN{print a+b}')
    cpu=$(awk -v a="$cpu" -v b="$u" -v c="$s" 'BEGIN{print a+b+c}')
    if ((m > peak)); then
      peak=$m
      peak_repo=$(basename "$d")
    fi
  done
  echo "$wall $cpu $((peak / 1024))_($peak_repo)"
}

cindex_run() {
  local out
  export CSEARCHINDEX=$work/csearchindex
  rm -f "$CSEARCHINDEX"
  /usr/bin/time -o "$work/cindex.time" -f '%e %U %S %M' cindex "$corpus"/*/ >/dev/null 2>&1
  read -r e u s m <"$work/cindex.time"
  echo "$e $(awk -v a="$u" -v b="$s" 'BEGIN{print a+b}') $((m / 1024))"
}

# same_data A B: compares two data folders written from the same corpus. Shard files are matched
# by the repository they hold (their names are fresh ULIDs); the header's creation time (bytes
# 24..31) and META's "created" text are the only bytes left out. Repository states are compared
# without "indexed_at". Every other file (the extraction cache above all) must be equal byte for
# byte under the same name.
same_data() {
  python3 - "$1" "$2" <<'PY'
import hashlib, json, os, re, struct, sys

def shard_key(path):
    b = bytearray(open(path, "rb").read())
    b[24:32] = b"\0" * 8
    count = struct.unpack_from("<I", b, 12)[0]
    off, size = struct.unpack_from("<QQ", b, 64 + 24 * (count - 1) + 8)
    meta = json.loads(bytes(b[off:off + size]))
    b[off:off + size] = re.sub(rb'"created":"[^"]*"', lambda m: b"#" * len(m.group(0)),
                               bytes(b[off:off + size]))
    return ",".join(meta["repos"]), hashlib.sha256(b).hexdigest()

def walk(root):
    out = {}
    for d, _, names in os.walk(root):
        for n in names:
            p = os.path.join(d, n)
            rel = os.path.relpath(p, root)
            if n.endswith(".vrsk"):
                k, h = shard_key(p)
                out["shard:" + k] = h
            elif rel.startswith("repos/") and n.endswith(".json"):
                s = json.load(open(p))
                s.pop("indexed_at", None)
                out[rel] = hashlib.sha256(json.dumps(s, sort_keys=True).encode()).hexdigest()
            else:
                out[rel] = hashlib.sha256(open(p, "rb").read()).hexdigest()
    return out

a, b = walk(sys.argv[1]), walk(sys.argv[2])
diff = sorted(k for k in a.keys() | b.keys() if a.get(k) != b.get(k))
shards = sum(k.startswith("shard:") for k in a)
if diff:
    print(f"DIFFERENT: {len(diff)} of {len(a)} files differ, e.g. {diff[:5]}")
    sys.exit(1)
print(f"identical: {len(a)} files ({shards} shards), times left out")
PY
}

echo "corpus: $(ls "$corpus" | wc -l) repositories, $files files, $mb MB"
echo "korvane: $bin${before:+; before: $before}"
echo
echo "| round | binary | wall (s) | CPU (s) | peak RSS (MB) | load average before |"
echo "|---|---|---:|---:|---:|---|"
for ((r = 1; r <= rounds; r++)); do
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  echo "| $r | korvane | $(first_index "$bin" "$work/data-new" | tr ' ' '|' | sed 's/|/ | /g; s/_/ /') | $load |"
  if [ -n "$before" ]; then
    load=$(cut -d' ' -f1-3 /proc/loadavg)
    echo "| $r | before | $(first_index "$before" "$work/data-before" | tr ' ' '|' | sed 's/|/ | /g; s/_/ /') | $load |"
  fi
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  echo "| $r | cindex | $(cindex_run | tr ' ' '|' | sed 's/|/ | /g') | $load |"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ -n "$before" ]; then
  echo
  echo "data folders: $(same_data "$work/data-new" "$work/data-before")"
fi
