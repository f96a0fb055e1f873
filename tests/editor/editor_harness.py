"""Runs the real tarnwick-editor on 127.0.0.1 and talks to it over HTTP."""

import http.client
import json
import os
import re
import subprocess
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
from harness import FeedServer, WebhookSink, Workdir, make_items, rss  # noqa: E402,F401

EDITOR = os.environ.get("TARNWICK_EDITOR_BINARY", "")
OPEN_LINE = re.compile(r"^Open (http://\S+)$")
OPEN_FILE_LINE = re.compile(r"^Open the address in (.+)$")


class Editor:
    """A tarnwick-editor process on a free loopback port."""

    def __init__(self, workdir, unset=(), **env):
        self.workdir = workdir
        full_env = workdir.env(EDITOR_LISTEN="127.0.0.1:0", **env)
        for name in unset:
            full_env.pop(name, None)
        self.proc = subprocess.Popen([EDITOR], cwd=workdir.path, env=full_env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.output = []
        self.url = None
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                break
            self.output.append(line)
            m = OPEN_LINE.match(line.strip())
            if m:
                self.url = m.group(1)
                break
            m = OPEN_FILE_LINE.match(line.strip())
            if m:
                with open(m.group(1), encoding="utf-8") as f:
                    self.url = f.read().strip()
                break
        if self.url is None:
            err = self.proc.stderr.read() if self.proc.poll() is not None else ""
            self.stop()
            raise AssertionError("editor did not start: " + "".join(self.output) + err)
        self._drain = threading.Thread(target=self._read_rest, daemon=True)
        self._drain.start()
        parsed = urllib.parse.urlsplit(self.url)
        self.port = parsed.port
        self.token = urllib.parse.parse_qs(parsed.query).get("token", [""])[0]
        self.cookie_name = f"tarnwick_editor_{self.port}"

    def _read_rest(self):
        for line in self.proc.stdout:
            self.output.append(line)

    def session(self):
        """The session cookie's value, from trading the printed address
        (which works once) on first use."""
        if getattr(self, "_session", None) is None:
            status, headers, _ = self.request("GET", "/?token=" + self.token, token=None)
            assert status == 303, status
            self._session = headers["set-cookie"].split(";")[0].split("=", 1)[1]
        return self._session

    def request(self, method, path, body=None, headers=None, token="header", cookie=None, host=None):
        """One request. token: "header" sends X-Editor-Token, "cookie" the
        session cookie, "both", or None. Returns (status, headers, parsed
        body)."""
        h = dict(headers or {})
        if token in ("header", "both"):
            h["X-Editor-Token"] = self.token
        if token in ("cookie", "both"):
            h["Cookie"] = f"{self.cookie_name}={self.session()}"
        if host is not None:
            h["Host"] = host
        if cookie is not None:
            h["Cookie"] = cookie
        data = None
        if body is not None:
            data = body if isinstance(body, (bytes, str)) else json.dumps(body)
            h.setdefault("Content-Type", "application/json")
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            conn.request(method, path, body=data, headers=h)
            res = conn.getresponse()
            raw = res.read()
            ctype = res.getheader("Content-Type") or ""
            parsed = json.loads(raw) if ctype.startswith("application/json") and raw else raw.decode("utf-8", "replace")
            return res.status, {k.lower(): v for k, v in res.getheaders()}, parsed
        finally:
            conn.close()

    def load(self):
        status, _, body = self.request("GET", "/api/feeds")
        assert status == 200, body
        return body

    def save(self, body):
        return self.request("POST", "/api/feeds", body)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if getattr(self, "_drain", None) is not None:
            self._drain.join(timeout=10)
        errors = self.proc.stderr.read() if self.proc.stderr and not self.proc.stderr.closed else ""
        for stream in (self.proc.stdout, self.proc.stderr):
            if stream:
                stream.close()
        # Under the sanitizers a report goes to standard error: it fails the test.
        if "Sanitizer" in errors or "runtime error:" in errors:
            raise AssertionError("tarnwick-editor: " + errors[-6000:])


def views(records):
    """The edit shape of a load's records, unchanged: {"id", "fields"} as
    loaded, a masked webhook sent back as the keep marker."""
    out = []
    for r in records:
        fields = dict(r["fields"])
        if isinstance(fields.get("webhook"), dict):
            fields["webhook"] = {"keep": True}
        out.append({"id": r["id"], "fields": fields})
    return out


def edit_of(loaded, feeds=None, watchlist=None):
    return {
        "version": loaded["version"],
        "feeds": views(loaded["feeds"]) if feeds is None else feeds,
        "watchlist": views(loaded["watchlist"]) if watchlist is None else watchlist,
        "top": {"fields": loaded["top"]["fields"]},
    }
