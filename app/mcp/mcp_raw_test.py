#!/usr/bin/env python3
"""Raw JSON-RPC lines piped into `korvane mcp`, with Python's json module as the oracle."""
import json
import os
import signal
import subprocess
import tempfile
import time
import unittest

BIN = os.environ["KORVANE_BIN"]


class RawLines(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.data = os.path.join(cls.tmp.name, "data")
        repo = os.path.join(cls.tmp.name, "core")
        os.makedirs(os.path.join(repo, "src"))
        with open(os.path.join(repo, "src", "lib.rs"), "w") as f:
            f.write("pub fn alpha() {}\n")
        env = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@e", GIT_COMMITTER_NAME="t",
                   GIT_COMMITTER_EMAIL="t@e")
        for args in (["init", "-q"], ["add", "-A"], ["commit", "-q", "-m", "x"]):
            subprocess.run(["git", "-C", repo, *args], check=True, env=env)
        subprocess.run([BIN, "--data-dir", cls.data, "index", repo], check=True,
                       stdout=subprocess.DEVNULL)
        cls.repo = repo
        cls.claude = os.path.join(cls.tmp.name, "claude")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def serve(self, data: bytes, env=None):
        e = dict(os.environ, KORVANE_NO_USAGE="1", CLAUDE_CONFIG_DIR=self.claude)
        for k, v in (env or {}).items():
            if v is None:
                e.pop(k, None)
            else:
                e[k] = v
        p = subprocess.run([BIN, "--data-dir", self.data, "mcp"], input=data, capture_output=True,
                           env=e, timeout=60, cwd=self.tmp.name)
        lines = [json.loads(l) for l in p.stdout.decode("utf-8").splitlines()]
        return p.returncode, lines, p.stderr

    def test_edge_cases(self):
        deep = b'{"id":' + b"[" * 1000000 + b"\n"
        cases = [
            (b"\r\n", []),
            (b"   \t \n", []),
            (b"42\n\"s\"\nnull\ntrue\n", []),
            (b"[]\n", []),
            (b'[{"method":"ping"},{"method":"ping"}]\n', []),
            (b'[1,2,3]\n', []),
            (b'[{"id":1,"method":"ping"},{"method":"ping"}]\n',
             [[{"id": 1, "jsonrpc": "2.0", "result": {}}]]),
            (b'{"id":1,"method":"ping"}', [{"id": 1, "jsonrpc": "2.0", "result": {}}]),
            (b'{"id":"x","method":"nope"}\n',
             [{"error": {"code": -32601, "message": "method not found: nope"}, "id": "x",
               "jsonrpc": "2.0"}]),
            (b'{"id":1,"method":"notifications/initialized"}\n', []),
        ]
        for data, want in cases:
            with self.subTest(data=data[:40]):
                code, lines, _ = self.serve(data)
                self.assertEqual(code, 0)
                self.assertEqual(lines, want)
        for data in (b"{} {}\n", b"{\n", deep):
            with self.subTest(data=data[:20]):
                code, lines, _ = self.serve(data + b'{"id":2,"method":"ping"}\n')
                self.assertEqual(code, 0)
                self.assertEqual(len(lines), 2)
                self.assertEqual(list(lines[0].keys()), ["error", "id", "jsonrpc"])
                self.assertEqual(lines[0]["error"]["code"], -32700)
                self.assertIsNone(lines[0]["id"])
                self.assertTrue(lines[0]["error"]["message"].startswith("parse error: "))
                self.assertEqual(lines[1]["id"], 2)

    def test_replies_are_compact_sorted_lines(self):
        code, lines, _ = self.serve(b'{"jsonrpc":"2.0","id":1,"method":"tools/list"}\n')
        self.assertEqual(code, 0)
        tools = lines[0]["result"]["tools"]
        self.assertEqual(len(tools), 13)
        self.assertEqual(list(tools[0].keys()), ["description", "inputSchema", "name"])
        self.assertEqual(list(tools[0]["inputSchema"].keys()), ["properties", "required", "type"])

    def test_hostile_lines_are_answered_and_the_next_line_too(self):
        """Each hostile line gets an error (or an answer) and the ping after it is answered."""
        def call(tool, **arguments):
            return json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                               "params": {"name": tool, "arguments": arguments}}).encode() + b"\n"
        huge = "q" * (10 << 20)
        cases = [
            ("not UTF-8", b"\xff\xfe\n", -32700, "parse error: invalid UTF-8 at byte 0"),
            ("not UTF-8 inside a string", b'{"id":1,"method":"ping","x":"\xc3\x28"}\n', -32700,
             "parse error: invalid UTF-8 at byte 29"),
            ("a lone surrogate escape", b'{"id":1,"method":"ping","x":"\\ud800"}\n', -32700,
             "parse error: "),
            ("line over the limit", b"x" * ((64 << 20) + 1) + b"\n", -32700,
             "parse error: line longer than 67108864 bytes"),
            ("query over the size limit", call("code_search", query=huge), -32602,
             "'query' too long: 10485760 bytes (at most 8192)"),
            ("hybrid query over the size limit", call("code_search", query=huge, mode="hybrid"),
             -32602, "'query' too long"),
            ("pattern over the size limit", call("code_grep", pattern=huge), -32602,
             "'pattern' too long"),
            ("glob over the size limit", call("list_files", pattern="*" * 9000), -32602,
             "'pattern' too long"),
            ("recall query over the size limit", call("recall", query=huge), -32602,
             "'query' too long"),
            ("regex that does not compile", call("code_search", query="/((a{100}){100}){100}/"),
             -32602, "invalid query: invalid regex"),
            ("nested repetition", call("code_search", query="/(a|aa)*b/"), None, None),
            ("exponential glob", call("list_files", pattern="*a" * 40 + "b"), None, None),
            ("repetitions at every word boundary",
             call("code_grep", pattern=r"\b(\w+\s?)*\b$"), None, None),
            ("huge limit", call("code_search", query="alpha", limit=2 ** 64 - 1), None, None),
        ]
        for name, line, code, message in cases:
            with self.subTest(name):
                rc, lines, err = self.serve(line + b'{"id":2,"method":"ping"}\n')
                self.assertEqual(rc, 0, err[-2000:])
                self.assertEqual(len(lines), 2, lines)
                if code is None:
                    self.assertEqual(lines[0]["id"], 1)
                else:
                    self.assertEqual(lines[0]["error"]["code"], code)
                    self.assertTrue(lines[0]["error"]["message"].startswith(message),
                                    lines[0]["error"]["message"][:300])
                    if code == -32700:
                        self.assertIsNone(lines[0]["id"])
                self.assertEqual(lines[1], {"id": 2, "jsonrpc": "2.0", "result": {}})

    def test_sigterm_shuts_down_with_status_0(self):
        p = subprocess.Popen([BIN, "--data-dir", self.data, "mcp"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=self.repo)
        p.stdin.write(b'{"id":1,"method":"ping"}\n')
        p.stdin.flush()
        self.assertEqual(json.loads(p.stdout.readline())["id"], 1)
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=20), 0)
        p.stdin.close()
        p.stdout.close()
        p.stderr.close()
        self.assertEqual([f for f in os.listdir(os.path.join(self.data, "repos")) if f.endswith(".lock")], [])

    def test_sigterm_during_a_sync_leaves_no_lock(self):
        # Other repositories for the background sync that the first tool call starts.
        data = os.path.join(self.tmp.name, "sync-data")
        subprocess.run([BIN, "--data-dir", data, "index", self.repo], check=True,
                       stdout=subprocess.DEVNULL)
        for n in range(3):
            folder = os.path.join(self.tmp.name, f"plain{n}")
            os.makedirs(folder)
            for i in range(100):
                with open(os.path.join(folder, f"f{i}.txt"), "w") as f:
                    f.write(f"note {n} {i}\n")
            subprocess.run([BIN, "--data-dir", data, "index", folder], check=True,
                           stdout=subprocess.DEVNULL)
            with open(os.path.join(folder, "new.txt"), "w") as f:
                f.write("a change for the sync\n")
        env = dict(os.environ, KORVANE_NO_USAGE="1", CLAUDE_CONFIG_DIR=self.claude)
        p = subprocess.Popen([BIN, "--data-dir", data, "mcp"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=self.repo, env=env)
        p.stdin.write(b'{"id":1,"method":"tools/call","params":{"name":"list_files"}}\n')
        p.stdin.flush()
        self.assertEqual(json.loads(p.stdout.readline())["id"], 1)
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=60), 0)
        for f in (p.stdin, p.stdout, p.stderr):
            f.close()
        locks = [f for f in os.listdir(data) if f.endswith(".lock") and f != "planes.lock"]
        locks += [f for f in os.listdir(os.path.join(data, "repos")) if f.endswith(".lock")]
        self.assertEqual(locks, [])

    def test_reader_gone_is_an_error_not_a_silent_death(self):
        p = subprocess.Popen([BIN, "--data-dir", self.data, "mcp"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        p.stdout.close()
        p.stdin.write(b'{"id":1,"method":"ping"}\n')
        p.stdin.close()
        self.assertEqual(p.wait(timeout=20), 1)
        self.assertIn(b"error: writing standard output", p.stderr.read())
        p.stderr.close()

    def test_a_damaged_shard_fails_the_calls_not_the_session(self):
        """A shard whose META is overwritten, or cut short, is named by each call with the mend;
        the session starts and answers again once the file is gone."""
        import shutil

        def damage_meta(path):  # META ends the file: its closing bytes no longer parse
            with open(path, "r+b") as f:
                f.seek(-8, os.SEEK_END)
                f.write(b"\xff" * 8)

        def cut_short(path):
            os.truncate(path, os.path.getsize(path) // 2)

        msgs = b"".join(json.dumps(m).encode() + b"\n" for m in [
            {"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {}},
            {"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "list_files"}},
            {"jsonrpc": "2.0", "id": 3, "method": "tools/call",
             "params": {"name": "code_grep", "arguments": {"pattern": "alpha"}}},
        ])
        for name, damage, says in (("META", damage_meta, "shard: bad META json"),
                                   ("cut short", cut_short, "shard: ")):
            with self.subTest(name):
                data = os.path.join(self.tmp.name, "damaged-" + name.replace(" ", "-"))
                shutil.copytree(self.data, data)
                shards = os.path.join(data, "shards")
                [shard] = [os.path.join(shards, f) for f in os.listdir(shards) if f.endswith(".vrsk")]
                damage(shard)
                e = dict(os.environ, KORVANE_NO_USAGE="1", CLAUDE_CONFIG_DIR=self.claude)
                p = subprocess.run([BIN, "--data-dir", data, "mcp"], input=msgs, capture_output=True,
                                   env=e, timeout=60, cwd=self.tmp.name)
                self.assertEqual(p.returncode, 0, p.stderr[-2000:])
                lines = [json.loads(l) for l in p.stdout.decode().splitlines()]
                self.assertEqual([l["id"] for l in lines], [1, 2, 3])
                self.assertEqual(lines[0]["result"]["serverInfo"]["name"], "korvane")
                for line in lines[1:]:
                    self.assertEqual(line["error"]["code"], -32603)
                    message = line["error"]["message"]
                    self.assertTrue(message.startswith(
                        "cannot read the whole index: reading " + shard + ": " + says), message)
                    self.assertTrue(message.endswith(
                        "remove it and re-index: korvane reindex --all --worktree --data-dir "
                        + data), message)
                # The mend the message gives, by the user: the calls answer again.
                os.remove(shard)
                subprocess.run([BIN, "--data-dir", data, "reindex", "--all", "--worktree"],
                               check=True, stdout=subprocess.DEVNULL)
                p = subprocess.run([BIN, "--data-dir", data, "mcp"], input=msgs, capture_output=True,
                                   env=e, timeout=60, cwd=self.tmp.name)
                lines = [json.loads(l) for l in p.stdout.decode().splitlines()]
                self.assertIn("lib.rs", lines[1]["result"]["content"][0]["text"])
                self.assertIn("pub fn alpha", lines[2]["result"]["content"][0]["text"])

    def test_usage_lines(self):
        usage = os.path.join(self.data, "usage")
        msgs = [
            {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
             "params": {"name": "find_symbol", "arguments": {"name": "alpha"}}},
            {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
             "params": {"name": "read_span", "arguments": {"repo": "core"}}},
            {"jsonrpc": "2.0", "method": "tools/call", "params": {"name": "list_files"}},
        ]
        data = "".join(json.dumps(m) + "\n" for m in msgs).encode()
        code, lines, _ = self.serve(data, env={"KORVANE_NO_USAGE": None})
        self.assertEqual(code, 0)
        self.assertEqual([l["id"] for l in lines], [1, 2])
        files = sorted(os.listdir(usage))
        self.assertEqual(len(files), 1)
        with open(os.path.join(usage, files[0]), "rb") as f:
            raw = f.read().decode().splitlines()
        rows = [json.loads(l) for l in raw]
        self.assertEqual(len(rows), 3)
        for line, row in zip(raw, rows):
            self.assertEqual(line, json.dumps(row, separators=(",", ":"), sort_keys=True))
            self.assertEqual(list(row.keys()),
                             ["builtin", "bytes", "ms", "ok", "pid", "repo", "tool", "ts"])
        self.assertEqual(rows[0]["tool"], "find_symbol")
        self.assertTrue(rows[0]["ok"])
        self.assertEqual(rows[0]["bytes"], len(lines[0]["result"]["content"][0]["text"].encode()))
        self.assertEqual(rows[1]["ok"], False)
        self.assertIsNone(rows[1]["builtin"])
        self.assertEqual(rows[1]["bytes"], len("missing or invalid 'path' parameter"))
        self.assertEqual(rows[2]["tool"], "list_files")
        self.assertEqual(files[0], time.strftime("%Y-%m-%d", time.gmtime(rows[0]["ts"])) + ".jsonl")
        # With KORVANE_NO_USAGE set, even empty, nothing is appended.
        self.serve(data, env={"KORVANE_NO_USAGE": ""})
        with open(os.path.join(usage, files[0]), "rb") as f:
            self.assertEqual(len(f.read().decode().splitlines()), 3)


if __name__ == "__main__":
    unittest.main()
