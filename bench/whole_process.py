#!/usr/bin/env python3
"""Whole-process benchmark: tarnwick against 200 local feeds of 50 entries.

    bench/whole_process.py [BUILD_DIR]

Pass 1 posts all 10,000 entries (seeding off, a high max_burst,
POST_INTERVAL_MS=0); pass 2 finds nothing new. For each pass it prints wall
time, CPU time and peak memory of the tarnwick process, beside the floors
measured with bench/floor_bench (the same HTTP client, parser and state
writer doing only the unavoidable work).
"""

import json
import os
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

FEEDS = int(os.environ.get("BENCH_FEEDS", "200"))
ENTRIES = 50


def feed_doc(n):
    items = []
    for e in range(ENTRIES - 1, -1, -1):
        items.append(
            f"<item><title>Feed {n} entry {e}</title>"
            f"<link>http://127.0.0.1/feeds/{n}/entries/{e}</link>"
            f"<guid>http://127.0.0.1/feeds/{n}/entries/{e}</guid>"
            f"<pubDate>Fri, 9 Jan 2026 08:{e % 60:02d}:00 +0100</pubDate>"
            f"<description>&lt;p&gt;Body of entry {e} of feed {n}, long enough to look like a real "
            f"summary of something that happened.&lt;/p&gt;</description></item>")
    return (f'<?xml version="1.0" encoding="UTF-8"?><rss version="2.0"><channel><title>Feed {n}</title>'
            f"<link>http://127.0.0.1/</link>{''.join(items)}</channel></rss>").encode()


DOCS = {f"/feeds/{n}.xml": feed_doc(n) for n in range(FEEDS)}
POSTS = [0]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Head and body go out in separate writes: without this, Nagle's
    # algorithm and the client's delayed ACK add 40 ms to every answer.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def do_GET(self):
        body = DOCS.get(self.path)
        if body is None:
            self.send_response(404)
            body = b""
        else:
            self.send_response(200)
            self.send_header("Content-Type", "application/rss+xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        POSTS[0] += 1
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")


def peak_kb(pid):
    """The process's memory high-water mark so far (VmHWM), in KiB."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def timed(cmd, env=None, cwd=None):
    """Wall and CPU seconds and peak MB of one command. The peak is sampled
    from /proc: a child's own rusage would count the Python process it was
    forked from."""
    start = time.monotonic()
    proc = subprocess.Popen(cmd, env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    peak = 0
    while True:
        pid, status, ru = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            break
        peak = max(peak, peak_kb(proc.pid))
        time.sleep(0.02)
    wall = time.monotonic() - start
    stderr = proc.stderr.read().decode()
    proc.stderr.close()
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit(f"{cmd[0]} failed: {stderr}")
    return wall, ru.ru_utime + ru.ru_stime, peak / 1024.0


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "build"))
    tarnwick = os.path.join(build, "tarnwick")
    floor = os.path.join(build, "floor_bench")
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{httpd.server_address[1]}"

    with tempfile.TemporaryDirectory() as tmp:
        feeds_file = os.path.join(tmp, "feeds.json")
        with open(feeds_file, "w") as f:
            json.dump({"feeds": [{"url": f"{base}/feeds/{n}.xml", "label": f"Feed {n}", "max_burst": 1000}
                                 for n in range(FEEDS)]}, f)
        env = {"PATH": os.environ["PATH"], "FEEDS_FILE": feeds_file, "STATE_FILE": os.path.join(tmp, "state.json"),
               "GCHAT_WEBHOOK_URL": f"{base}/hook", "RUN_ONCE": "true", "POST_INTERVAL_MS": "0",
               "SEED_ON_FIRST_RUN": "false", "TARNWICK_LOG": "warn",
               # The local sink is no Google Chat room: no quota to keep to.
               "ROOM_POSTS_PER_MINUTE": "1000000"}
        results = [("pass 1 (10,000 posts)", timed([tarnwick], env, tmp))]
        posted = POSTS[0]
        results.append(("pass 2 (nothing new)", timed([tarnwick], env, tmp)))

        urls = os.path.join(tmp, "urls.txt")
        with open(urls, "w") as f:
            f.write("\n".join(f"{base}/feeds/{n}.xml" for n in range(FEEDS)))
        results.append(("floor: fetch+parse 200 feeds", timed([floor, "fetch", urls])))
        results.append(("floor: 10,000 posts", timed([floor, "post", f"{base}/hook", str(FEEDS * ENTRIES)])))
        results.append(("floor: 10,000 saves", timed([floor, "save", os.path.join(tmp, "floor.json"),
                                                      str(FEEDS), str(ENTRIES)])))
    httpd.shutdown()

    print(f"posts received in pass 1: {posted}")
    print(f"{'run':32} {'wall s':>8} {'cpu s':>8} {'peak MB':>8}")
    for name, (wall, cpu, rss) in results:
        print(f"{name:32} {wall:8.2f} {cpu:8.2f} {rss:8.1f}")
    p1, p2, fetch, post, save = (r[1] for r in results)
    print(f"pass 2 cpu / fetch+parse floor: {p2[1] / fetch[1]:.2f}x")
    print(f"pass 1 cpu / (posts + saves) floor: {p1[1] / (post[1] + save[1]):.2f}x")


if __name__ == "__main__":
    main()
