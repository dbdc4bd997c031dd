# Sourced by the benchmark scripts: a folder of installed sources committed as a git repository.

# make_repo DEST SRC SKIP: DEST becomes a copy of SRC (without __pycache__, .git and the
# space-separated folders of SKIP, relative to SRC) with one commit, of a fixed identity and date
# so that rebuilding gives the same trees. An existing repository at DEST is kept.
make_repo() {
  local dest=$1 src=$2 skip=$3
  [ -d "$dest/.git" ] && return
  [ -d "$src" ] || { echo "missing source $src" >&2; exit 2; }
  rm -rf "$dest"
  mkdir -p "$dest"
  local excludes=(--exclude=__pycache__ --exclude=.git)
  for s in $skip; do excludes+=("--exclude=./$s"); done
  tar -C "$src" -cf - "${excludes[@]}" . | tar -C "$dest" -xf -
  (cd "$dest" && git init -q && git add -A -f &&
    GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@localhost GIT_COMMITTER_NAME=bench \
      GIT_COMMITTER_EMAIL=bench@localhost GIT_AUTHOR_DATE=2026-01-01T00:00:00Z \
      GIT_COMMITTER_DATE=2026-01-01T00:00:00Z git commit -q -m corpus)
}
