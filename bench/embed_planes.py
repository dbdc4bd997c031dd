#!/usr/bin/env python3
"""How the semantic planes follow the index, for one or more korvane binaries (BEFORE AFTER):

    bench/embed_planes.py [KORVANE ...]

Over the twelve-repository command-line corpus (bench/cli_corpus.sh, built by git_corpus.sh under
$KORVANE_BENCH_DIR/corpus, default /tmp/korvane-planes-bench, kept between runs), indexed once
with the first binary:

  - full embed: `korvane embed` of the whole corpus on a fresh copy of the indexed folder, per
    binary and round (wall seconds);
  - embed --repo, nothing to do: `korvane embed --repo $KORVANE_BENCH_REPO` (default
    python-stdlib) on each binary's embedded folder, which holds every row already (wall ms);
  - refresh_index after one edited file: an MCP server started in that repository's clone, one
    line appended to one of its files, then `refresh_index {"repo": ...}` (round trip ms).

$KORVANE_BENCH_ONLY (names separated by commas) indexes only those repositories of the corpus, for
a quick check of the script. The binaries take turns within each round, so that load swings
reach both. Rounds:
$KORVANE_BENCH_ROUNDS (default 3) full embeds, and 10 times as many of the other two. Prints a
Markdown table (medians, and each binary's ratio to the first) and the load average.
"""
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mcp_client import McpServer  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def run(args, **kw):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


def timed(args):
    t0 = time.perf_counter()
    run(args)
    return time.perf_counter() - t0


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    bins = [os.path.realpath(b) for b in (sys.argv[1:] or ["build/release/app/korvane"])]
    for b in bins:
        if not os.access(b, os.X_OK):
            sys.exit(f"no korvane binary at {b}")
    work = os.environ.get("KORVANE_BENCH_DIR", "/tmp/korvane-planes-bench")
    rounds = int(os.environ.get("KORVANE_BENCH_ROUNDS", "3"))
    target = os.environ.get("KORVANE_BENCH_REPO", "python-stdlib")
    corpus = os.path.join(work, "corpus")
    os.makedirs(work, exist_ok=True)
    subprocess.run(["bash", "-c", f'cd "{HERE}/.." && source bench/cli_corpus.sh && '
                    f'source bench/git_corpus.sh && corpus="{corpus}" && build_corpus'],
                   check=True)
    names = sorted(os.listdir(corpus))
    if os.environ.get("KORVANE_BENCH_ONLY"):
        names = [n for n in names if n in os.environ["KORVANE_BENCH_ONLY"].split(",")]
    indexed = os.path.join(work, "indexed" + ("-" + "-".join(names) if
                                              os.environ.get("KORVANE_BENCH_ONLY") else ""))
    if not os.path.isdir(indexed):
        for name in names:
            run([bins[0], "--data-dir", indexed, "index", os.path.join(corpus, name),
                 "--name", name])
    print(f"corpus: {len(names)} repositories; load before: {load()}", flush=True)

    full = {b: [] for b in bins}
    embedded = {}
    for r in range(rounds):
        for i, b in enumerate(bins):
            data = os.path.join(work, f"embedded-{i}")
            shutil.rmtree(data, ignore_errors=True)
            shutil.copytree(indexed, data, symlinks=True)
            full[b].append(timed([b, "--data-dir", data, "embed"]))
            embedded[b] = data

    nothing = {b: [] for b in bins}
    for r in range(rounds * 10):
        for b in bins:
            nothing[b].append(
                timed([b, "--data-dir", embedded[b], "embed", "--repo", target]) * 1000)

    # One file of the target repository, edited in turn for every binary: each refresh finds
    # one changed file (its own server's index saw the previous text).
    clone = os.path.join(corpus, target)
    edited = subprocess.run(["git", "-C", clone, "ls-files", "*.py"], check=True,
                            capture_output=True, text=True).stdout.split()[0]
    path = os.path.join(clone, edited)
    original = open(path, "rb").read()
    servers = {b: McpServer(b, embedded[b], cwd=clone) for b in bins}
    refresh = {b: [] for b in bins}
    try:
        for b, s in servers.items():
            s.call_text("refresh_index", {"repo": target})  # settles the session
        for r in range(rounds * 10):
            for b, s in servers.items():
                with open(path, "wb") as f:
                    f.write(original + f"\n# edit {r} for {b}\n".encode())
                ms, text = s.call_text("refresh_index", {"repo": target})
                if " 1 changed" not in text:
                    sys.exit(f"refresh_index saw no change: {text}")
                refresh[b].append(ms)
    finally:
        with open(path, "wb") as f:
            f.write(original)
        for s in servers.values():
            s.close()

    first = bins[0]
    print("\n| measure | " + " | ".join(bins) + " | ratio to the first |")
    print("|---|" + "---|" * len(bins) + "---|")
    for label, table, unit in (("full embed (s)", full, "s"),
                               (f"embed --repo {target}, nothing to do (ms)", nothing, "ms"),
                               ("refresh_index after one edited file (ms)", refresh, "ms")):
        med = {b: statistics.median(v) for b, v in table.items()}
        ratios = ", ".join(f"{med[b] / med[first]:.3f}" for b in bins[1:]) or "-"
        print(f"| {label} | " + " | ".join(f"{med[b]:.2f}" for b in bins) + f" | {ratios} |")
    print(f"\nload after: {load()}")
    for i in range(len(bins)):
        shutil.rmtree(os.path.join(work, f"embedded-{i}"), ignore_errors=True)


if __name__ == "__main__":
    main()
