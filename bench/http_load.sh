#!/usr/bin/env bash
# Load test of `korvane serve` with wrk: selective searches from a query list while a loop, once a
# second, commits a change to a repository, runs `korvane reindex` on it and asks the server to
# reload. Runs against one server with an ACL file: an unrestricted token alone, a token
# restricted to part of the repositories, a token whose user has an overlay, and a flood: the
# unrestricted token on every connection while a second unrestricted token sends on a few
# connections of its own beside it (how much the flood leaves the other caller). Prints one table
# row per run.
#
#   bench/http_load.sh [CORPUS_FOLDER...]
#
# Every repository is a git repository with one commit. The first folder (default /usr/include,
# about 300 MiB) is split by its top-level entries into three repositories (part-a, part-b,
# part-c) so that the restricted token has something to leave out; further folders are one
# repository each. The churn loop commits to part-a. KORVANE_BIN (default
# build/release/app/korvane), DURATION (20s), THREADS (4), CONNECTIONS (64), QUERIES (200),
# SECOND_CONNECTIONS (the second caller's in the flood, 4) and RUNS (the runs to make, default
# "admin-token restricted-token user-token flood") adjust it. Never run in CI.
set -euo pipefail
trap 'echo "http_load.sh: failed at line $LINENO" >&2' ERR

