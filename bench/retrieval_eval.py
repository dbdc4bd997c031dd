#!/usr/bin/env python3
"""Retrieval quality of every search mode over Debian's Python standard library.

Indexes the folder (default /usr/lib/python3.11) as a plain-folder repository into a fresh data
folder, embeds it with the default embedder (`korvane embed`), then asks each question of
bench/eval/python_stdlib_questions.tsv in every mode exactly as `korvane search --json` answers
it, and prints recall@10 and MRR@10 over distinct files per mode, with a per-question table.

    bench/retrieval_eval.py [--korvane build/release/app/korvane] [--folder /usr/lib/python3.11]
                            [--data DIR (kept; default a temporary folder)] [--embedder rindex]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MODES = [
    ("lexical", ["--mode", "lexical"]),
    ("bm25", ["--mode", "bm25"]),
    ("semantic", ["--mode", "semantic"]),
    ("hybrid rrf", ["--mode", "hybrid", "--fusion", "rrf"]),
    ("hybrid combmnz", ["--mode", "hybrid", "--fusion", "combmnz"]),
]
K = 10


def load_questions(path):
    out = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            question, files = line.split("\t")
            out.append((question, [p.strip() for p in files.split(",") if p.strip()]))
    return out


def run(korvane, data, args, check=True):
    r = subprocess.run([korvane, "--data-dir", data] + args, capture_output=True, text=True)
    if check and r.returncode != 0:
        sys.exit(f"korvane {' '.join(args)} failed ({r.returncode}): {r.stderr.strip()}")
    return r


def distinct_files(hits):
    seen, out = set(), []
    for h in hits:
        hit = h.get("hit", h)
        key = hit["path"]
        if key not in seen:
            seen.add(key)
            out.append(key)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--korvane", default=os.path.join(HERE, "..", "build", "release", "app", "korvane"))
    ap.add_argument("--folder", default="/usr/lib/python3.11")
    ap.add_argument("--questions", default=os.path.join(HERE, "eval", "python_stdlib_questions.tsv"))
    ap.add_argument("--data", default=None)
    ap.add_argument("--embedder", default=None)
    opts = ap.parse_args()
    questions = load_questions(opts.questions)
    data = opts.data or tempfile.mkdtemp(prefix="korvane-eval-")
    embedder = ["--embedder", opts.embedder] if opts.embedder else []
    try:
        if not os.path.exists(os.path.join(data, "shards")):
            t = time.time()
            run(opts.korvane, data, ["index", opts.folder])
            print(f"indexed {opts.folder} in {time.time() - t:.1f} s", file=sys.stderr)
            t = time.time()
            run(opts.korvane, data, ["embed"] + embedder)
            print(f"embedded in {time.time() - t:.1f} s", file=sys.stderr)
        per_mode = {name: [] for name, _ in MODES}
        rows = []
        for question, want in questions:
            row = [question]
            for name, args in MODES:
                # The chunk legs give one hit per chunk: ask for more so that ten files come back.
                limit = "10" if name.startswith("hybrid") else "100"
                r = run(opts.korvane, data,
                        ["search", question, "--json", "--limit", limit] + args + embedder,
                        check=False)
                files = []
                if r.returncode == 0:
                    files = distinct_files(json.loads(r.stdout)["hits"])[:K]
                found = [f for f in want if f in files]
                recall = len(found) / len(want)
                rank = next((i + 1 for i, f in enumerate(files) if f in want), None)
                rr = 1.0 / rank if rank else 0.0
                per_mode[name].append((recall, rr))
                row.append(f"{recall:.2f}/{rank if rank else '-'}")
            rows.append(row)
        print(f"{'mode':<16} {'recall@10':>9} {'MRR@10':>7}")
        for name, _ in MODES:
            vals = per_mode[name]
            recall = sum(v[0] for v in vals) / len(vals)
            mrr = sum(v[1] for v in vals) / len(vals)
            print(f"{name:<16} {recall:>9.3f} {mrr:>7.3f}")
        print()
        print("per question: recall@10 / rank of the first answering file ('-': not in the top 10)")
        header = ["question"] + [name for name, _ in MODES]
        print(" | ".join(header))
        for row in rows:
            print(" | ".join(row))
    finally:
        if not opts.data:
            shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    main()
