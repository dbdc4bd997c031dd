#!/usr/bin/env python3
"""Load of POST /impact/diff on `korvane serve`: several large diffs at once while GET /health is
asked every 50 ms. Prints, per diff, its status and seconds to the answer, and the /health
latencies meanwhile (count, p50, p99, max).

    bench/impact_diff_load.py [--diffs 3] [--bytes 1900000] [CORPUS_FOLDER]

The corpus folder (default /usr/include) is copied into a git repository with one commit and
indexed into a fresh data folder under WORK_DIR (default /tmp/korvane-impact-load; kept for the
next run). Each diff changes one line inside the middle of each of as many source files as fit in
--bytes (the files taken again when there are fewer), in a different order per diff. KORVANE_BIN
(default build/release/app/korvane) names the executable. Never run in CI.
"""
import argparse
import json
import os
import random
import re
import shutil
import socket
import statistics
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

SOURCE = re.compile(r"\.(h|hpp|c|cc|cpp|py|rs|go|java|ts|js)$")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def prepare(bin_path, corpus, work):
    repo = os.path.join(work, "repo")
    data = os.path.join(work, "data")
    if os.path.isdir(os.path.join(data, "shards")):
        return repo, data
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    shutil.copytree(corpus, repo, symlinks=True, ignore_dangling_symlinks=True)
    env = dict(os.environ, GIT_AUTHOR_NAME="b", GIT_AUTHOR_EMAIL="b@l", GIT_COMMITTER_NAME="b",
               GIT_COMMITTER_EMAIL="b@l")
    subprocess.run(["git", "init", "-q", repo], check=True)
    subprocess.run(["git", "-C", repo, "add", "-A", "-f"], check=True)
    subprocess.run(["git", "-C", repo, "commit", "-q", "-m", "corpus"], check=True, env=env)
    start = time.time()
    subprocess.run([bin_path, "--data-dir", data, "index", repo, "--name", "corpus"], check=True,
                   stdout=subprocess.DEVNULL)
    print(f"indexed in {time.time() - start:.1f} s", file=sys.stderr)
    return repo, data


def sections(repo):
    out = []
    for root, dirs, files in os.walk(repo):
        dirs[:] = [d for d in dirs if d != ".git"]
        for f in sorted(files):
            if not SOURCE.search(f):
                continue
            full = os.path.join(root, f)
            rel = os.path.relpath(full, repo)
            try:
                lines = open(full, encoding="utf-8").read().split("\n")
            except (UnicodeDecodeError, OSError):
                continue
            if len(lines) < 4 or any(c in rel for c in " \t\"\n"):
                continue
            n = len(lines) // 2
            old = lines[n - 1]
            out.append(f"diff --git a/{rel} b/{rel}\n--- a/{rel}\n+++ b/{rel}\n"
                       f"@@ -{n} +{n} @@\n-{old}\n+{old} /* x */\n")
    return out


def make_diff(all_sections, size, seed):
    rng = random.Random(seed)
    order = list(all_sections)
    rng.shuffle(order)
    parts, total, i = [], 0, 0
    while order:
        s = order[i % len(order)]
        if total + len(s) > size:
            break
        parts.append(s)
        total += len(s)
        i += 1
    return "".join(parts), len(parts)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("corpus", nargs="?", default="/usr/include")
    ap.add_argument("--diffs", type=int, default=3)
    ap.add_argument("--bytes", type=int, default=1_900_000)
    args = ap.parse_args()
    bin_path = os.path.realpath(os.environ.get("KORVANE_BIN", "build/release/app/korvane"))
    work = os.environ.get("WORK_DIR", "/tmp/korvane-impact-load")
    repo, data = prepare(bin_path, args.corpus, work)
    all_sections = sections(repo)
    diffs = [make_diff(all_sections, args.bytes, seed) for seed in range(args.diffs)]

    port = free_port()
    server = subprocess.Popen([bin_path, "--data-dir", data, "serve", "--port", str(port)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    base = f"http://127.0.0.1:{port}"
    try:
        for _ in range(200):
            try:
                urllib.request.urlopen(base + "/health", timeout=1).read()
                break
            except OSError:
                time.sleep(0.1)
        results = [None] * len(diffs)
        done = threading.Event()

        def post(i):
            body = json.dumps({"repo": "corpus", "diff": diffs[i][0]}).encode()
            req = urllib.request.Request(base + "/impact/diff", data=body,
                                         headers={"Content-Type": "application/json"})
            start = time.time()
            try:
                with urllib.request.urlopen(req, timeout=600) as r:
                    reply = json.loads(r.read())
                    status = r.status
                    detail = (f"changed={len(reply['changed'])} sites={len(reply['sites'])} "
                              f"importers={len(reply['importers'])} "
                              f"truncated={reply['truncated']}")
            except urllib.error.HTTPError as e:
                status, detail = e.code, e.read().decode()[:120]
            results[i] = (status, time.time() - start, detail)

        health = []

        def poll():
            while not done.is_set():
                start = time.time()
                try:
                    urllib.request.urlopen(base + "/health", timeout=60).read()
                except OSError:
                    pass
                health.append(time.time() - start)
                time.sleep(0.05)

        poller = threading.Thread(target=poll)
        poller.start()
        workers = [threading.Thread(target=post, args=(i,)) for i in range(len(diffs))]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        done.set()
        poller.join()
    finally:
        server.terminate()
        server.wait()

    print("| diff | bytes | sections | status | seconds | answer |")
    print("|---|---|---|---|---|---|")
    for i, ((text, n), (status, secs, detail)) in enumerate(zip(diffs, results)):
        print(f"| {i + 1} | {len(text)} | {n} | {status} | {secs:.2f} | {detail} |")
    health.sort()
    p99 = health[min(len(health) - 1, int(len(health) * 0.99))]
    print(f"\n/health meanwhile: {len(health)} requests, p50 {statistics.median(health) * 1000:.1f} ms,"
          f" p99 {p99 * 1000:.1f} ms, max {health[-1] * 1000:.1f} ms")


if __name__ == "__main__":
    main()
