#!/usr/bin/env python3
"""The MCP server's first lookup call after start against the same call warm, per tool, over a
C++ git repository (the libstdc++ headers): find_symbol, file_outline and read_span.

    bench/mcp_first_lookup.py [KORVANE [OTHER]]

KORVANE defaults to build/release/app/korvane; with OTHER (an earlier build, say) both are
measured in one run over the same index. Each row starts fresh servers (initialize, tools/list,
then the call at once or after a pause, as an agent's first turn does) and asks the same call
again on a warm server. Work folder: $KORVANE_BENCH_DIR, default /tmp/korvane-mcp-lookup-bench.
"""
import glob
import json
import os
import shutil
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
korvane = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                          os.path.join(here, "../build/release/app/korvane"))
others = [os.path.abspath(p) for p in sys.argv[2:3]]
work = os.environ.get("KORVANE_BENCH_DIR", "/tmp/korvane-mcp-lookup-bench")
servers = int(os.environ.get("KORVANE_BENCH_SERVERS", "8"))
source = sorted(glob.glob("/usr/include/c++/*"))[-1]
repo = os.path.join(work, "cxx")
data = os.path.join(work, "data")


class Server:
    def __init__(self, binary):
        env = dict(os.environ, KORVANE_NO_USAGE="1")
        self.p = subprocess.Popen([binary, "--data-dir", data, "mcp"], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=repo,
                                  env=env)
        self.next_id = 0
        self.request("initialize", {"protocolVersion": "2025-03-26", "capabilities": {},
                                    "clientInfo": {"name": "bench", "version": "1"}})
        self.request("tools/list", {})

    def request(self, method, params):
        self.next_id += 1
        line = json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": method,
                           "params": params}) + "\n"
        t0 = time.perf_counter()
        self.p.stdin.write(line.encode())
        self.p.stdin.flush()
        reply = self.p.stdout.readline()
        ms = (time.perf_counter() - t0) * 1000
        msg = json.loads(reply)
        if "error" in msg:
            raise RuntimeError(f"{method} {params}: {msg['error']}")
        return ms, msg["result"]

    def call(self, tool, args):
        ms, result = self.request("tools/call", {"name": tool, "arguments": args})
        return ms, result["content"][0]["text"]

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=30)


def median(values):
    s = sorted(values)
    return s[len(s) // 2] if len(s) % 2 else (s[len(s) // 2 - 1] + s[len(s) // 2]) / 2


def build():
    if not os.path.isdir(os.path.join(repo, ".git")):
        shutil.rmtree(repo, ignore_errors=True)
        shutil.copytree(source, repo)
        env = dict(os.environ, GIT_AUTHOR_NAME="bench", GIT_AUTHOR_EMAIL="bench@localhost",
                   GIT_COMMITTER_NAME="bench", GIT_COMMITTER_EMAIL="bench@localhost",
                   GIT_AUTHOR_DATE="2026-01-01T00:00:00Z",
                   GIT_COMMITTER_DATE="2026-01-01T00:00:00Z")
        for args in (["init", "-q"], ["add", "-A", "-f"], ["commit", "-q", "-m", "corpus"]):
            subprocess.run(["git", "-C", repo, *args], check=True, env=env)
    shutil.rmtree(data, ignore_errors=True)
    subprocess.run([korvane, "--data-dir", data, "index", repo], check=True,
                   stdout=subprocess.DEVNULL)


CASES = [
    ("find_symbol", {"name": "_M_realloc_insert"}),
    ("file_outline", {"repo": "cxx", "path": "bits/stl_vector.h"}),
    ("read_span", {"repo": "cxx", "path": "bits/stl_tree.h", "start": 420}),
]


def main():
    build()
    load = os.getloadavg()
    print(f"korvane: {' / '.join([korvane, *others])}; load average "
          f"{load[0]:.2f}, {load[1]:.2f}, {load[2]:.2f}; {servers} servers per cell\n")
    print("| tool | binary | first, at once (ms) | first, 3 s after start (ms) | warm (ms) |"
          " first (3 s) / warm |")
    print("|---|---|---:|---:|---:|---:|")
    for tool, args in CASES:
        answers = set()
        for binary in [korvane, *others]:
            firsts = {0: [], 3: []}
            warm = []
            for pause in (0, 3):
                for _ in range(servers):
                    s = Server(binary)
                    time.sleep(pause)
                    ms, text = s.call(tool, args)
                    firsts[pause].append(ms)
                    answers.add(text)
                    for _ in range(3):
                        s.call(tool, args)
                    ms, _ = s.call(tool, args)
                    warm.append(ms)
                    s.close()
            w = median(warm)
            print(f"| {tool} | {os.path.basename(binary)} | {median(firsts[0]):.1f} | "
                  f"{median(firsts[3]):.1f} | {w:.1f} | {median(firsts[3]) / w:.2f} |")
        if len(answers) != 1:
            raise SystemExit(f"{tool}: the binaries answer differently")


if __name__ == "__main__":
    main()
