"""Test harness: loopback feed server, fake Google Chat webhook, and a runner
for the real tarnwick binary."""

import json
import os
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
from email.utils import format_datetime
from datetime import datetime, timezone, timedelta
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

BINARY = os.environ.get("TARNWICK_BINARY", "")


class Overlap:
    """Counts requests being answered at once, over one or more servers."""

    def __init__(self):
        self.lock = threading.Lock()
        self.active = 0
        self.peak = 0

    def begin(self):
        with self.lock:
            self.active += 1
            self.peak = max(self.peak, self.active)

    def end(self):
        with self.lock:
            self.active -= 1


class Endless:
    """A route body that never ends: chunks of bytes until the client hangs up."""


def vm_hwm_kb(pid):
    """A process's memory high-water mark so far (VmHWM), in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class _Server:
    """A ThreadingHTTPServer on a loopback address (127.0.0.1 unless told)
    with a per-path routing table. Each answer can be held back by `delay`
    seconds; `overlap` (own or shared) counts the requests answered at once."""

    def __init__(self, overlap=None, host="127.0.0.1"):
        self.routes = {}  # path -> (status, headers dict, body bytes)
        self.requests = []  # (method, path, headers, body bytes)
        self.lock = threading.Lock()
        self.delay = 0.0
        self.overlap = overlap or Overlap()
        self.own = Overlap()  # this server alone
        outer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            disable_nagle_algorithm = True  # no 40 ms delayed-ACK stall per answer

            def log_message(self, *args):
                pass

            def handle(self):
                try:
                    super().handle()
                except ConnectionResetError:
                    pass  # the client hung up, as it does on a body it refuses

            def _handle(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                with outer.lock:
                    outer.requests.append((self.command, self.path, dict(self.headers), body))
                for o in (outer.overlap, outer.own):
                    o.begin()
                try:
                    if outer.delay:
                        time.sleep(outer.delay)
                    status, headers, payload = outer.respond_to(self.command, self.path, body, self.headers)
                finally:
                    for o in (outer.overlap, outer.own):
                        o.end()
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                if isinstance(payload, Endless):
                    self.send_header("Transfer-Encoding", "chunked")
                    self.end_headers()
                    chunk = b"10000\r\n" + b"x" * 0x10000 + b"\r\n"
                    try:
                        while True:
                            self.wfile.write(chunk)
                    except OSError:
                        self.close_connection = True
                    return
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            do_GET = _handle
            do_POST = _handle

        assert host.startswith("127."), "test servers listen on loopback only"
        self.host = host
        self.httpd = ThreadingHTTPServer((host, 0), Handler)
        self.httpd.daemon_threads = True
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    @property
    def port(self):
        return self.httpd.server_address[1]

    def url(self, path="/"):
        return f"http://{self.host}:{self.port}{path}"

    def respond_to(self, method, path, body, headers):
        return self.respond(method, path, body)

    def respond(self, method, path, body):
        with self.lock:
            route = self.routes.get(path)
        if route is None:
            return 404, {"Content-Type": "text/plain"}, b"not found"
        status, headers, payload = route
        return status, headers, payload

    def hits(self, path):
        with self.lock:
            return sum(1 for r in self.requests if r[1] == path)

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class FeedServer(_Server):
    def set(self, path, body, status=200, content_type="application/rss+xml", headers=None):
        if isinstance(body, str):
            body = body.encode("utf-8")
        with self.lock:
            self.routes[path] = (status, {"Content-Type": content_type, **(headers or {})}, body)

    def respond_to(self, method, path, body, headers):
        """Honours If-None-Match against the route's ETag."""
        status, route_headers, payload = self.respond(method, path, body)
        etag = route_headers.get("ETag")
        if etag and headers.get("If-None-Match") == etag:
            return 304, {"ETag": etag}, b""
        return status, route_headers, payload

    def validators_sent(self, path):
        """(If-None-Match, If-Modified-Since) of each request for path, in order."""
        with self.lock:
            return [(r[2].get("If-None-Match"), r[2].get("If-Modified-Since")) for r in self.requests if r[1] == path]


class WebhookSink(_Server):
    """Records posted texts; answers from a queue of statuses (200 when empty)."""

    def __init__(self, overlap=None, host="127.0.0.1"):
        super().__init__(overlap, host)
        self.answers = []  # list of (status, body)
        self.texts = []

    def respond(self, method, path, body):
        with self.lock:
            answer = self.answers.pop(0) if self.answers else (200, "{}")
        status, payload = answer
        if status == 200:
            with self.lock:
                self.texts.append(json.loads(body)["text"])
        return status, {"Content-Type": "application/json"}, payload.encode("utf-8")

    def posted(self):
        with self.lock:
            return list(self.texts)


def rfc2822(dt):
    return format_datetime(dt)


