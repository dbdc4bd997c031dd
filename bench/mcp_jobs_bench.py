#!/usr/bin/env python3
"""The MCP server's searches while its background jobs run, and its semantic plane kept current.

    bench/mcp_jobs_bench.py [FOLDER] [KORVANE]

Jobs: FOLDER (default /usr/include/linux) is indexed as a plain folder into a scratch data
directory, beside 14 small plain folders whose shards push the shard count past the compaction
threshold. First a server is measured idle (its first call's jobs have finished); then a second
server's first call starts a shard merge and a sync of the 14 folders (each changed), and the
same selective code_search is measured while those run. Prints p50/p95 for both and the ratio of
the p50s (target: at most 1.5).

With KORVANE_BENCH_ONLY=semantic only the second part runs.

Semantic: a git copy of FOLDER is indexed and embedded (random-indexing model) into a second
data directory, and servers are started in it as an agent would start one (initialize, tools
list), eight asked their first semantic_search at once, eight after a pause of 1 s and eight after
3 s (by then the prewarm has parked its engine, so that row shows the prewarm's whole effect rather
than a call racing it). The first
semantic_search is timed against the p50 of warm ones (target: at most 2x; the server loads the
semantic sidecars in the background at start): the same question repeated, and new questions
on a warm server, whose documents are not in the content cache yet either, all asked back to back.
New questions asked of the warm server after 3 s idle show what a pause alone costs. Then a new file is written
into the working tree and semantic_search is asked about its text until the file comes back:
the time from the write is reported per edit (target: under 1 s).

Matched: the rows above set one question's first call against other questions' warm calls, and
a ratio of those swings with the questions. So MATCHED_ROUNDS servers (12, or
KORVANE_BENCH_ROUNDS) are started each with its own first question, asked 3 s after tools/list;
then, once the jobs the first call started have settled (2 s), back to back on that warm server,
two other questions and the next three servers' first questions (the questions go round), each
new to this server (no cache of the server's has seen it). Every question is thus timed once as
a first call and up to three times as a warm new one doing the same work, and the two p50s (and
the median of the per-question ratios) are compared. Beside the round trip, the time the
server's request thread (and all its threads) ran on a processor during the call: on a shared
machine the waits for a processor swing the round trip more than the code does; and the request
thread's minor page faults during the call. With a second
binary (KORVANE_B, or a third argument) the rounds alternate between the two on the same data,
and a table is printed for each.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mcp_client import median, percentile as pct, McpServer  # noqa: E402

folder = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "/usr/include/linux")
korvane = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else "build/release/app/korvane")
QUERY = {"query": "copy_from_user", "limit": 10}
CALLS = 100
SEM_QUERY = {"query": "how does a socket buffer get its memory", "k": 10}
# Questions asked once each of a warm server: what a first question costs once the process is
# warm (its documents are not in the content cache yet, as for the first question after start).
NEW_QUERIES = [
    "where are usb device classes listed", "how is a network packet filtered by the firewall",
    "which ioctl resizes a terminal window", "how are file system quotas reported",
    "where is the layout of an ethernet header", "how does a process wait for several files",
    "which flags open a file without following links", "how are kernel timers described",
    "where are bluetooth socket options", "how does a block device report its geometry",
    "what does an inotify event carry", "how are video capture formats negotiated",
    "where are the signal numbers defined", "how is a tcp connection's state exported",
    "which structure describes a routing table entry", "how are input device key codes named",
    "where is the ext4 superblock described", "how does a sound card report its controls",
    "what limits can a process set on itself", "how are memory mappings protected",
]
EDITS = 5
FIRST_ROUNDS = 8
IDLE_ROUNDS = 8
MATCHED_ROUNDS = int(os.environ.get("KORVANE_BENCH_ROUNDS", "12"))
# Asked of each matched server between its first question and the warm ones it times, so that
# those follow other calls: none of them is among NEW_QUERIES.
MATCHED_WARMUP = ["how is a page of memory locked", "where are the capabilities of a process"]
# Warm samples each matched server takes of the next servers' first questions.
MATCHED_AHEAD = 3
korvane_b = sys.argv[3] if len(sys.argv) > 3 else os.environ.get("KORVANE_B")


def Server(data, claude, cwd="/", binary=None):
    """A server whose log (mcp events at info) is read into `events`; not initialized."""
    return McpServer(binary or korvane, data, cwd=cwd, log=True, initialize=None,
                     env={"KORVANE_LOG": "korvane::mcp=info", "CLAUDE_CONFIG_DIR": claude})


def start(data, claude, cwd, binary=None):
    """A server started as an agent starts one: initialize, then the tool list."""
    s = Server(data, claude, cwd=cwd, binary=binary)
    s.request("initialize", {"protocolVersion": "2025-11-25", "capabilities": {},
                             "clientInfo": {"name": "bench", "version": "1"}})
    s.request("tools/list", {})
    return s


def call_ms(s, tool, args):
    return s.call(tool, args)[0]


def run(cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)


def git(repo, *args):
    subprocess.run(["git", "-C", repo, "-c", "user.name=bench", "-c", "user.email=bench@example.com",
                    *args], check=True, stdout=subprocess.DEVNULL)


def semantic(scratch):
    data, claude = os.path.join(scratch, "sem-data"), os.path.join(scratch, "claude")
    repo = os.path.join(scratch, "proj")
    shutil.copytree(folder, repo, symlinks=True)
    git(repo, "init", "-q")
    git(repo, "add", "-A")
    git(repo, "commit", "-q", "-m", "bench")
    t0 = time.perf_counter()
    run([korvane, "--data-dir", data, "index", repo])
    t1 = time.perf_counter()
    run([korvane, "--data-dir", data, "embed"])
    t2 = time.perf_counter()
    print(f"semantic data: index {t1 - t0:.1f} s, embed {t2 - t1:.1f} s")

    # Start as an agent does: initialize, the tool list, then the first question, at once or
    # after a pause of 1 s or 3 s (an agent's first turn takes longer than that).
    matched = run_matched(data, claude, repo)
    firsts = {}
    for pause in (0, 1, 3):
        for round_ in range(FIRST_ROUNDS):
            s = start(data, claude, repo)
            time.sleep(pause)
            firsts.setdefault(pause, []).append(call_ms(s, "semantic_search", SEM_QUERY))
            if pause != 3 or round_ < FIRST_ROUNDS - 1:
                s.close(timeout=600)
    # Warm: after the first call's jobs have settled, the same question again, then new ones.
    time.sleep(2)
    warm = [call_ms(s, "semantic_search", SEM_QUERY) for _ in range(30)]
    fresh = [call_ms(s, "semantic_search", {"query": q, "k": 10}) for q in NEW_QUERIES]
    # The same warm server asked after sitting idle as long as the first calls did: what any call
    # after a pause costs (caches, page tables and idle processors gone cold), start-up aside.
    idle = []
    for q in NEW_QUERIES[:IDLE_ROUNDS]:
        time.sleep(3)
        idle.append(call_ms(s, "semantic_search", {"query": q + " again", "k": 10}))

    # Edits: a new file with words nothing else holds, asked for until it is found.
    found_ms = []
    for i in range(EDITS):
        name = f"bench_edit_{i}.c"
        words = f"zanzibar quokka{i} marmalade{i} ocelot{i} frobnicate{i} turbine{i}"
        with open(os.path.join(repo, name), "w") as f:
            f.write(f"/* {words} */\nint bench_edit_{i}(void) {{ return {i}; }}\n")
        t_edit = time.perf_counter()
        deadline = t_edit + 30
        got = None
        while time.perf_counter() < deadline:
            _, text = s.call_text("semantic_search", {"query": words, "k": 3, "format": "json"})
            if any(h["path"] == name for h in json.loads(text)["hits"]):
                got = (time.perf_counter() - t_edit) * 1000
                break
            time.sleep(0.02)
        found_ms.append(got)
        time.sleep(1)
    s.close(timeout=600)
    return firsts, warm, fresh, idle, found_ms, matched


def thread_cpu_ns(pid, tid=None):
    """Nanoseconds the server's thread `tid` (every thread when None) has run on a processor."""
    tids = [tid] if tid is not None else os.listdir(f"/proc/{pid}/task")
    total = 0
    for t in tids:
        try:
            with open(f"/proc/{pid}/task/{t}/schedstat") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that ended meanwhile
    return total


