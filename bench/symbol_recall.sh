#!/usr/bin/env bash
# Recall of `korvane symbol NAME` against Universal Ctags on real code, per language.
#
#   bench/symbol_recall.sh [-n SAMPLE] [-b KORVANE] [LANG=FOLDER ...]
#
# LANG is one of C++ C Python Go Rust Java JavaScript TypeScript (ctags' language names). For
# each language, ctags lists the definitions of the folder (the kinds korvane extracts: functions,
# methods, classes, structs, enums, interfaces, traits, modules, types); names that ctags lists
# exactly once are sampled (SAMPLE per language, default 300, chosen by a hash of the name so the
# sample is stable); the folder is indexed as a plain folder, and a name counts as found when
# `korvane symbol NAME` lists an exact definition in the same file within 2 lines of ctags' line.
# Entries under folders that indexing skips (vendor/, build/, hidden folders, ...) are left out,
# and so are names ctags makes up (anonymous scopes "__anon...", operators "operator ==").
#
# Without LANG=FOLDER arguments the sources of this machine are used where present: googletest's
# (C++), the tree-sitter runtime and BLAKE3's C code (C), parts of the Python standard library,
# of the Go sources (Debian golang-1.19-src), of the Rust crates under /usr/share/cargo/registry,
# of the JDK sources (Debian openjdk-17-source), and the TypeScript and JavaScript of
# node_modules. Needs Debian `universal-ctags` (apt-get install universal-ctags) and a built
# korvane (default build/release/app/korvane).
set -euo pipefail

sample=300
bin=build/release/app/korvane
while getopts "n:b:" opt; do
  case $opt in
    n) sample=$OPTARG ;;
    b) bin=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))

command -v ctags >/dev/null && ctags --version 2>/dev/null | grep -q "Universal Ctags" || {
  echo "Universal Ctags is needed: apt-get install universal-ctags" >&2
  exit 2
}
[ -x "$bin" ] || { echo "no korvane at $bin (build the release preset)" >&2; exit 2; }
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")

root=$(cd "$(dirname "$0")/.." && pwd)
nm=$root/node_modules
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Default sources: LANG=FOLDER pairs, several folders of one language joined by ':'.
defaults=()
add_default() {  # LANG FOLDER...
  local lang=$1 dirs=() d
  shift
  for d in "$@"; do [ -d "$d" ] && dirs+=("$d"); done
  if [ ${#dirs[@]} -gt 0 ]; then
    defaults+=("$lang=$(IFS=:; echo "${dirs[*]}")")
  fi
}
if [ $# -eq 0 ]; then
  add_default C++ /usr/src/googletest
  add_default C "$nm/tree-sitter/vendor/tree-sitter/lib/src" /usr/share/cargo/registry/blake3-*/c
  py=$(ls -d /usr/lib/python3.* 2>/dev/null | head -1 || true)
  add_default Python "$py/asyncio" "$py/email" "$py/json" "$py/http" "$py/logging" \
    "$py/concurrent" "$py/importlib" "$py/unittest"
  go=$(ls -d /usr/lib/go-1.*/src /usr/share/go-1.*/src 2>/dev/null | tail -1 || true)
  add_default Go "$go/net/http" "$go/encoding" "$go/go" "$go/strings" "$go/bufio" "$go/text"
  add_default Rust /usr/share/cargo/registry
  jdk=$(ls -d /usr/lib/jvm/openjdk-*/lib/src.zip /usr/lib/jvm/*/lib/src.zip 2>/dev/null | head -1 || true)
  if [ -n "$jdk" ]; then
    (cd "$work" && unzip -q "$jdk" 'java.base/java/util/*' 'java.base/java/io/*' \
      'java.base/java/net/*' 2>/dev/null) || true
    add_default Java "$work/java.base"
  fi
  add_default TypeScript "$nm/zod/src" "$nm/ajv/lib"
  js=()
  for d in "$nm"/*/; do
    case $(basename "$d") in
      hono | zod | ajv | zod-to-json-schema | jose | tree-sitter* | @*) ;;
      *) js+=("$d") ;;
    esac
  done
  add_default JavaScript "${js[@]}"
  set -- "${defaults[@]}"
fi

# ctags kinds that correspond to what korvane extracts.
kinds_of() {
  case $1 in
    C++) echo fcsgn ;;
    C) echo fsg ;;
    Python) echo cfm ;;
    Go) echo fsit ;;
    Rust) echo fPsgin ;;
    Java) echo cigm ;;
    JavaScript) echo fcmg ;;
    TypeScript) echo fcigm ;;
    *) echo "unknown language $1" >&2; exit 2 ;;
  esac
}

