#!/usr/bin/env python3
"""Recall and cost of semantic search at small limits, against the exact ranking, on real code.

Indexes a few folders of real code (by default Debian's Python library, the C++ library headers,
the Rust crates and the Go sources shipped on this machine) as plain-folder repositories into one
data folder and embeds them with the default embedder, with BEFORE when given (so the segments are
those the older program writes) and KORVANE otherwise. Then, for every question of
bench/eval/semantic_recall_queries.txt:

- the exact ranking: `search --mode semantic --limit 100000`, which scores every row (the
  prefilter keeps at least 8 × the limit rows);
- for each binary, `search --mode semantic --limit 5` and `--limit 10`, and the MCP tool
  `semantic_search` with k 5: whether the top 5 (10) equal the exact top 5 (10) in order, how many
  of them they share, and whether the first hit is the exact first;
- the whole-process time of `search --mode semantic --limit 5` of each binary, over every question,
  by hyperfine.

Prints Markdown tables with the load average, CPU model and huge-page setting. Run it alone on the
machine (it is not part of the tests):

    bench/semantic_recall.py [--korvane build/release/app/korvane] [--before OLD_BINARY]
                             [--data DIR (kept; indexed only when it has no vectors)]
                             [--folder DIR ...] [--runs 15]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from mcp_client import McpServer  # noqa: E402

FOLDERS = ["/usr/lib/python3.11", "/usr/include/c++", "/usr/share/cargo/registry",
           "/usr/share/gocode"]
EXACT_LIMIT = 100000  # the command line's largest limit


def run(binary, data, *args):
    out = subprocess.run([binary, "--data-dir", data, *args], check=True, capture_output=True,
                         text=True)
    return out.stdout


def hits_of(hits):
    return [(h["repo"], h["path"], h["line"]) for h in hits]


def search(binary, data, query, limit):
    out = run(binary, data, "search", query, "--mode", "semantic", "--limit", str(limit), "--json")
    return hits_of(json.loads(out)["hits"])


def build(binary, data, folders):
    for f in folders:
        run(binary, data, "index", f)
    run(binary, data, "embed")


def machine():
    load = open("/proc/loadavg").read().split()[:3]
    cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo")
                if l.startswith("model name")), "?")
    try:
        thp = open("/sys/kernel/mm/transparent_hugepage/enabled").read().strip()
    except OSError:
        thp = "?"
    return f"load average {' '.join(load)}; CPU {cpu}; THP {thp}"


def compare(got, want):
    """(equal in order, shared, first right)."""
    return got == want, len(set(got) & set(want)), bool(got) and bool(want) and got[0] == want[0]


def timings(binaries, data, queries, runs):
    """{label: (mean ms over the questions, [mean ms per question])} through hyperfine."""
    out = {}
    with tempfile.TemporaryDirectory() as tmp:
        for label, binary in binaries:
            export = os.path.join(tmp, label + ".json")
            cmds = [f"{binary} --data-dir {data} search '{q}' --mode semantic --limit 5"
                    for q in queries]
            subprocess.run(["hyperfine", "-N", "--warmup", "2", "--runs", str(runs), "--style",
                            "none", "--export-json", export, *cmds], check=True,
                           stdout=subprocess.DEVNULL)
            per = [r["mean"] * 1000 for r in json.load(open(export))["results"]]
            out[label] = (sum(per) / len(per), per)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--korvane", default=os.path.join(HERE, "..", "build/release/app/korvane"))
    ap.add_argument("--before")
    ap.add_argument("--data")
    ap.add_argument("--folder", action="append")
    ap.add_argument("--queries", default=os.path.join(HERE, "eval/semantic_recall_queries.txt"))
    ap.add_argument("--runs", type=int, default=15)
    a = ap.parse_args()
    folders = a.folder or [f for f in FOLDERS if os.path.isdir(f)]
    if len(folders) < 3:
        sys.exit("need at least three folders of code")
    for tool in ["hyperfine"]:
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is not installed")
    binaries = [("after", os.path.realpath(a.korvane))]
    if a.before:
        binaries.insert(0, ("before", os.path.realpath(a.before)))
    queries = [l.strip() for l in open(a.queries) if l.strip() and not l.startswith("#")]
    data = a.data or tempfile.mkdtemp(prefix="korvane-semrecall-")
    if not os.path.isdir(os.path.join(data, "vec")):
        build(binaries[0][1], data, folders)
    stats = run(binaries[-1][1], data, "embcas-stats")
    print(f"folders: {', '.join(folders)}; data {data}")
    print(stats.strip().replace("\n", "; "))
    print(machine())

    exact = {q: search(binaries[-1][1], data, q, EXACT_LIMIT) for q in queries}
    print(f"\nexact ranking: {len(next(iter(exact.values())))} rows answered per question\n")

    rows = {}  # (label, how) -> list of comparisons per question
    per_question = {}
    for label, binary in binaries:
        mcp = McpServer(binary, data, env={"KORVANE_MCP_FORMAT": "json"})
        for q in queries:
            for how, k, got in [
                ("cli --limit 5", 5, lambda: search(binary, data, q, 5)),
                ("cli --limit 10", 10, lambda: search(binary, data, q, 10)),
                ("mcp semantic_search k 5", 5, lambda: hits_of(json.loads(
                    mcp.call("semantic_search", {"query": q, "k": 5})[1]["content"][0]["text"])
                    ["hits"])),
            ]:
                c = compare(got(), exact[q][:k])
                rows.setdefault((label, how, k), []).append(c)
                if how == "cli --limit 5":
                    per_question.setdefault(q, {})[label] = c
        mcp.p.stdin.close()
        mcp.p.wait()

    n = len(queries)
    print(f"| binary | search | top k equal to exact (of {n}) | mean shared of k | first hit right |")
    print("|---|---|---|---|---|")
    for (label, how, k), cs in rows.items():
        equal = sum(c[0] for c in cs)
        shared = sum(c[1] for c in cs) / n
        first = sum(c[2] for c in cs)
        print(f"| {label} | {how} | {equal} | {shared:.1f} / {k} | {first} |")

    print("\n| question | " + " | ".join(f"{l}: equal, shared, first" for l, _ in binaries) + " |")
    print("|---|" + "---|" * len(binaries))
    for q in queries:
        cells = [f"{'yes' if c[0] else 'no'}, {c[1]}, {'yes' if c[2] else 'no'}"
                 for c in (per_question[q][l] for l, _ in binaries)]
        print(f"| {q} | " + " | ".join(cells) + " |")

    print(f"\nwhole-process time of `search --mode semantic --limit 5` (hyperfine, {a.runs} runs "
          f"per question); {machine()}\n")
    t = timings(binaries, data, queries, a.runs)
    print("| binary | mean over questions (ms) | fastest question (ms) | slowest question (ms) |")
    print("|---|---|---|---|")
    for label, (mean, per) in t.items():
        print(f"| {label} | {mean:.1f} | {min(per):.1f} | {max(per):.1f} |")
    if "before" in t:
        print(f"\nafter / before: {t['after'][0] / t['before'][0]:.2f}")
    print(f"\n{machine()}")


if __name__ == "__main__":
    main()
