#!/usr/bin/env python3
"""The status record's share of a pass: tarnwick over 5,000 local feeds.

    bench/status_cost.py [BUILD_DIR]

A first RUN_ONCE pass seeds every feed; then passes that find nothing new
run with the record off (STATUS_FILE empty), with the record, and with the
record and the metrics file. Prints the median wall and CPU seconds of each
(5 runs); the difference is what writing the files costs the pass.
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

FEEDS = int(os.environ.get("BENCH_FEEDS", "5000"))
ENTRIES = 10
RUNS = 5


def feed_doc(n):
    items = "".join(f"<item><title>Feed {n} entry {e}</title><guid>http://127.0.0.1/{n}/{e}</guid></item>"
                    for e in range(ENTRIES))
    return (f'<?xml version="1.0"?><rss version="2.0"><channel><title>Feed {n}</title>'
            f"<link>http://127.0.0.1/</link>{items}</channel></rss>").encode()


DOCS = {f"/feeds/{n}.xml": feed_doc(n) for n in range(FEEDS)}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def do_GET(self):
        body = DOCS.get(self.path, b"")
        self.send_response(200 if self.path in DOCS else 404)
        self.send_header("Content-Type", "application/rss+xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def timed(cmd, env, cwd):
    start = time.monotonic()
    proc = subprocess.Popen(cmd, env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, ru = os.wait4(proc.pid, 0)
    stderr = proc.stderr.read().decode()
    proc.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"tarnwick failed: {stderr}")
    return time.monotonic() - start, ru.ru_utime + ru.ru_stime


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "build"))
    tarnwick = os.path.join(build, "tarnwick")
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{httpd.server_address[1]}"
    with tempfile.TemporaryDirectory() as tmp:
        feeds_file = os.path.join(tmp, "feeds.json")
        with open(feeds_file, "w") as f:
            json.dump({"feeds": [{"url": f"{base}/feeds/{n}.xml", "label": f"Feed {n}"} for n in range(FEEDS)]}, f)
        env = {"PATH": os.environ["PATH"], "FEEDS_FILE": feeds_file, "STATE_FILE": os.path.join(tmp, "state.json"),
               "GCHAT_WEBHOOK_URL": f"{base}/hook", "RUN_ONCE": "true", "TARNWICK_LOG": "warn",
               "STATUS_FILE": ""}
        timed([tarnwick], env, tmp)  # seeds every feed
        variants = [("record off", {}),
                    ("status.json", {"STATUS_FILE": os.path.join(tmp, "status.json")}),
                    ("status.json + metrics", {"STATUS_FILE": os.path.join(tmp, "status.json"),
                                               "METRICS_FILE": os.path.join(tmp, "tarnwick.prom")})]
        results = {name: [] for name, _ in variants}
        for _ in range(RUNS):  # interleaved, so that load changes hit every variant alike
            for name, extra in variants:
                results[name].append(timed([tarnwick], {**env, **extra}, tmp))
        size = os.path.getsize(os.path.join(tmp, "status.json"))
        metrics = os.path.getsize(os.path.join(tmp, "tarnwick.prom"))
    httpd.shutdown()
    print(f"{FEEDS} feeds, nothing new; status.json {size / 1024:.0f} KB, metrics {metrics / 1024:.0f} KB")
    print(f"{'pass':24} {'wall s':>8} {'cpu s':>8}")
    for name, runs in results.items():
        print(f"{name:24} {statistics.median(r[0] for r in runs):8.2f} {statistics.median(r[1] for r in runs):8.3f}")


if __name__ == "__main__":
    main()