# Folder names indexing never enters (ingest/skip_rules.cc; dot-folders other than a few).
skipped='/(out|env|obj|bin|dist|venv|Pods|build|\.venv|target|vendor|coverage|__pycache__|DerivedData|node_modules|site-packages|bower_components|\.[^/]*)/'

printf '%-11s %8s %8s %8s %8s\n' language defined sampled found recall
for spec in "$@"; do
  lang=${spec%%=*}
  IFS=: read -r -a dirs <<<"${spec#*=}"
  kinds=$(kinds_of "$lang")
  data=$work/data-$lang
  tags=$work/tags-$lang
  : >"$tags"
  i=0
  for d in "${dirs[@]}"; do
    d=$(cd "$d" && pwd)
    i=$((i + 1))
    name="r$i"
    "$bin" --data-dir "$data" index --name "$name" "$d" >/dev/null 2>&1 || {
      echo "indexing $d failed" >&2
      continue
    }
    # name, repository:relative path, line
    (cd "$d" && ctags -R -x --_xformat='%N	%F	%n' --languages="$lang" --kinds-"$lang"="$kinds" \
      . 2>/dev/null) |
      awk -F'\t' -v r="$name" -v skip="$skipped" '{ p = $2; sub(/^\.\//, "", p);
        if (("/" p) ~ skip) next;
        if ($1 ~ /^__anon/ || $1 ~ /^operator[^A-Za-z0-9_]/ || $1 ~ / /) next;
        print $1 "\t" r ":" p "\t" $3 }' >>"$tags"
  done
  # Names listed once, sampled by a stable hash.
  awk -F'\t' '{ n[$1]++; row[$1] = $0 } END { for (k in n) if (n[k] == 1) print row[k] }' "$tags" \
    >"$tags.once"
  defined=$(wc -l <"$tags.once")
  awk -F'\t' 'BEGIN { for (i = 0; i < 256; i++) ord[sprintf("%c", i)] = i }
    { h = 5381; for (i = 1; i <= length($1); i++) h = (h * 33 + ord[substr($1, i, 1)]) % 1000000007;
      print h "\t" $0 }' "$tags.once" | sort -n -k1,1 >"$tags.hashed"
  head -n "$sample" "$tags.hashed" | cut -f2- >"$tags.sample"
  sampled=$(wc -l <"$tags.sample")
  found=0
  : >"$work/missed-$lang"
  while IFS=$'\t' read -r n loc line; do
    # Output lines: repo:path:line:col  score  snippet; exact definitions score 10.00.
    if "$bin" --data-dir "$data" symbol -- "$n" 2>/dev/null |
      awk -v loc="$loc" -v line="$line" '{
        split($1, a, ":"); l = a[length(a) - 1]; p = substr($1, 1, length($1) - length(a[length(a)]) - length(l) - 2);
        d = l - line; if (d < 0) d = -d;
        if (p == loc && d <= 2 && $2 == "10.00") { hit = 1 } } END { exit hit ? 0 : 1 }'; then
      found=$((found + 1))
    else
      printf '%s\t%s:%s\n' "$n" "$loc" "$line" >>"$work/missed-$lang"
    fi
  done <"$tags.sample"
  recall=$(awk -v f="$found" -v s="$sampled" 'BEGIN { printf "%.3f", s ? f / s : 0 }')
  printf '%-11s %8d %8d %8d %8s\n' "$lang" "$defined" "$sampled" "$found" "$recall"
  if [ -n "${SYMBOL_RECALL_MISSED:-}" ]; then
    cp "$work/missed-$lang" "$SYMBOL_RECALL_MISSED.$lang"
  fi
done
