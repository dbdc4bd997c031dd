#!/usr/bin/env python3
"""What one busy caller of `korvane serve` leaves to the others.

Two runs against a server over a corpus split into two git repositories:

  hog:     64 keep-alive connections (wrk) of one ACL token run the most expensive query a
           caller may send (/search?q=/./&limit=1000) while another token sends a cheap search
           every 100 ms; the cheap search's latencies are reported.
  uploads: in OIDC mode (a stand-in provider on 127.0.0.1), 32 threads of one user (alice) send
           worktree patches without pause while another user (bob) sends a cheap search every
           50 ms; bob's latencies and alice's statuses are reported.

  bench/serve_fairness.py [--bin build/release/app/korvane] [--corpus /usr/include]
                          [--work DIR] [--duration 20]

--work keeps the indexed corpus for the next run. Never run in CI.
"""
import argparse
import base64
import http.client
import http.server
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def git(repo, *args, capture=False):
    env = dict(os.environ, GIT_AUTHOR_NAME="bench", GIT_AUTHOR_EMAIL="bench@localhost",
               GIT_COMMITTER_NAME="bench", GIT_COMMITTER_EMAIL="bench@localhost",
               GIT_AUTHOR_DATE="2026-01-01T00:00:00Z", GIT_COMMITTER_DATE="2026-01-01T00:00:00Z")
    out = subprocess.run(["git", "-C", repo, *args], check=True, env=env,
                         stdout=subprocess.PIPE if capture else subprocess.DEVNULL)
    return out.stdout.decode() if capture else None


def prepare(work, corpus, binary):
    data = os.path.join(work, "data")
    repos = os.path.join(work, "repos")
    if os.path.isdir(data):
        return data, repos
    shutil.rmtree(repos, ignore_errors=True)
    entries = sorted(os.listdir(corpus))
    for i, entry in enumerate(entries):
        part = os.path.join(repos, "part-" + "ab"[i % 2])
        os.makedirs(part, exist_ok=True)
        src = os.path.join(corpus, entry)
        dst = os.path.join(part, entry)
        if os.path.isdir(src) and not os.path.islink(src):
            shutil.copytree(src, dst, symlinks=True)
        elif os.path.isfile(src):
            shutil.copy2(src, dst)
    for name in sorted(os.listdir(repos)):
        repo = os.path.join(repos, name)
        git(repo, "init", "-q")
        git(repo, "add", "-A", "-f")
        git(repo, "commit", "-q", "-m", "corpus")
        subprocess.run([binary, "--data-dir", data, "index", repo], check=True,
                       stdout=subprocess.DEVNULL)
    return data, repos


class Server:
    def __init__(self, binary, data, args, work):
        self.out = open(os.path.join(work, "serve.out"), "w+")
        self.err = open(os.path.join(work, "serve.err"), "w+")
        self.proc = subprocess.Popen([binary, "--data-dir", data, "serve", "--port", "0", *args],
                                     stdout=self.out, stderr=self.err)
        for _ in range(300):
            self.out.seek(0)
            m = re.search(r"^serving on http://([\d.]+):(\d+)", self.out.read(), re.M)
            if m:
                self.host, self.port = m.group(1), int(m.group(2))
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        self.err.seek(0)
        sys.exit("serve did not start: " + self.err.read())

    def url(self):
        return "http://%s:%d" % (self.host, self.port)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


def timed_get(host, port, path, token):
    conn = http.client.HTTPConnection(host, port, timeout=60)
    start = time.monotonic()
    conn.request("GET", path, headers={"Authorization": "Bearer " + token})
    reply = conn.getresponse()
    reply.read()
    conn.close()
    return time.monotonic() - start, reply.status


def probe(server, path, token, every, stop):
    """A cheap request every `every` seconds until `stop`: (latencies in ms, statuses)."""
    times, statuses = [], {}
    while not stop.is_set():
        took, status = timed_get(server.host, server.port, path, token)
        times.append(took * 1000)
        statuses[status] = statuses.get(status, 0) + 1
        stop.wait(every)
    return times, statuses


