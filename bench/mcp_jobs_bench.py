#!/usr/bin/env python3
"""Selective code_search round trips of the MCP server while its background jobs run.

    bench/mcp_jobs_bench.py [FOLDER] [KORVANE]

FOLDER (default /usr/include/linux) is indexed as a plain folder into a scratch data directory,
beside 14 small plain folders whose shards push the shard count past the compaction threshold.
First a server is measured idle (its first call's jobs have finished); then a second server's
first call starts a shard merge and a sync of the 14 folders (each changed), and the same
search is measured while those run. Prints p50/p95 for both and the ratio of the p50s.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

folder = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "/usr/include/linux")
korvane = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else "build/release/app/korvane")
QUERY = {"query": "copy_from_user", "limit": 10}
CALLS = 100


class Server:
    def __init__(self, data, claude):
        env = dict(os.environ, KORVANE_NO_USAGE="1", KORVANE_LOG="korvane::mcp=info",
                   CLAUDE_CONFIG_DIR=claude)
        self.p = subprocess.Popen([korvane, "--data-dir", data, "mcp"], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd="/", env=env)
        self.events = []
        threading.Thread(target=self._read_log, daemon=True).start()
        self.next_id = 0

    def _read_log(self):
        for line in self.p.stderr:
            self.events.append((time.perf_counter(), line.decode(errors="replace").strip()))

    def call(self, tool, args):
        self.next_id += 1
        line = json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": "tools/call",
                           "params": {"name": tool, "arguments": args}}) + "\n"
        t0 = time.perf_counter()
        self.p.stdin.write(line.encode())
        self.p.stdin.flush()
        msg = json.loads(self.p.stdout.readline())
        if "error" in msg:
            raise RuntimeError(f"{tool}: {msg['error']}")
        return (time.perf_counter() - t0) * 1000

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=600)


def pct(values, q):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(q * (len(s) - 1))))]


def run(cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)


def main():
    scratch = tempfile.mkdtemp(prefix="korvane-mcp-jobs-bench-")
    data, claude = os.path.join(scratch, "data"), os.path.join(scratch, "claude")
    try:
        run([korvane, "--data-dir", data, "index", folder])
        plain = []
        for i in range(14):
            d = os.path.join(scratch, f"notes{i}")
            os.makedirs(d)
            for j in range(50):
                with open(os.path.join(d, f"n{j}.txt"), "w") as f:
                    f.write(f"note {i} {j} copy_from_user elsewhere\n" * 20)
            run([korvane, "--data-dir", data, "index", d])
            plain.append(d)

        # Idle: the first call's jobs (merge, sync, embedding) are left to finish first.
        s = Server(data, claude)
        s.call("list_files", {"limit": 1})
        deadline = time.time() + 600
        while time.time() < deadline and not any("background sync of other repos" in e for _, e in s.events):
            time.sleep(0.2)
        time.sleep(1)
        s.call("code_search", QUERY)  # reopen after the jobs
        idle = [s.call("code_search", QUERY) for _ in range(CALLS)]
        s.close()

        # Busy: new shards to merge and changed folders to sync.
        for i in range(14):
            d = os.path.join(scratch, f"more{i}")
            os.makedirs(d)
            with open(os.path.join(d, "a.txt"), "w") as f:
                f.write("more\n")
            run([korvane, "--data-dir", data, "index", d])
        for d in plain:
            for j in range(50):
                with open(os.path.join(d, f"n{j}.txt"), "a") as f:
                    f.write("changed for the sync\n")
        s = Server(data, claude)
        t_start = time.perf_counter()
        s.call("list_files", {"limit": 1})
        busy = [s.call("code_search", QUERY) for _ in range(CALLS)]
        t_end = time.perf_counter()
        s.close()
        done = {k: None for k in ("shards compacted", "background sync of other repos")}
        for t, e in s.events:
            for k in done:
                if k in e and done[k] is None:
                    done[k] = t - t_start
        print("| case | calls | p50 ms | p95 ms |")
        print("|---|---|---|---|")
        print(f"| idle | {len(idle)} | {pct(idle, .5):.2f} | {pct(idle, .95):.2f} |")
        print(f"| merge + sync running | {len(busy)} | {pct(busy, .5):.2f} | {pct(busy, .95):.2f} |")
        print(f"p50 ratio busy/idle: {pct(busy, .5) / pct(idle, .5):.2f}")
        print(f"busy calls took {(t_end - t_start):.1f} s; jobs ended after (s): "
              + ", ".join(f"{k}={v:.1f}" if v is not None else f"{k}=not seen" for k, v in done.items()))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


main()
