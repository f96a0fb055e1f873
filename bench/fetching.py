#!/usr/bin/env python3
"""Fetching benchmarks: the fetch window and conditional requests.

    bench/fetching.py window [BUILD_DIR]   300 feeds over 30 local hosts (ports),
                                           every answer 100 ms late; one pass
                                           (RUN_ONCE), wall time per
                                           FETCH_CONCURRENCY
    bench/fetching.py quiet [BUILD_DIR]    the 200-feed workload of
                                           whole_process.py in the poll loop,
                                           against a server that honours
                                           If-None-Match: bytes the service
                                           received and CPU it used, pass 1
                                           against the quiet pass 2 (about
                                           70 s: the loop waits its minute)
    bench/fetching.py silent [BUILD_DIR]   300 feeds over 30 local hosts, 20 of
                                           them (every 15th) on servers that
                                           never answer; one pass with
                                           HTTP_TIMEOUT_SECS=5: wall time in
                                           timeouts
"""

import json
import os
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from whole_process import ENTRIES, feed_doc  # noqa: E402  (the same 50-entry documents)


class Server:
    """One local host: answers /feeds/N.xml after `delay` seconds, honours
    If-None-Match when `etags` is set, counts the bytes it sends."""

    def __init__(self, docs, delay=0.0, etags=False):
        self.sent = 0
        self.gets = 0
        self.lock = threading.Lock()
        outer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            disable_nagle_algorithm = True

            def log_message(self, *args):
                pass

            def do_GET(self):
                if delay:
                    time.sleep(delay)
                body = docs.get(self.path)
                etag = f'"{hash(body) & 0xffffffff:x}"'
                if body is None:
                    status, body, headers = 404, b"", {}
                elif etags and self.headers.get("If-None-Match") == etag:
                    status, body, headers = 304, b"", {"ETag": etag}
                else:
                    status, headers = 200, {"Content-Type": "application/rss+xml"}
                    if etags:
                        headers["ETag"] = etag
                head = f"HTTP/1.1 {status} X\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers.items())
                head += f"Content-Length: {len(body)}\r\n\r\n"
                self.wfile.write(head.encode() + body)
                with outer.lock:
                    outer.sent += len(head) + len(body)
                    outer.gets += 1

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length") or 0))
                self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}")

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.httpd.request_queue_size = 128
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()
        self.base = f"http://127.0.0.1:{self.httpd.server_address[1]}"

    def counts(self):
        with self.lock:
            return self.sent, self.gets


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def peak_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def base_env(tmp, feeds):
    feeds_file = os.path.join(tmp, "feeds.json")
    with open(feeds_file, "w") as f:
        json.dump({"feeds": feeds}, f)
    return {"PATH": os.environ["PATH"], "FEEDS_FILE": feeds_file, "STATE_FILE": os.path.join(tmp, "state.json"),
            "POST_INTERVAL_MS": "0", "TARNWICK_LOG": "warn"}


def window(tarnwick):
    hosts, feeds_n, delay = 30, 300, 0.1
    docs = {f"/feeds/{n}.xml": feed_doc(n) for n in range(feeds_n)}
    servers = [Server(docs, delay) for _ in range(hosts)]
    # Spread as a feeds file usually is: neighbours on different hosts.
    feeds = [{"url": f"{servers[n % hosts].base}/feeds/{n}.xml", "label": f"Feed {n}"} for n in range(feeds_n)]
    print(f"{feeds_n} feeds on {hosts} local hosts, every answer {int(delay * 1000)} ms late;")
    print("one pass (RUN_ONCE) over seeded feeds with nothing new, so the pass is fetching and parsing")
    print(f"{'FETCH_CONCURRENCY':>18} {'wall s':>8} {'cpu s':>8} {'peak MB':>8}")
    with tempfile.TemporaryDirectory() as tmp:
        # Seeding writes the state once per new feed; done once, beforehand.
        env = base_env(tmp, feeds)
        env.update(RUN_ONCE="true", FETCH_CONCURRENCY="32")
        subprocess.run([tarnwick], env=env, cwd=tmp, stdout=subprocess.DEVNULL, check=True)
        with open(env["STATE_FILE"]) as f:
            seeded_state = f.read()
    for concurrency in ("1", "4", "16", "32"):
        with tempfile.TemporaryDirectory() as tmp:
            env = base_env(tmp, feeds)
            env.update(RUN_ONCE="true", FETCH_CONCURRENCY=concurrency)
            with open(env["STATE_FILE"], "w") as f:
                f.write(seeded_state)
            start = time.monotonic()
            proc = subprocess.Popen([tarnwick], env=env, cwd=tmp, stdout=subprocess.DEVNULL)
            peak = 0.0
            while proc.poll() is None:
                try:
                    peak = max(peak, peak_mb(proc.pid))
                    cpu = cpu_seconds(proc.pid)
                except OSError:
                    pass
                time.sleep(0.02)
            wall = time.monotonic() - start
            print(f"{concurrency:>18} {wall:8.2f} {cpu:8.2f} {peak:8.1f}")