def summary(times):
    times = sorted(times)
    if not times:
        return "no requests"
    q = lambda p: times[min(len(times) - 1, int(p * len(times)))]
    return "%d requests, p50 %.1f ms, p90 %.1f ms, max %.1f ms" % (
        len(times), statistics.median(times), q(0.9), times[-1])


def cheap_query(repos):
    # An identifier that occurs in a few files only.
    out = subprocess.run(["grep", "-rhoE", "--exclude-dir=.git", r"\b[A-Za-z_][A-Za-z0-9_]{14,30}\b",
                          repos], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.decode()
    counts = {}
    for word in out.split():
        counts[word] = counts.get(word, 0) + 1
    for word, n in sorted(counts.items()):
        if 2 <= n <= 5:
            return word
    return "main"


def run_hog(binary, data, repos, work, duration):
    acl = os.path.join(work, "acl-hog.json")
    with open(acl, "w") as f:
        json.dump({"tokens": {"hog-token": {"allow": ["*"]}, "light-token": {"allow": ["*"]}}}, f)
    server = Server(binary, data, ["--acl-file", acl], work)
    cheap = "/search?limit=5&q=" + cheap_query(repos)
    try:
        stop = threading.Event()
        threading.Timer(5, stop.set).start()
        alone = probe(server, cheap, "light-token", 0.1, stop)[0]
        lua = os.path.join(work, "hog.lua")
        with open(lua, "w") as f:
            f.write('wrk.headers["Authorization"] = "Bearer hog-token"\n')
        wrk = subprocess.Popen(["wrk", "-t", "4", "-c", "64", "-d", "%ds" % duration, "--latency",
                                "-s", lua, server.url() + "/search?q=/./&limit=1000"],
                               stdout=subprocess.PIPE)
        time.sleep(2)
        stop = threading.Event()
        result = {}
        t = threading.Thread(target=lambda: result.update(
            zip(("times", "statuses"), probe(server, cheap, "light-token", 0.1, stop))))
        t.start()
        out = wrk.communicate()[0].decode()
        stop.set()
        t.join()
        hog_rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
        hog_p50 = re.search(r"^\s+50%\s+(\S+)", out, re.M)
        print("| hog run | cheap query alone | cheap query beside 64 expensive connections |"
              " expensive queries |")
        print("|---|---|---|---|")
        print("| %s | %s | %s (statuses %s) | %s req/s, p50 %s |" % (
            os.path.basename(binary), summary(alone), summary(result["times"]),
            result["statuses"], hog_rps.group(1) if hog_rps else "?",
            hog_p50.group(1) if hog_p50 else "?"))
    finally:
        server.stop()


class Provider:
    """A stand-in OIDC provider: discovery document and JWKS on 127.0.0.1."""

    def __init__(self):
        self.key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        numbers = self.key.public_key().public_numbers()
        to_bytes = lambda v: v.to_bytes((v.bit_length() + 7) // 8, "big")
        self.jwks = {"keys": [{"kty": "RSA", "kid": "k1", "use": "sig", "alg": "RS256",
                               "n": b64url(to_bytes(numbers.n)), "e": b64url(to_bytes(numbers.e))}]}
        provider = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path == "/.well-known/openid-configuration":
                    body = {"issuer": provider.issuer, "jwks_uri": provider.issuer + "/jwks"}
                elif self.path == "/jwks":
                    body = provider.jwks
                else:
                    self.send_response(404)
                    self.end_headers()
                    return
                data = json.dumps(body).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.issuer = "http://127.0.0.1:%d" % self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def token(self, email):
        header = b64url(json.dumps({"alg": "RS256", "kid": "k1", "typ": "JWT"}).encode())
        claims = b64url(json.dumps({"iss": self.issuer, "aud": "korvane-bench", "email": email,
                                    "exp": int(time.time()) + 3600}).encode())
        signed = (header + "." + claims).encode()
        sig = self.key.sign(signed, padding.PKCS1v15(), hashes.SHA256())
        return header + "." + claims + "." + b64url(sig)

    def stop(self):
        self.httpd.shutdown()


def make_patches(work, repo):
    """Two patches of a clone of `repo` against its head, each touching twenty files."""
    client = os.path.join(work, "client")
    shutil.rmtree(client, ignore_errors=True)
    subprocess.run(["git", "clone", "-q", repo, client], check=True)
    base = git(client, "rev-parse", "HEAD", capture=True).strip()
    files = git(client, "ls-files", capture=True).split("\n")
    files = [f for f in files if f.endswith(".h")][:20]
    patches = []
    for round_ in range(2):
        for f in files:
            with open(os.path.join(client, f), "a") as out:
                out.write("\n/* edited %d */\nint edited_%d_%d;\n" % (round_, round_, len(f)))
        git(client, "add", "-A")
        patches.append(subprocess.run(["git", "-C", client, "diff", "--cached", "--binary", base],
                                      check=True, stdout=subprocess.PIPE).stdout)
        git(client, "reset", "-q", "--hard", base)
    return base, patches


def run_uploads(binary, data, repos, work, duration):
    provider = Provider()
    acl = os.path.join(work, "acl-oidc.json")
    with open(acl, "w") as f:
        json.dump({"users": {"alice@example.com": {"allow": ["*"], "user": "alice"},
                             "bob@example.com": {"allow": ["*"], "user": "bob"}}}, f)
    server = Server(binary, data, ["--acl-file", acl, "--oidc-issuer", provider.issuer,
                                   "--oidc-audience", "korvane-bench"], work)
    base, patches = make_patches(work, os.path.join(repos, "part-a"))
    alice, bob = provider.token("alice@example.com"), provider.token("bob@example.com")
    cheap = "/search?limit=5&q=" + cheap_query(repos)
    statuses, upload_times, lock = {}, [], threading.Lock()
    try:
        stop = threading.Event()
        threading.Timer(5, stop.set).start()
        alone = probe(server, cheap, bob, 0.05, stop)[0]

        def upload_loop(i):
            n = i
            while not stop.is_set():
                conn = http.client.HTTPConnection(server.host, server.port, timeout=120)
                start = time.monotonic()
                conn.request("POST", "/team/worktree", body=patches[n % 2], headers={
                    "Authorization": "Bearer " + alice, "X-Korvane-Repo": "part-a",
                    "X-Korvane-Base": base})
                reply = conn.getresponse()
                reply.read()
                conn.close()
                with lock:
                    statuses[reply.status] = statuses.get(reply.status, 0) + 1
                    upload_times.append((time.monotonic() - start) * 1000)
                n += 1

        stop = threading.Event()
        uploaders = [threading.Thread(target=upload_loop, args=(i,)) for i in range(32)]
        for t in uploaders:
            t.start()
        time.sleep(2)
        probe_stop = threading.Event()
        threading.Timer(duration, probe_stop.set).start()
        busy = probe(server, cheap, bob, 0.05, probe_stop)[0]
        stop.set()
        for t in uploaders:
            t.join()
        print("| uploads run | bob's search alone | bob's search beside 32 uploads of alice |"
              " alice's uploads |")
        print("|---|---|---|---|")
        print("| %s | %s | %s | statuses %s; %s |" % (
            os.path.basename(binary), summary(alone), summary(busy), statuses,
            summary(upload_times)))
    finally:
        server.stop()
        provider.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default="build/release/app/korvane")
    parser.add_argument("--corpus", default="/usr/include")
    parser.add_argument("--work")
    parser.add_argument("--duration", type=int, default=20)
    parser.add_argument("--only", choices=["hog", "uploads"])
    args = parser.parse_args()
    binary = os.path.realpath(args.bin)
    work = args.work or tempfile.mkdtemp(prefix="korvane-fairness-")
    os.makedirs(work, exist_ok=True)
    try:
        data, repos = prepare(work, args.corpus, binary)
        print("load average before: %s" % open("/proc/loadavg").read().strip())
        if args.only != "uploads":
            run_hog(binary, data, repos, work, args.duration)
        if args.only != "hog":
            run_uploads(binary, data, repos, work, args.duration)
        print("load average after: %s" % open("/proc/loadavg").read().strip())
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
