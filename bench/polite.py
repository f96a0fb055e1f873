#!/usr/bin/env python3
"""Polling at scale: many small feeds on many local hosts, RUN_ONCE.

    bench/polite.py [FEEDS [BUILD_DIR]]     (FEEDS defaults to 50000)

FEEDS feeds of 10 entries on 50 local hosts (one port each, feed n on host
n mod 50). Every answer carries an ETag and a Last-Modified, and a request
whose If-None-Match matches is answered 304. Three single passes:

  1. seed: first sight of every feed (full documents);
  2. quiet, after a restart: nothing new, the validators kept in the fetch
     records make every answer a 304;
  3. quiet, refetched in full: the same with the fetch records removed, as
     a pass was before they were kept across restarts.

For each pass: wall time, CPU time (user + system) and peak memory (VmHWM)
of the tarnwick process, and what the servers answered; then the sizes of
the state file and the fetch records. Every feed has a room (a default
webhook that is never called: the seed pass posts nothing and the quiet
passes find nothing new), as a real feed list has.

Last, when BUILD_DIR has floor_bench, the floor of the quiet pass: the same
HTTP client and fetch window asking every feed with the validators it
answered, and nothing else (floor_bench revalidate).
"""

import asyncio
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from whole_process import timed  # noqa: E402  (wall, CPU and sampled peak of one run)

HOSTS = 50
ENTRIES = 10
MODIFIED = "Tue, 15 Dec 2026 08:00:00 GMT"


def feed_doc(n):
    items = "".join(
        f"<item><title>Feed {n} entry {e}</title><link>http://example.org/{n}/{e}</link>"
        f"<guid>http://example.org/{n}/{e}</guid><pubDate>Fri, 9 Jan 2026 08:{e:02d}:00 +0100</pubDate>"
        f"<description>Entry {e} of feed {n}.</description></item>" for e in range(ENTRIES - 1, -1, -1))
    return (f'<?xml version="1.0" encoding="UTF-8"?><rss version="2.0"><channel><title>Feed {n}</title>'
            f"<link>http://example.org/</link>{items}</channel></rss>").encode()


class Counts:
    def __init__(self):
        self.full = 0
        self.not_modified = 0
        self.conditional = 0


class FeedProtocol(asyncio.Protocol):
    """HTTP/1.1 keep-alive, GET only: /feeds/N.xml."""

    def __init__(self, counts):
        self.counts = counts
        self.buf = b""

    def connection_made(self, transport):
        self.transport = transport

    def data_received(self, data):
        self.buf += data
        while True:
            end = self.buf.find(b"\r\n\r\n")
            if end < 0:
                return
            head, self.buf = self.buf[:end].decode("latin-1"), self.buf[end + 4:]
            lines = head.split("\r\n")
            path = lines[0].split(" ")[1]
            inm = None
            for line in lines[1:]:
                name, _, value = line.partition(":")
                if name.lower() == "if-none-match":
                    inm = value.strip()
            n = int(path.rsplit("/", 1)[1].split(".")[0])
            etag = f'"{n}-1"'
            if inm is not None:
                self.counts.conditional += 1
            if inm == etag:
                self.counts.not_modified += 1
                out = f"HTTP/1.1 304 Not Modified\r\nETag: {etag}\r\nLast-Modified: {MODIFIED}\r\n\r\n".encode()
            else:
                self.counts.full += 1
                body = feed_doc(n)
                out = (f"HTTP/1.1 200 OK\r\nContent-Type: application/rss+xml\r\nETag: {etag}\r\n"
                       f"Last-Modified: {MODIFIED}\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body
            self.transport.write(out)


def serve(counts):
    """Starts the HOSTS servers on a loop in a thread; returns their ports."""
    loop = asyncio.new_event_loop()
    ports = []

    async def start():
        for _ in range(HOSTS):
            server = await loop.create_server(lambda: FeedProtocol(counts), "127.0.0.1", 0, backlog=256)
            ports.append(server.sockets[0].getsockname()[1])

    ready = threading.Event()

    def run():
        asyncio.set_event_loop(loop)
        loop.run_until_complete(start())
        ready.set()
        loop.run_forever()

    threading.Thread(target=run, daemon=True).start()
    ready.wait()
    return ports


def main():
    feeds_n = int(sys.argv[1]) if len(sys.argv) > 1 else 50000
    build = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(__file__), "..", "build"))
    tarnwick = os.path.join(build, "tarnwick")
    counts = Counts()
    ports = serve(counts)
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        feeds_file = os.path.join(tmp, "feeds.json")
        state_file = os.path.join(tmp, "state.json")
        with open(feeds_file, "w") as f:
            json.dump({"feeds": [{"url": f"http://127.0.0.1:{ports[n % HOSTS]}/feeds/{n}.xml", "label": f"Feed {n}"}
                                 for n in range(feeds_n)]}, f)
        env = {"PATH": os.environ["PATH"], "FEEDS_FILE": feeds_file, "STATE_FILE": state_file, "RUN_ONCE": "true",
               "POST_INTERVAL_MS": "0", "TARNWICK_LOG": "warn", "GCHAT_WEBHOOK_URL": "http://127.0.0.1:9/never-called"}

        def run(name):
            before = (counts.full, counts.not_modified, counts.conditional)
            wall, cpu, peak = timed([tarnwick], env, tmp)
            answers = (counts.full - before[0], counts.not_modified - before[1], counts.conditional - before[2])
            rows.append((name, wall, cpu, peak, answers))

        run("seed")
        state_mb = os.path.getsize(state_file) / 1e6
        records_mb = os.path.getsize(state_file + ".fetch") / 1e6
        run("quiet, after a restart (304s)")
        os.remove(state_file + ".fetch")
        run("quiet, refetched in full")
        floor = os.path.join(build, "floor_bench")
        if os.path.exists(floor):
            urls_file = os.path.join(tmp, "urls.txt")
            with open(urls_file, "w") as f:
                f.writelines(f"http://127.0.0.1:{ports[n % HOSTS]}/feeds/{n}.xml\n" for n in range(feeds_n))
            before = (counts.full, counts.not_modified, counts.conditional)
            out = subprocess.run([floor, "revalidate", urls_file, "16"], capture_output=True, text=True, check=True)
            # "revalidate: N units, cpu C s, wall W s"
            words = out.stdout.replace(",", "").split()
            cpu, wall = float(words[words.index("cpu") + 1]), float(words[words.index("wall") + 1])
            answers = (counts.full - before[0], counts.not_modified - before[1], counts.conditional - before[2])
            rows.append(("floor: 304s through the client", wall, cpu, float("nan"), answers))
    print(f"{feeds_n} feeds of {ENTRIES} entries on {HOSTS} local hosts, RUN_ONCE")
    print(f"{'pass':32} {'wall s':>7} {'cpu s':>7} {'peak MB':>8} {'200s':>7} {'304s':>7} {'cond.':>7}")
    for name, wall, cpu, peak, (full, nm, cond) in rows:
        peak_text = f"{peak:8.1f}" if peak == peak else f"{'-':>8}"  # the floor's is not sampled
        print(f"{name:32} {wall:7.2f} {cpu:7.2f} {peak_text} {full:7} {nm:7} {cond:7}")
    print(f"state file {state_mb:.1f} MB, fetch records {records_mb:.1f} MB")


if __name__ == "__main__":
    main()