def thread_minor_faults(pid, tid):
    """Minor page faults the server's thread `tid` has taken (field 10 of its stat)."""
    with open(f"/proc/{pid}/task/{tid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[7])


def timed_call(s, args):
    """(round trip ms, ms the request thread ran, ms all threads ran, the request thread's minor
    page faults) of one semantic_search. The time run is what a loaded machine's waits for a
    processor leave out; a fault is a trap (to the host, on a virtual machine)."""
    pid = s.p.pid
    main0, all0 = thread_cpu_ns(pid, pid), thread_cpu_ns(pid)
    faults0 = thread_minor_faults(pid, pid)
    ms = call_ms(s, "semantic_search", args)
    return (ms, (thread_cpu_ns(pid, pid) - main0) / 1e6, (thread_cpu_ns(pid) - all0) / 1e6,
            thread_minor_faults(pid, pid) - faults0)


def run_matched(data, claude, repo):
    """{binary: (first samples by question, warm samples by question)} over MATCHED_ROUNDS
    servers per binary, the binaries taking turns round by round; a sample is timed_call's."""
    binaries = [korvane] + ([os.path.abspath(korvane_b)] if korvane_b else [])
    out = {b: ({}, {}) for b in binaries}
    n = min(MATCHED_ROUNDS, len(NEW_QUERIES))  # the questions go round: each has warm samples
    for round_ in range(MATCHED_ROUNDS):
        for b in binaries:
            firsts, warms = out[b]
            s = start(data, claude, repo, binary=b)
            time.sleep(3)
            q = NEW_QUERIES[round_ % n]
            firsts.setdefault(q, []).append(timed_call(s, {"query": q, "k": 10}))
            time.sleep(2)  # the jobs the first call started settle, as for the warm rows above
            for w in MATCHED_WARMUP:
                call_ms(s, "semantic_search", {"query": w, "k": 10})
            for ahead in range(1, MATCHED_AHEAD + 1):
                q = NEW_QUERIES[(round_ + ahead) % n]
                warms.setdefault(q, []).append(timed_call(s, {"query": q, "k": 10}))
            s.close(timeout=600)
    return out


def matched_table(matched):
    print()
    print(f"load average at the end: {os.getloadavg()[0]:.2f}")
    print("| binary | semantic_search, the same questions | calls | p50 ms | p95 ms | "
          "request thread ran, p50 ms | all threads ran, p50 ms | request thread faults, p50 |")
    print("|---|---|---|---|---|---|---|---|")
    for b, (firsts, warms) in matched.items():
        first = [t for ts in firsts.values() for t in ts]
        warm = [t for q in firsts for t in warms.get(q, [])]
        name = os.path.basename(b)
        for label, samples in (("first after start, 3 s after tools/list", first),
                               ("warm, new to the server, right after another call", warm)):
            wall = [x[0] for x in samples]
            print(f"| {name} | {label} | {len(samples)} | {pct(wall, .5):.2f} | "
                  f"{pct(wall, .95):.2f} | {median([x[1] for x in samples]):.2f} | "
                  f"{median([x[2] for x in samples]):.2f} | {median([x[3] for x in samples]):g} |")
    for b, (firsts, warms) in matched.items():
        first = [t[0] for ts in firsts.values() for t in ts]
        warm = [t[0] for q in firsts for t in warms.get(q, [])]
        ratios = [median([x[0] for x in firsts[q]]) / median([x[0] for x in warms[q]])
                  for q in firsts if warms.get(q)]
        print(f"{os.path.basename(b)}: first (3 s) p50 / warm new p50, the same questions: "
              f"{pct(first, .5) / pct(warm, .5):.2f}; median of the per-question ratios "
              f"{median(ratios):.2f} over {len(ratios)} questions")


def semantic_tables(scratch):
    firsts, warm, fresh, idle, found_ms, matched = semantic(scratch)
    matched_table(matched)
    print()
    print("| semantic_search | calls | p50 ms | p95 ms |")
    print("|---|---|---|---|")
    for pause, times in firsts.items():
        print(f"| first after start, {pause} s after tools/list | {len(times)} (servers) | "
              f"{pct(times, .5):.2f} | {pct(times, .95):.2f} |")
    print(f"| warm, the same question | {len(warm)} | {pct(warm, .5):.2f} | {pct(warm, .95):.2f} |")
    print(f"| warm, a new question each | {len(fresh)} | {pct(fresh, .5):.2f} | {pct(fresh, .95):.2f} |")
    print(f"| warm, a new question after 3 s idle | {len(idle)} | {pct(idle, .5):.2f} | "
          f"{pct(idle, .95):.2f} |")
    for pause, times in firsts.items():
        print(f"first ({pause} s) p50 / warm p50: same question {pct(times, .5) / pct(warm, .5):.2f}, "
              f"new question {pct(times, .5) / pct(fresh, .5):.2f}, "
              f"new question after 3 s idle {pct(times, .5) / pct(idle, .5):.2f}")
    print()
    print("| edit | found by semantic_search after (ms) |")
    print("|---|---|")
    for i, ms in enumerate(found_ms):
        print(f"| {i} | {'not within 30 s' if ms is None else f'{ms:.0f}'} |")


def main():
    scratch = tempfile.mkdtemp(prefix="korvane-mcp-jobs-bench-")
    data, claude = os.path.join(scratch, "data"), os.path.join(scratch, "claude")
    try:
        if os.environ.get("KORVANE_BENCH_ONLY") != "semantic":
            jobs(scratch, data, claude)
        semantic_tables(scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
