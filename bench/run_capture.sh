#!/usr/bin/env bash
# What `korvane run` adds to a command whose output is long and ordinary: 50 MB of build output
# (compiler command lines, warnings, progress lines, test results, none a secret) printed by
# `cat`, run alone and through `korvane run` (whose stream redaction, digest and log take it in),
# for one binary or two side by side.
#
#   bench/run_capture.sh [KORVANE_BIN [OTHER_BIN]]
#
# KORVANE_BIN defaults to build/release/app/korvane; OTHER_BIN is an earlier build, say. Work
# folder: $KORVANE_BENCH_DIR, default /tmp/korvane-run-bench (the output file is kept between runs,
# the data folder is emptied before each call). KORVANE_BENCH_MB sets the size (50) and
# KORVANE_BENCH_RUNS the calls per command (10). Needs hyperfine and python3; prints hyperfine's
# Markdown table of wall times.
set -euo pipefail

bin=$(realpath "${1:-$(dirname "$0")/../build/release/app/korvane}")
other=${2:+$(realpath "$2")}
work=${KORVANE_BENCH_DIR:-/tmp/korvane-run-bench}
mb=${KORVANE_BENCH_MB:-50}
runs=${KORVANE_BENCH_RUNS:-10}
for tool in hyperfine python3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 2; }
done
for b in "$bin" ${other:+"$other"}; do
  [ -x "$b" ] || { echo "no korvane binary at $b" >&2; exit 2; }
done

mkdir -p "$work/cwd"
out=$work/build-$mb.log
if [ ! -s "$out" ]; then
  python3 - "$out" "$mb" <<'PY'
import random, sys
path, mb = sys.argv[1], int(sys.argv[2])
rng = random.Random(1)
dirs = ["core", "index", "ingest", "query", "embed", "app/serve", "app/sessions", "symbols"]
names = ["grams", "shard_writer", "posting_codec", "segments", "tokenize", "render", "pool", "fst"]
total = 0
with open(path, "w") as f:
    step = 0
    while total < mb * 1000 * 1000:
        d, n = rng.choice(dirs), rng.choice(names)
        step += 1
        kind = rng.randrange(10)
        if kind < 4:
            line = (f"[{step % 997}/997] /usr/bin/c++ -DNDEBUG -I/home/dev/app -I/usr/include/mysql "
                    f"-O2 -g -pthread -std=c++20 -Wall -Wextra -MD -MT {d}/CMakeFiles/lib.dir/{n}.cc.o "
                    f"-MF {d}/CMakeFiles/lib.dir/{n}.cc.o.d -o {d}/CMakeFiles/lib.dir/{n}.cc.o "
                    f"-c /home/dev/app/{d}/{n}.cc\n")
        elif kind < 6:
            line = (f"/home/dev/app/{d}/{n}.cc:{rng.randrange(1, 900)}:{rng.randrange(1, 80)}: "
                    f"warning: comparison of integer expressions of different signedness: 'int' "
                    f"and 'size_t' [-Wsign-compare]\n")
        elif kind < 7:
            line = f"[{step % 997}/997] Linking CXX static library {d}/lib{n}.a\n"
        elif kind < 9:
            line = (f"[ RUN      ] {n.title()}Test.Case{step % 131}\n"
                    f"[       OK ] {n.title()}Test.Case{step % 131} ({rng.randrange(0, 40)} ms)\n")
        else:
            line = (f"ok  \tgithub.com/dev/app/{d}\t0.{rng.randrange(100, 999)}s\tcoverage: "
                    f"{rng.randrange(40, 99)}.{rng.randrange(0, 9)}% of statements\n")
        f.write(line)
        total += len(line)
PY
fi
echo "$(du -m "$out" | cut -f1) MB, $(wc -l <"$out") lines of build output; $(nproc) cores," \
  "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), load $(cut -d' ' -f1-3 /proc/loadavg)"

cmds=(-n "cat alone" "cat $out")
i=0
for b in "$bin" ${other:+"$other"}; do
  i=$((i + 1))
  cmds+=(-n "korvane run ($b)" "$b run --data-dir $work/data$i --cwd $work/cwd -- cat $out")
done
hyperfine --warmup 1 --runs "$runs" --prepare "rm -rf $work/data1 $work/data2" \
  --export-markdown "$work/run_capture.md" "${cmds[@]}" >/dev/null
cat "$work/run_capture.md"
