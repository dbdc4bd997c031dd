"""A korvane MCP server on stdio for the bench scripts: one JSON-RPC request a line, each answer
read back before the next request, round trips timed in milliseconds.

    from mcp_client import McpServer
    s = McpServer(korvane, data, cwd=repo)
    ms, result = s.request("tools/list", {})
    ms, text = s.call_text("find_symbol", {"name": "main"})
"""
import json
import os
import subprocess
import threading
import time

INITIALIZE = {"protocolVersion": "2025-03-26", "capabilities": {},
              "clientInfo": {"name": "bench", "version": "1"}}


class McpServer:
    """`korvane --data-dir DATA mcp` started in `cwd`, with `env` added to this process's
    environment (usage logging off). With `log=True` its standard error is read on a thread
    into `events`, (time, line) pairs; otherwise it is dropped. `initialize` (params or None)
    is sent at once."""

    def __init__(self, binary, data, cwd="/", env=None, log=False, initialize=INITIALIZE):
        full_env = dict(os.environ, KORVANE_NO_USAGE="1", **(env or {}))
        self.p = subprocess.Popen([binary, "--data-dir", data, "mcp"], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE if log else subprocess.DEVNULL,
                                  cwd=cwd, env=full_env)
        self.next_id = 0
        self.events = []
        if log:
            threading.Thread(target=self._read_log, daemon=True).start()
        if initialize is not None:
            self.request("initialize", initialize)

    def _read_log(self):
        for line in self.p.stderr:
            self.events.append((time.perf_counter(), line.decode(errors="replace").strip()))

    def request(self, method, params):
        """(milliseconds, result); an error answer raises RuntimeError."""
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
        """(milliseconds, result) of one tools/call."""
        return self.request("tools/call", {"name": tool, "arguments": args})

    def call_text(self, tool, args):
        """(milliseconds, the text of the answer's first content item)."""
        ms, result = self.call(tool, args)
        return ms, result["content"][0]["text"]

    def close(self, timeout=30):
        self.p.stdin.close()
        self.p.wait(timeout=timeout)


def percentile(values, q):
    """The value at rank round(q * (n - 1)) of the sorted values."""
    s = sorted(values)
    return s[min(len(s) - 1, int(round(q * (len(s) - 1))))]


def median(values):
    s = sorted(values)
    return s[len(s) // 2] if len(s) % 2 else (s[len(s) // 2 - 1] + s[len(s) // 2]) / 2
