# Sourced by the bench scripts: build_corpus makes one git repository per line of "$repos"
# ("name|source folder|folders to skip|…") under "$corpus", one commit each, with fixed identity
# and dates so that rebuilding gives the same trees. A repository already built is kept.
build_corpus() {
  mkdir -p "$corpus"
  while IFS='|' read -r name src skip _; do
    [ -d "$corpus/$name/.git" ] && continue
    [ -d "$src" ] || { echo "missing source $src for $name" >&2; exit 2; }
    rm -rf "${corpus:?}/$name"
    mkdir -p "$corpus/$name"
    excludes=(--exclude=__pycache__ --exclude=.git)
    for s in $skip; do excludes+=("--exclude=./$s"); done
    tar -C "$src" -cf - "${excludes[@]}" . | tar -C "$corpus/$name" -xf -
    (cd "$corpus/$name" && git init -q && git add -A -f &&
      GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@localhost GIT_COMMITTER_NAME=bench \
        GIT_COMMITTER_EMAIL=bench@localhost GIT_AUTHOR_DATE=2026-01-01T00:00:00Z \
        GIT_COMMITTER_DATE=2026-01-01T00:00:00Z git commit -q -m corpus)
  done <<<"$repos"
}

# count_corpus sets files (tracked files), bytes and mb (megabytes, one decimal) over the
# repositories under "$corpus".
count_corpus() {
  local d
  files=0
  bytes=0
  for d in "$corpus"/*/; do
    files=$((files + $(git -C "$d" ls-files | wc -l)))
    bytes=$((bytes + $(du -sb --exclude=.git "$d" | cut -f1)))
  done
  mb=$(awk -v b="$bytes" 'BEGIN{printf "%.1f", b/1e6}')
}
