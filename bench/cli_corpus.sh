# Sourced by the bench scripts that share the command-line corpus (cli_latency.sh,
# first_index.sh): sets "$repos", one line per repository for build_corpus in git_corpus.sh.
# name | source folder | folders left out (space-separated, relative to the source)
# shellcheck disable=SC2034
repos=$(cat <<'R'
include-node|/usr/include/node|
include-llvm|/usr/include/llvm-14|
include-cxx|/usr/include/c++|
include-linux|/usr/include/linux|
include-misc|/usr/include|node llvm-14 c++ linux
python-stdlib|/usr/lib/python3.11|site-packages dist-packages
perl|/usr/share/perl/5.36.0|
googletest|/usr/src/googletest|
ts-rust|node_modules/tree-sitter-rust|
ts-javascript|node_modules/tree-sitter-javascript|
ts-go|node_modules/tree-sitter-go|
ts-python|node_modules/tree-sitter-python|
R
)
