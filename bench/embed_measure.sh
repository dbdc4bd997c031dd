# Helpers of the embedding benchmarks, sourced by them: `$work` is the bench's work folder.

# What a data folder's semantic planes hold, one line a file: the content hash of every vector
# and BM25 segment (by model; their file names carry a time) and of the model files.
planes_digest() {
  local data=$1 f
  for f in "$data"/vec/*.vrvec "$data"/bm25/*.vrbm25 "$data"/sem/*.rimodel; do
    [ -f "$f" ] || continue
    echo "$(basename "$(dirname "$f")") ${f##*/}" | sed 's/\.d[0-9]*\./.d*./' | tr '\n' ' '
    sha256sum <"$f" | cut -d' ' -f1
  done | sort
}

# Runs a command under /usr/bin/time -v; prints "wall_s cpu_s peak_kb".
measure() {
  local log=$work/time.log
  /usr/bin/time -v -o "$log" "$@" >/dev/null 2>"$work/stderr.log" || {
    echo "failed: $*" >&2
    tail -5 "$work/stderr.log" >&2
    exit 1
  }
  awk -F': ' '
    /Elapsed \(wall clock\)/ { n = split($2, p, ":"); w = 0; for (i = 1; i <= n; i++) w = w * 60 + p[i] }
    /User time/ { u = $2 } /System time/ { s = $2 } /Maximum resident/ { m = $2 }
    END { printf "%.2f %.2f %d\n", w, u + s, m }' "$log"
}

# Sets `bins` to the binaries given (build/release/app/korvane when none), as absolute paths;
# exits with 2 at one that is not an executable.
take_binaries() {
  local b
  bins=()
  for b in "${@:-build/release/app/korvane}"; do
    [ -x "$b" ] || { echo "no korvane binary at $b" >&2; exit 2; }
    bins+=("$(realpath "$b")")
  done
}
