#!/usr/bin/env bash
# Installs dependencies, builds korvane with AddressSanitizer and UBSan, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs=$(nproc)
# A cold test build takes about 2 GB; its ccache copy about 1 GB more. Where the disk is
# short, build without the cache rather than fail half-way.
free_kib=$(df -Pk . | awk 'NR == 2 { print $4 }')
if ((free_kib < 8 * 1024 * 1024)); then
  echo "test.sh: $((free_kib / 1024)) MiB free; building without ccache" >&2
  export CCACHE_DISABLE=1
fi
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs" "$@"
