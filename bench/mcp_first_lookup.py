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
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mcp_client import McpServer, median  # noqa: E402

here = os.path.dirname(os.path.abspath(__file__))
korvane = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                          os.path.join(here, "../build/release/app/korvane"))
others = [os.path.abspath(p) for p in sys.argv[2:3]]
work = os.environ.get("KORVANE_BENCH_DIR", "/tmp/korvane-mcp-lookup-bench")
servers = int(os.environ.get("KORVANE_BENCH_SERVERS", "8"))
source = sorted(glob.glob("/usr/include/c++/*"))[-1]
repo = os.path.join(work, "cxx")
data = os.path.join(work, "data")


def start_server(binary):
    """A server started as an agent starts one: initialize, then the tool list."""
    s = McpServer(binary, data, cwd=repo)
    s.request("tools/list", {})
    return s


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


# (tool, the call asked first and then repeated, a like call a warm server has not answered yet:
# another name, another file of about the same size, and one more for the warm server after it
# has sat idle as long as the first calls did).
CASES = [
    ("find_symbol", {"name": "_M_realloc_insert"}, {"name": "_M_fill_insert"},
     {"name": "_M_default_append"}),
    ("file_outline", {"repo": "cxx", "path": "bits/stl_vector.h"},
     {"repo": "cxx", "path": "bits/stl_deque.h"}, {"repo": "cxx", "path": "bits/stl_list.h"}),
    ("read_span", {"repo": "cxx", "path": "bits/stl_tree.h", "start": 420},
     {"repo": "cxx", "path": "bits/stl_list.h", "start": 420},
     {"repo": "cxx", "path": "bits/stl_deque.h", "start": 420}),
]


def main():
    build()
    load = os.getloadavg()
    print(f"korvane: {' / '.join([korvane, *others])}; load average "
          f"{load[0]:.2f}, {load[1]:.2f}, {load[2]:.2f}; {servers} servers per cell\n")
    print("The same call repeated is answered from the server's caches; a new call (another name,"
          " another file) on a warm server is what a first call should cost once start-up work is"
          " out of the way. A new call after 3 s idle on that warm server shows what the pause"
          " alone costs, start-up aside.\n")
    print("| tool | binary | first, at once (ms) | first, 3 s after start (ms) | warm, repeated (ms) |"
          " warm, new call (ms) | warm, new call after 3 s idle (ms) | first (3 s) / warm new |")
    print("|---|---|---:|---:|---:|---:|---:|---:|")
    for tool, args, new_args, idle_args in CASES:
        answers = set()
        for binary in [korvane, *others]:
            firsts = {0: [], 3: []}
            warm, warm_new, warm_idle = [], [], []
            for pause in (0, 3):
                for _ in range(servers):
                    s = start_server(binary)
                    time.sleep(pause)
                    ms, text = s.call_text(tool, args)
                    firsts[pause].append(ms)
                    answers.add(text)
                    for _ in range(3):
                        s.call(tool, args)
                    ms, _ = s.call(tool, args)
                    warm.append(ms)
                    ms, _ = s.call(tool, new_args)
                    warm_new.append(ms)
                    if pause:
                        time.sleep(pause)
                        ms, _ = s.call(tool, idle_args)
                        warm_idle.append(ms)
                    s.close()
            w, wn = median(warm), median(warm_new)
            print(f"| {tool} | {binary} | {median(firsts[0]):.1f} | "
                  f"{median(firsts[3]):.1f} | {w:.1f} | {wn:.1f} | {median(warm_idle):.1f} | "
                  f"{median(firsts[3]) / wn:.2f} |")
        if len(answers) != 1:
            raise SystemExit(f"{tool}: the binaries answer differently")


if __name__ == "__main__":
    main()