def quiet(tarnwick):
    feeds_n = 200
    docs = {f"/feeds/{n}.xml": feed_doc(n) for n in range(feeds_n)}
    server = Server(docs, etags=True)
    feeds = [{"url": f"{server.base}/feeds/{n}.xml", "label": f"Feed {n}"} for n in range(feeds_n)]
    with tempfile.TemporaryDirectory() as tmp:
        env = base_env(tmp, feeds)
        env.update(POLL_INTERVAL_MINUTES="1", GCHAT_WEBHOOK_URL=f"{server.base}/hook")
        proc = subprocess.Popen([tarnwick], env=env, cwd=tmp, stdout=subprocess.DEVNULL)
        try:
            def after_pass(gets):
                while server.counts()[1] < gets:
                    time.sleep(0.05)
                time.sleep(1.0)  # the pass's last feed is processed
                return server.counts()[0], cpu_seconds(proc.pid)

            bytes1, cpu1 = after_pass(feeds_n)
            bytes2, cpu2 = after_pass(2 * feeds_n)
            peak = peak_mb(proc.pid)
        finally:
            proc.terminate()
            proc.wait()
    print(f"{feeds_n} feeds of {ENTRIES} entries, poll loop; pass 1 seeds, pass 2 finds nothing new")
    print(f"{'pass':>6} {'bytes received':>15} {'cpu s':>8}")
    print(f"{1:>6} {bytes1:>15} {cpu1:8.2f}")
    print(f"{2:>6} {bytes2 - bytes1:>15} {cpu2 - cpu1:8.2f}")
    print(f"pass 2 / pass 1 bytes: {100.0 * (bytes2 - bytes1) / bytes1:.2f}%; peak {peak:.1f} MB")


def silent(tarnwick):
    hosts, feeds_n, timeout = 30, 300, 5
    docs = {f"/feeds/{n}.xml": feed_doc(n) for n in range(feeds_n)}
    servers = [Server(docs) for _ in range(hosts)]
    quiet_ones = [n for n in range(feeds_n) if n % 15 == 7]
    never = {n: Server(docs, delay=3600) for n in quiet_ones}
    feeds = [{"url": f"{(never.get(n) or servers[n % hosts]).base}/feeds/{n}.xml", "label": f"Feed {n}"}
             for n in range(feeds_n)]
    with tempfile.TemporaryDirectory() as tmp:
        env = base_env(tmp, feeds)
        env.update(RUN_ONCE="true", HTTP_TIMEOUT_SECS=str(timeout))
        # Seeded beforehand (the silent feeds stay unseeded: they never answer).
        subprocess.run([tarnwick], env=env, cwd=tmp, stdout=subprocess.DEVNULL, check=True)
        start = time.monotonic()
        proc = subprocess.Popen([tarnwick], env=env, cwd=tmp, stdout=subprocess.DEVNULL)
        peak = cpu = 0.0
        while proc.poll() is None:
            try:
                peak = max(peak, peak_mb(proc.pid))
                cpu = cpu_seconds(proc.pid)
            except OSError:
                pass
            time.sleep(0.02)
        wall = time.monotonic() - start
    print(f"{feeds_n} feeds on {hosts} local hosts, {len(quiet_ones)} more hosts that never answer "
          f"(feeds {quiet_ones[0]}, {quiet_ones[1]}, ... {quiet_ones[-1]}); timeout {timeout} s")
    print(f"wall {wall:.2f} s = {wall / timeout:.2f} timeouts; cpu {cpu:.2f} s; peak {peak:.1f} MB")


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in ("window", "quiet", "silent"):
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(__file__), "..", "build"))
    tarnwick = os.path.join(build, "tarnwick")
    {"window": window, "quiet": quiet, "silent": silent}[sys.argv[1]](tarnwick)


if __name__ == "__main__":
    main()
