#!/usr/bin/env bash
# Load test of `korvane serve` with wrk: selective searches from a query list while a loop, once a
# second, changes a repository, runs `korvane reindex` on it and asks the server to reload. Three
# runs against one server with an ACL file: an unrestricted token, a token restricted to part of
# the repositories, and a token whose user has an overlay. Prints one table row per run.
#
#   bench/http_load.sh [CORPUS_FOLDER...]
#
# The folders (default /usr/include/boost, about 160 MB) are indexed as one repository each, the
# first as three repositories split by its top-level entries so that the restricted token has
# something to leave out. KORVANE_BIN (default build/release/app/korvane), DURATION (20s),
# THREADS (8), CONNECTIONS (64) and QUERIES (200) adjust the run. Never run in CI.
set -euo pipefail

bin=$(realpath "${KORVANE_BIN:-build/release/app/korvane}")
duration=${DURATION:-20s}
threads=${THREADS:-8}
connections=${CONNECTIONS:-64}
nqueries=${QUERIES:-200}
[ -x "$bin" ] || { echo "no korvane binary at $bin" >&2; exit 2; }
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/install-deps.sh)" >&2; exit 2; }
corpus=("$@")
[ ${#corpus[@]} -gt 0 ] || corpus=(/usr/include/boost)

work=$(mktemp -d /tmp/korvane-http-load-XXXXXX)
data=$work/data
server_pid=
churn_pid=
cleanup() {
  [ -n "$churn_pid" ] && kill "$churn_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Repositories: the first folder split in three (part-a, part-b, part-c), the others whole, and
# a small plain folder that the churn loop edits.
mkdir -p "$work/repos"
i=0
for entry in "${corpus[0]}"/*; do
  part=part-$(printf '%s' abc | cut -c$((i % 3 + 1)))
  mkdir -p "$work/repos/$part"
  cp -r "$entry" "$work/repos/$part/"
  i=$((i + 1))
done
for extra in "${corpus[@]:1}"; do cp -r "$extra" "$work/repos/$(basename "$extra")"; done
mkdir -p "$work/repos/churn"
echo "int churn_counter = 0;" > "$work/repos/churn/churn.c"
bytes=$(du -sb "$work/repos" | cut -f1)
start=$(date +%s.%N)
for repo in "$work/repos"/*; do "$bin" --data-dir "$data" index "$repo" >/dev/null; done
echo "indexed $((bytes / 1048576)) MiB in $(echo "$(date +%s.%N) - $start" | bc | cut -c1-6) s"

# Selective queries: identifiers that occur in only a few files.
grep -rhoE '\b[A-Za-z_][A-Za-z0-9_]{11,40}\b' "$work/repos" 2>/dev/null | sort | uniq -c |
  awk '$1 >= 2 && $1 <= 12 {print $2}' | shuf -n "$nqueries" --random-source=<(yes) > "$work/queries"
[ -s "$work/queries" ] || { echo "no queries found" >&2; exit 2; }

# An overlay of user u1 hiding the first ten files of part-a.
mkdir -p "$data/team/u1/repos"
hidden=$(cd "$work/repos/part-a" && find . -type f | head -10 | sed 's|^\./||' | sort |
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
  "restricted-token": {"allow": ["part-a", "churn"]},
  "user-token": {"allow": ["*"], "user": "u1"}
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

# Once a second: change the churn folder, re-index it and reload; count failed reloads.
(
  n=0
  while true; do
    n=$((n + 1))
    echo "int churn_counter = $n;" > "$work/repos/churn/churn.c"
    "$bin" --data-dir "$data" reindex --repo churn >/dev/null 2>&1 || echo reindex >> "$work/failures"
    code=$(curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Authorization: Bearer admin-token' \
      "$url/admin/reload")
    [ "$code" = 200 ] || echo "reload $code" >> "$work/failures"
    sleep 1
  done
) &
churn_pid=$!

printf '| run | requests/s | p50 | p99 | non-2xx | socket errors |\n|---|---|---|---|---|---|\n'
for token in admin-token restricted-token user-token; do
  out=$(QUERY_FILE="$work/queries" TOKEN=$token wrk --latency -t "$threads" -c "$connections" \
    -d "$duration" -s "$work/queries.lua" "$url")
  rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  errors=$(awk -F'Socket errors: ' '/Socket errors/ {print $2}' <<<"$out")
  printf '| %s | %s | %s | %s | %s | %s |\n' "$token" "$rps" "$p50" "$p99" "${non2xx:-0}" \
    "${errors:-none}"
done
echo "reloads and re-indexes that failed: $(wc -l < "$work/failures" 2>/dev/null || echo 0)"
