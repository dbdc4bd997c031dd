#!/usr/bin/env bash
# Installs dependencies, builds korvane (release with debug info), indexes a folder and searches it.
#   scripts/quickstart.sh [FOLDER] [QUERY]
# FOLDER defaults to this checkout, QUERY to "fn main". The index goes to ~/.korvane unless
# KORVANE_DATA_DIR says otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target korvane
bin=build/release/app/korvane
folder=${1:-$PWD}
query=${2:-"int main"}
"$bin" --version
"$bin" index "$folder"
"$bin" search "$query"
