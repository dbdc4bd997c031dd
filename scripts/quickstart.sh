#!/usr/bin/env bash
# Installs dependencies, builds korvane (release with debug info), indexes a folder and searches it.
#   scripts/quickstart.sh [FOLDER] [QUERY]
# FOLDER defaults to this checkout, QUERY to "int main". The index goes to ~/.korvane unless
# KORVANE_DATA_DIR says otherwise. Run again, it brings the folder's index up to date.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target korvane
bin=build/release/app/korvane
folder=${1:-$PWD}
query=${2:-"int main"}
name=$(basename "$(cd "$folder" && pwd -P)")
"$bin" --version
# The state file names every registered repository: index the first time, re-index after.
data=${KORVANE_DATA_DIR:-$HOME/.korvane}
if [ -f "$data/repos/$name.json" ]; then
  "$bin" reindex --repo "$name"
else
  "$bin" index "$folder" --name "$name"
fi
"$bin" search "$query"
"$bin" stats
