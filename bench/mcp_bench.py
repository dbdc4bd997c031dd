#!/usr/bin/env python3
"""Round trips of the MCP server over stdio, per tool: p50 and p95 in milliseconds.

    bench/mcp_bench.py [FOLDER] [KORVANE]

FOLDER defaults to /usr/include (indexed as a plain folder into /tmp/korvane-mcp-bench-<name>,
kept between runs); KORVANE to build/release/app/korvane. A second part measures the call after
one edit in a synthetic git checkout of 5,000 files, which the server re-indexes before answering.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mcp_client import McpServer, percentile as pct  # noqa: E402


def row(label, times, size=None):
    print(f"| {label} | {len(times)} | {pct(times, 0.5):.2f} | {pct(times, 0.95):.2f} |"
          + (f" {size} |" if size is not None else " |"))


def main():
    folder = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "/usr/include")
    korvane = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else "build/release/app/korvane")
    name = os.path.basename(folder.rstrip("/")) or "root"
    data = f"/tmp/korvane-mcp-bench-{name}"
    if not os.path.isdir(os.path.join(data, "repos")):
        t0 = time.perf_counter()
        subprocess.run([korvane, "--data-dir", data, "index", folder, "--name", name], check=True,
                       stdout=subprocess.DEVNULL)
        print(f"indexed {folder} in {time.perf_counter() - t0:.1f} s")
    server = McpServer(korvane, data, initialize={})
    ms, _ = server.call("list_files", {"limit": 1})  # the first call reopens the engine
    print(f"first call (engine reopen): {ms:.1f} ms\n")

    cases = [
        ("code_search selective", "code_search", {"query": "pthread_mutex_timedlock"}),
        ("code_search regex", "code_search", {"query": "/pthread_[a-z]+_timedlock/"}),
        ("code_search common word", "code_search", {"query": "int", "limit": 50}),
        ("code_grep", "code_grep", {"pattern": r"define\s+EAGAIN", "lines": 5}),
        ("list_files", "list_files", {"pattern": "**/net*/*.h", "limit": 200}),
        ("find_symbol", "find_symbol", {"name": "pthread_create"}),
        ("who_calls", "who_calls", {"name": "memcpy"}),
        ("file_outline", "file_outline", {"repo": name, "path": "stdio.h"}),
        ("read_span", "read_span", {"repo": name, "path": "stdio.h", "start": 300, "end": 360}),
        ("impact_of_symbol", "impact_of_symbol", {"names": ["pthread_mutex_lock"], "depth": 2}),
    ]
    print("| tool | calls | p50 ms | p95 ms | reply bytes |")
    print("|---|---|---|---|---|")
    for label, tool, args in cases:
        times = []
        size = 0
        for i in range(3):
            server.call(tool, args)  # warm caches
        for i in range(50):
            ms, result = server.call(tool, args)
            times.append(ms)
            size = len(result["content"][0]["text"].encode())
        row(label, times, size)
    server.close()

    # The call after one edit in a 5,000-file checkout.
    tmp = tempfile.mkdtemp(prefix="korvane-mcp-edit-")
    try:
        repo = os.path.join(tmp, "checkout")
        for i in range(5000):
            d = os.path.join(repo, f"pkg{i // 100:02d}")
            os.makedirs(d, exist_ok=True)
            with open(os.path.join(d, f"m{i}.rs"), "w") as f:
                f.write(f"pub fn function_{i}(x: u32) -> u32 {{\n    x + {i}\n}}\n" * 8)
        env = dict(os.environ, GIT_AUTHOR_NAME="b", GIT_AUTHOR_EMAIL="b@e",
                   GIT_COMMITTER_NAME="b", GIT_COMMITTER_EMAIL="b@e")
        for args in (["init", "-q"], ["add", "-A"], ["commit", "-q", "-m", "x"]):
            subprocess.run(["git", "-C", repo, *args], check=True, env=env)
        edata = os.path.join(tmp, "data")
        subprocess.run([korvane, "--data-dir", edata, "index", repo], check=True,
                       stdout=subprocess.DEVNULL)
        server = McpServer(korvane, edata, cwd=repo, initialize={})
        server.call("list_files", {"limit": 1})
        unchanged, edited = [], []
        for i in range(30):
            ms, _ = server.call("code_search", {"query": "function_4242"})
            unchanged.append(ms)
            with open(os.path.join(repo, "pkg07", f"m{700 + i % 100}.rs"), "a") as f:
                f.write(f"pub fn edited_{i}() {{}}\n")
            ms, result = server.call("code_search", {"query": f"edited_{i}"})
            assert "no hits" not in result["content"][0]["text"], result
            edited.append(ms)
        server.close()
        print()
        print("| 5,000-file checkout | calls | p50 ms | p95 ms |")
        print("|---|---|---|---|")
        row("code_search, nothing changed", unchanged)
        row("code_search right after one edit", edited)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