bin=$(realpath "${KORVANE_BIN:-build/release/app/korvane}")
duration=${DURATION:-20s}
threads=${THREADS:-4}
connections=${CONNECTIONS:-64}
nqueries=${QUERIES:-200}
second_connections=${SECOND_CONNECTIONS:-4}
runs=${RUNS:-admin-token restricted-token user-token flood}
[ -x "$bin" ] || { echo "no korvane binary at $bin" >&2; exit 2; }
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/install-deps.sh)" >&2; exit 2; }
corpus=("$@")
if [ ${#corpus[@]} -eq 0 ]; then
  corpus=(/usr/include)
fi

# WORK_DIR keeps the copied and indexed corpus for the next run (it is indexed when its data
# folder is missing); by default a temporary folder is used and removed.
work=${WORK_DIR:-}
keep_work=1
if [ -z "$work" ]; then
  work=$(mktemp -d /tmp/korvane-http-load-XXXXXX)
  keep_work=0
fi
mkdir -p "$work"
work=$(realpath "$work")
data=$work/data
rm -f "$work/stop" "$work/reloads" "$work/failures"
server_pid=
churn_pid=
cleanup() {
  # The churn loop ends at its next turn, after its running re-index.
  if [ -n "$churn_pid" ]; then touch "$work/stop"; wait "$churn_pid" 2>/dev/null || true; fi
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ "$keep_work" = 1 ] || rm -rf "$work"
}
trap cleanup EXIT

# Repositories: the first folder split in three (part-a, part-b, part-c) and the others whole,
# each committed to git with a fixed identity and date.
commit_all() {
  (cd "$1" && git add -A -f && GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@localhost \
    GIT_COMMITTER_NAME=bench GIT_COMMITTER_EMAIL=bench@localhost \
    GIT_AUTHOR_DATE=2026-01-01T00:00:00Z GIT_COMMITTER_DATE=2026-01-01T00:00:00Z \
    git commit -q -m "$2")
}
if [ ! -d "$data" ]; then
  rm -rf "$work/repos"
  mkdir -p "$work/repos"
  i=0
  for entry in "${corpus[0]}"/*; do
    part=part-$(printf '%s' abc | cut -c$((i % 3 + 1)))
    mkdir -p "$work/repos/$part"
    cp -r "$entry" "$work/repos/$part/"
    i=$((i + 1))
  done
  for extra in "${corpus[@]:1}"; do cp -r "$extra" "$work/repos/$(basename "$extra")"; done
  echo "int churn_counter = 0;" > "$work/repos/part-a/churn.c"
  for repo in "$work/repos"/*; do
    git -C "$repo" init -q
    commit_all "$repo" corpus
  done
  bytes=$(du -sb --exclude=.git "$work/repos" | cut -f1)
  start=$(date +%s.%N)
  for repo in "$work/repos"/*; do "$bin" --data-dir "$data" index "$repo" >/dev/null; done
  echo "indexed $((bytes / 1048576)) MiB in $(echo "$(date +%s.%N) - $start" | bc | cut -c1-6) s"
fi

# Selective queries: identifiers that occur in only a few files.
grep -rhoE --exclude-dir=.git '\b[A-Za-z_][A-Za-z0-9_]{11,40}\b' "$work/repos" 2>/dev/null | sort | uniq -c |
  awk '$1 >= 2 && $1 <= 12 {print $2}' | shuf -n "$nqueries" --random-source=<(yes) > "$work/queries"
[ -s "$work/queries" ] || { echo "no queries found" >&2; exit 2; }

# An overlay of user u1 hiding the first ten files of part-a.
mkdir -p "$data/team/u1/repos"
hidden=$(cd "$work/repos/part-a" && find . -path ./.git -prune -o -type f -print | awk 'NR <= 10' | sed 's|^\./||' | sort |
  awk 'BEGIN{ORS=""} {printf "%s    \"%s\"", (NR>1 ? ",\n" : ""), $0}')
cat > "$data/team/u1/repos/part-a.json" <<EOF
{
  "repo": "part-a",
  "user": "u1",
  "base": "$(printf 'a%.0s' $(seq 40))",
  "shard": null,
  "changed": [],
  "deleted": [
$hidden
  ],
  "patch_hash": "$(printf 'b%.0s' $(seq 64))",
  "updated_at": "2026-01-01T00:00:00Z"
}
EOF

cat > "$work/acl.json" <<'EOF'
{"tokens": {
  "admin-token": {"allow": ["*"]},
  "restricted-token": {"allow": ["part-a", "part-b"]},
  "user-token": {"allow": ["*"], "user": "u1"},
  "second-token": {"allow": ["*"]}
}}
EOF

cat > "$work/queries.lua" <<'EOF'
local queries = {}
for line in io.lines(os.getenv("QUERY_FILE")) do
  queries[#queries + 1] = line
end
local token = os.getenv("TOKEN")
local n = 0
request = function()
  n = n % #queries + 1
  return wrk.format("GET", "/search?limit=20&q=" .. queries[n],
                    {["Authorization"] = "Bearer " .. token})
end
EOF

"$bin" --data-dir "$data" serve --port 0 --acl-file "$work/acl.json" > "$work/serve.out" \
  2> "$work/serve.err" &
server_pid=$!
for _ in $(seq 100); do grep -q '^serving on' "$work/serve.out" 2>/dev/null && break; sleep 0.1; done
url=$(sed -n 's/^serving on //p' "$work/serve.out")
[ -n "$url" ] || { cat "$work/serve.err" >&2; exit 1; }

# Once a second: commit a change to part-a, re-index it and reload; count failed rounds.
(
  n=0
  while [ ! -e "$work/stop" ]; do
    n=$((n + 1))
    echo "int churn_counter = $n;" > "$work/repos/part-a/churn.c"
    commit_all "$work/repos/part-a" "churn $n" || echo commit >> "$work/failures"
    "$bin" --data-dir "$data" reindex --repo part-a >/dev/null 2>&1 || echo reindex >> "$work/failures"
    code=$(curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Authorization: Bearer admin-token' \
      "$url/admin/reload")
    if [ "$code" = 200 ]; then echo ok >> "$work/reloads"; else echo "reload $code" >> "$work/failures"; fi
    sleep 1
  done
) &
churn_pid=$!

# The queries are selective, not empty: hits of the first ten.
hits=0
for q in $(head -10 "$work/queries"); do
  n=$(curl -s -H 'Authorization: Bearer admin-token' "$url/search?limit=20&q=$q" | { grep -o '"path"' || true; } | wc -l)
  hits=$((hits + n))
done
echo "hits of the first ten queries: $hits"

echo "korvane: $bin; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
# One wrk run of TOKEN on CONNECTIONS connections (at most THREADS threads), as
# "requests/s|p50|p99|non-2xx|socket errors".
load() {
  local out rps p50 p99 non2xx errors t=$threads
  [ "$2" -lt "$t" ] && t=$2
  out=$(QUERY_FILE="$work/queries" TOKEN=$1 wrk --latency -t "$t" -c "$2" -d "$duration" \
    -s "$work/queries.lua" "$url")
  rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  errors=$(awk -F'Socket errors: ' '/Socket errors/ {print $2}' <<<"$out")
  printf '%s|%s|%s|%s|%s\n' "$rps" "$p50" "$p99" "${non2xx:-0}" "${errors:-none}"
}
printf '| run | requests/s | p50 | p99 | non-2xx | socket errors | second caller: requests/s | p50 | p99 | non-2xx |\n'
printf '|---|---|---|---|---|---|---|---|---|---|\n'
for run in $runs; do
  if [ "$run" = flood ]; then
    load second-token "$second_connections" > "$work/second" &
    second_pid=$!
    first=$(load admin-token "$connections")
    wait "$second_pid"
    IFS='|' read -r s_rps s_p50 s_p99 s_non2xx _ < "$work/second"
    printf '| flood | %s | %s | %s | %s | %s |\n' "${first//|/ | }" "$s_rps" "$s_p50" "$s_p99" "$s_non2xx"
  else
    first=$(load "$run" "$connections")
    printf '| %s | %s | | | | |\n' "$run" "${first//|/ | }"
  fi
done
reloads=0
failed=0
[ -e "$work/reloads" ] && reloads=$(wc -l < "$work/reloads")
[ -e "$work/failures" ] && failed=$(wc -l < "$work/failures")
echo "churn: $reloads re-index and reload rounds, $failed failed"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
