#!/usr/bin/env bash
# Installs what korvane needs to build and test, idempotently: Debian packages that
# are missing, then the pinned tree-sitter runtime and grammars from package-lock.json.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git ccache
  libzstd-dev libre2-dev libgit2-dev libicu-dev nlohmann-json3-dev
  libcurl4-openssl-dev libssl-dev libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev
  libhnswlib-dev libboost-dev wrk
  librust-blake3-dev poppler-utils ripgrep shellcheck curl strace
  hyperfine codesearch jq  # bench/cli_latency.sh
  # bench/caller_recall.py: the definitions' index and Go sources to sample (Rust crates come
  # with librust-blake3-dev)
  universal-ctags
  golang-github-google-go-cmp-dev golang-gopkg-yaml.v3-dev golang-github-burntsushi-toml-dev
  golang-github-spf13-pflag-dev golang-github-pelletier-go-toml-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # The downloaded packages are not needed once installed; the build needs the room.
  $sudo apt-get clean
fi

# Node.js ships npm; the Debian npm package conflicts with it and is never installed.
if ! command -v npm >/dev/null 2>&1; then
  if ! command -v node >/dev/null 2>&1; then
    sudo=""; [[ $(id -u) -ne 0 ]] && sudo="sudo"
    $sudo apt-get install -y -qq --no-install-recommends nodejs
  fi
fi
if [[ -f package-lock.json ]]; then
  # node_modules/.korvane-lock records the lock file that was last installed.
  if ! cmp -s package-lock.json node_modules/.korvane-lock 2>/dev/null; then
    npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
    cp package-lock.json node_modules/.korvane-lock
  fi
fi