def rss(items, title="Test feed"):
    """items: list of dicts with guid/title/link/pubDate/description/category."""
    parts = [f'<?xml version="1.0" encoding="UTF-8"?>\n<rss version="2.0"><channel>'
             f"<title>{title}</title><link>http://example.org/</link>"]
    for it in items:
        parts.append("<item>")
        for key in ("title", "link", "guid", "pubDate", "description"):
            if key in it:
                parts.append(f"<{key}>{it[key]}</{key}>")
        for cat in it.get("categories", []):
            parts.append(f"<category>{cat}</category>")
        parts.append("</item>")
    parts.append("</channel></rss>")
    return "".join(parts)


def make_items(start, count, now=None):
    """count items numbered start..start+count-1, newest (highest) first."""
    now = now or datetime.now(timezone.utc)
    items = []
    for n in range(start + count - 1, start - 1, -1):
        items.append({
            "title": f"Entry {n}",
            "link": f"http://example.org/posts/{n}",
            "guid": f"http://example.org/posts/{n}",
            "pubDate": rfc2822(now - timedelta(minutes=1000 - n)),
        })
    return items


LOG_LINE = re.compile(r"^\S+ +(INFO|WARN|ERROR|DEBUG|TRACE) tarnwick: (.*)$")


class Run:
    def __init__(self, returncode, stdout, stderr):
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr

    def lines(self, message_prefix):
        """Log lines whose message starts with message_prefix."""
        out = []
        for line in self.stdout.splitlines():
            m = LOG_LINE.match(line)
            if m and m.group(2).startswith(message_prefix):
                out.append(line)
        return out


class Workdir:
    """A temporary working directory holding feeds.json and state.json."""

    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="tarnwick-e2e-")
        self.path = self.tmp.name
        self.feeds_file = os.path.join(self.path, "feeds.json")
        self.state_file = os.path.join(self.path, "state.json")

    def write_feeds(self, feeds, watchlist=None, **extra):
        doc = {"feeds": feeds}
        if watchlist is not None:
            doc["watchlist"] = watchlist
        doc.update(extra)
        tmp = self.feeds_file + ".new"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(doc, f, indent=2)
        os.replace(tmp, self.feeds_file)

    def write_state(self, state):
        with open(self.state_file, "w", encoding="utf-8") as f:
            json.dump(state, f)

    def state(self):
        with open(self.state_file, encoding="utf-8") as f:
            return json.load(f)

    def env(self, **overrides):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "FEEDS_FILE": self.feeds_file,
            "STATE_FILE": self.state_file,
            "POST_INTERVAL_MS": "0",
            "NO_COLOR": "1",
        }
        env.update({k: str(v) for k, v in overrides.items()})
        return env

    def run(self, args=(), timeout=120, **env):
        proc = subprocess.run([BINARY, *args], cwd=self.path, env=self.env(**env), capture_output=True,
                              text=True, timeout=timeout)
        return Run(proc.returncode, proc.stdout, proc.stderr)

    def start(self, args=(), **env):
        return subprocess.Popen([BINARY, *args], cwd=self.path, env=self.env(**env), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

    def close(self):
        self.tmp.cleanup()


def wait_for(predicate, timeout=90.0, interval=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return False


class LineReader:
    """Collects a child's stdout lines on a thread."""

    def __init__(self, proc):
        self.proc = proc
        self.lines = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        try:
            for line in self.proc.stdout:
                with self.lock:
                    self.lines.append(line.rstrip("\n"))
        except (ValueError, OSError):
            pass  # the pipe was closed by stop()

    def count(self, needle):
        with self.lock:
            return sum(1 for l in self.lines if needle in l)

    def text(self):
        with self.lock:
            return "\n".join(self.lines)


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=10)
    for pipe in (proc.stdout, proc.stderr):
        if pipe:
            pipe.close()


class NotifySocket:
    """A notify socket as systemd offers one: datagrams collected in order."""

    def __init__(self):
        self.dir = tempfile.TemporaryDirectory(prefix="tarnwick-notify-")
        self.path = os.path.join(self.dir.name, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.sock.settimeout(0.2)
        self.messages = []

    def receive(self, until, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                message = self.sock.recv(4096).decode()
            except socket.timeout:
                continue
            self.messages.append(message)
            if until(message):
                return True
        return False

    def statuses(self):
        return [m[len("STATUS="):] for m in self.messages if m.startswith("STATUS=")]

    def close(self):
        self.sock.close()
        self.dir.cleanup()


class LoopbackTest(unittest.TestCase):
    """A work directory, a feed server and a webhook sink on loopback, all
    closed after the test."""

    def setUp(self):
        self.work = Workdir()
        self.feeds = FeedServer()
        self.sink = WebhookSink()
        self.addCleanup(self.work.close)
        self.addCleanup(self.feeds.close)
        self.addCleanup(self.sink.close)
