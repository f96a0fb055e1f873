"""API tests: the real tarnwick-editor against files in a temporary
directory and loopback feed, site and webhook servers."""

import http.client
import json
import os
import socket
import stat
import subprocess
import time
import unittest
import urllib.parse

from editor_harness import EDITOR, Editor, FeedServer, WebhookSink, Workdir, edit_of, make_items, rss, views

SECRET_HOOK = "https://chat.example.invalid/v1/spaces/SPACE1/messages?key=KEYSECRET&token=TOKENSECRET"

# A hand-written file: unknown keys at every level, a number no double can
# hold, keys in an unusual order, a webhook with credentials.
HAND_WRITTEN = """{
  "x_top": {"keep": [1, 2.50, 123456789012345678901234567890]},
  "feeds": [
    {
      "label": "Alpha",
      "url": "http://127.0.0.1:9/alpha.xml",
      "x_owner": "ops team",
      "webhook": "%s",
      "max_burst": 5,
      "page_watch": {"headings": ["h2"], "x_inner": true}
    },
    {"url": "http://127.0.0.1:9/beta.xml", "label": null, "enabled": false}
  ],
  "watch_interval_hours": 12
}
""" % SECRET_HOOK


class EditorCase(unittest.TestCase):
    def setUp(self):
        self.work = Workdir()
        self.addCleanup(self.work.tmp.cleanup)
        self.servers = []

    def start(self, text=None, unset=(), **env):
        if text is not None:
            with open(self.work.feeds_file, "w", encoding="utf-8") as f:
                f.write(text)
        editor = Editor(self.work, unset=unset, **env)
        self.addCleanup(editor.stop)
        return editor

    def server(self, cls=FeedServer):
        s = cls()
        self.addCleanup(s.close)
        return s

    def state_bytes(self):
        with open(self.work.state_file, "rb") as f:
            return f.read()

    def file_text(self):
        with open(self.work.feeds_file, encoding="utf-8") as f:
            return f.read()


class AccessTest(EditorCase):
    def test_every_route_needs_the_token(self):
        ed = self.start('{"feeds": []}')
        routes = [("GET", "/"), ("GET", "/app.js"), ("GET", "/style.css"), ("GET", "/api/session"),
                  ("GET", "/api/fields"), ("GET", "/api/feeds"), ("GET", "/api/state"), ("GET", "/api/status"), ("POST", "/api/feeds"), ("POST", "/api/preview"),
                  ("POST", "/api/discover"), ("POST", "/api/test-message"), ("GET", "/no-such-page")]
        wrong = "0" * len(ed.token)
        for method, path in routes:
            for name, kwargs in [("no token", {"token": None}),
                                 ("wrong header", {"token": None, "headers": {"X-Editor-Token": wrong}}),
                                 ("wrong cookie", {"token": None, "cookie": f"{ed.cookie_name}={wrong}"}),
                                 ("other port's cookie", {"token": None, "cookie": f"tarnwick_editor_1={ed.token}"})]:
                with self.subTest(route=path, method=method, case=name):
                    status, _, _ = ed.request(method, path, body={} if method == "POST" else None, **kwargs)
                    self.assertEqual(status, 401)
        # A body on a read changes nothing.
        for path in ("/api/feeds", "/api/state", "/api/session"):
            with self.subTest(route=path, case="GET with a body"):
                status, _, _ = ed.request("GET", path, body={}, token=None)
                self.assertEqual(status, 401)

    def test_a_refused_write_leaves_the_connection_usable(self):
        # A browser sends its next request on the same connection: the body
        # of a refused one must not be taken for it.
        ed = self.start('{"feeds": []}')
        conn = http.client.HTTPConnection("127.0.0.1", ed.port, timeout=30)
        self.addCleanup(conn.close)
        body = json.dumps({"site": "x" * 5000})
        for name, headers, want in [("no token", {}, 401),
                                    ("cookie only", {"Cookie": f"{ed.cookie_name}={ed.session()}"}, 403),
                                    ("accepted", {"X-Editor-Token": ed.token}, 200)]:
            with self.subTest(name):
                conn.request("POST", "/api/discover", body=body,
                             headers={"Content-Type": "application/json", **headers})
                res = conn.getresponse()
                res.read()
                self.assertEqual(res.status, want)
                conn.request("GET", "/api/feeds", headers={"X-Editor-Token": ed.token})
                res = conn.getresponse()
                self.assertEqual((res.status, "feeds" in json.loads(res.read())), (200, True))

    def test_printed_address_is_traded_once_for_a_strict_session_cookie(self):
        ed = self.start('{"feeds": []}')
        status, _, _ = ed.request("GET", "/?token=" + "f" * 64, token=None)
        self.assertEqual(status, 401)
        status, headers, _ = ed.request("GET", "/?token=" + ed.token, token=None)
        self.assertEqual(status, 303)
        self.assertEqual(headers["location"], "/")
        cookie = headers["set-cookie"]
        self.assertTrue(cookie.startswith(f"{ed.cookie_name}="), cookie)
        session = cookie.split(";")[0].split("=", 1)[1]
        self.assertRegex(session, r"^[0-9a-f]{64}$")
        self.assertNotEqual(session, ed.token, "the cookie is not the printed token")
        self.assertIn("HttpOnly", cookie)
        self.assertIn("SameSite=Strict", cookie)
        ed._session = session
        # The address left in the history opens nothing any more.
        for attempt in range(2):
            with self.subTest(attempt=attempt):
                status, headers, text = ed.request("GET", "/?token=" + ed.token, token=None)
                self.assertEqual(status, 401)
                self.assertNotIn("set-cookie", headers)
                self.assertIn("opened once already", text)
        # The token itself is no cookie.
        status, _, _ = ed.request("GET", "/api/feeds", token=None, cookie=f"{ed.cookie_name}={ed.token}")
        self.assertEqual(status, 401)

        status, headers, page = ed.request("GET", "/", token="cookie")
        self.assertEqual(status, 200)
        self.assertIn('<script src="/app.js"', page)
        self.assertNotIn("<script>", page)
        csp = headers["content-security-policy"]
        self.assertIn("script-src 'self'", csp)
        self.assertIn("default-src 'none'", csp)
        self.assertNotIn("unsafe-inline", csp)
        self.assertEqual(headers["x-frame-options"], "DENY")
        self.assertEqual(headers["referrer-policy"], "no-referrer")
        status, _, answer = ed.request("GET", "/api/session", token="cookie")
        self.assertEqual((status, answer["token"]), (200, session))
        # The page sends its session in the header for its writes.
        status, _, _ = ed.request("POST", "/api/feeds", edit_of(ed.load()), token=None,
                                  headers={"X-Editor-Token": session, "Cookie": f"{ed.cookie_name}={session}"})
        self.assertEqual(status, 200)

    def test_only_the_loopback_names_and_the_listening_address_are_answered(self):
        ed = self.start('{"feeds": []}')
        for host in ("evil.example", f"evil.example:{ed.port}", f"127.0.0.1:{ed.port + 1}", "127.0.0.1", ""):
            for method, path in (("GET", "/api/feeds"), ("GET", "/"), ("POST", "/api/feeds")):
                with self.subTest(host=host, route=path):
                    status, _, _ = ed.request(method, path, body={} if method == "POST" else None, token="header",
                                              host=host)
                    self.assertEqual(status, 421)
        status, _, _ = ed.request("GET", "/?token=" + ed.token, token=None, host="evil.example")
        self.assertEqual(status, 421)
        for host in (f"127.0.0.1:{ed.port}", f"localhost:{ed.port}", f"LOCALHOST:{ed.port}", f"[::1]:{ed.port}"):
            with self.subTest(host=host):
                status, _, _ = ed.request("GET", "/api/feeds", host=host)
                self.assertEqual(status, 200)

    def test_cross_site_writes_are_refused_and_change_nothing(self):
        ed = self.start('{"feeds": []}')
        before = self.file_text()
        edit = edit_of(ed.load(), feeds=[{"id": None, "fields": {"url": "http://127.0.0.1:9/x"}}])
        cases = [
            ("cookie only, as a form post from another site would send it", {"token": "cookie"}, 403),
            ("header from another origin", {"token": "both", "headers": {"Origin": "http://evil.example"}}, 403),
            ("marked cross-site by the browser", {"token": "both", "headers": {"Sec-Fetch-Site": "cross-site"}}, 403),
        ]
        for name, kwargs, want in cases:
            with self.subTest(name):
                status, _, body = ed.request("POST", "/api/feeds", edit, **kwargs)
                self.assertEqual(status, want, body)
                self.assertEqual(self.file_text(), before)
        status, _, _ = ed.request("POST", "/api/feeds", edit, token="both",
                                  headers={"Origin": f"http://127.0.0.1:{ed.port}", "Sec-Fetch-Site": "same-origin"})
        self.assertEqual(status, 200)

    def test_configured_token_is_never_printed(self):
        token = "configured-token-0123456789"
        ed = self.start('{"feeds": []}', EDITOR_TOKEN=token)
        self.assertEqual(ed.token, "<EDITOR_TOKEN>")
        ed.stop()
        self.assertNotIn(token, "".join(ed.output))

    def test_the_address_can_go_to_a_private_file_instead_of_the_output(self):
        # What stands at the path is replaced, never written through.
        url_file = os.path.join(self.work.path, "editor-url")
        elsewhere = os.path.join(self.work.path, "elsewhere")
        with open(elsewhere, "w") as f:
            f.write("untouched")
        os.symlink(elsewhere, url_file)
        ed = self.start('{"feeds": []}', EDITOR_URL_FILE=url_file)
        self.assertFalse(os.path.islink(url_file))
        self.assertEqual(stat.S_IMODE(os.stat(url_file).st_mode), 0o600)
        self.assertRegex(ed.token, r"^[0-9a-f]{64}$")
        self.assertIn("feeds", ed.load())
        ed.stop()
        self.assertNotIn(ed.token, "".join(ed.output))
        self.assertFalse(os.path.exists(url_file), "removed at a clean stop")
        with open(elsewhere) as f:
            self.assertEqual(f.read(), "untouched")

    def test_settings_come_from_the_dot_env_file_like_the_services(self):
        with open(os.path.join(self.work.path, ".env"), "w") as f:
            f.write("FEEDS_FILE=from-dotenv.json\nGCHAT_WEBHOOK_URL=https://h.invalid/v1/spaces/DOT/messages?key=K\n")
        ed = self.start(unset=["FEEDS_FILE"])
        loaded = ed.load()
        self.assertEqual(loaded["feeds_file"], "from-dotenv.json")
        self.assertEqual(loaded["default_webhook"], "https://h.invalid/v1/spaces/DOT")

    def test_start_up_refusals(self):
        cases = [
            ("non-loopback address", {"EDITOR_LISTEN": "0.0.0.0:0"}, "not a loopback address"),
            ("malformed address", {"EDITOR_LISTEN": "8087"}, "is not HOST:PORT"),
            ("short token", {"EDITOR_TOKEN": "short"}, "EDITOR_TOKEN must be"),
            ("token unfit for a cookie", {"EDITOR_TOKEN": "abc;def ghi=jkl-mnop"}, "EDITOR_TOKEN must be"),
        ]
        for name, env, message in cases:
            with self.subTest(name):
                run = subprocess.run([EDITOR], cwd=self.work.path, env=self.work.env(**env),
                                     capture_output=True, text=True, timeout=30)
                self.assertEqual(run.returncode, 1)
                self.assertIn(message, run.stderr)


class ConnectionLimitsTest(EditorCase):
    def test_idle_and_trickling_connections_leave_the_user_served(self):
        ed = self.start('{"feeds": []}')
        sockets = []

        def close_all():
            for s in sockets:
                s.close()
        self.addCleanup(close_all)

        def connect():
            s = socket.create_connection(("127.0.0.1", ed.port), timeout=5)
            sockets.append(s)
            return s
        for _ in range(500):
            connect()  # sends nothing
        trickling = [connect() for _ in range(20)]
        for s in trickling:
            s.sendall(f"GET /api/feeds HTTP/1.1\r\nHost: 127.0.0.1:{ed.port}\r\n".encode())

        start = time.monotonic()
        for i in range(10):
            for s in trickling:
                try:
                    s.sendall(f"X-Slow-{i}: 1\r\n".encode())
                except OSError:
                    pass
            status, _, body = ed.request("GET", "/api/feeds")
            self.assertEqual(status, 200, body)
            status, _, body = ed.request("POST", "/api/discover", {"site": ""})
            self.assertEqual(status, 400, body)
        self.assertLess(time.monotonic() - start, 5, "the user's requests waited behind the idle connections")

        # A client that keeps trickling header lines is cut off all the same.
        slow = trickling[-1]
        slow.settimeout(1)
        deadline = time.monotonic() + 20
        closed = False
        while time.monotonic() < deadline and not closed:
            try:
                slow.sendall(b"X-More: 1\r\n")
                slow.recv(4096)  # an answer (408) or the end of the stream
            except socket.timeout:
                continue
            except OSError:
                pass
            closed = True
        self.assertTrue(closed, "a trickling request held its connection for 20 s")

    def test_oversized_heads_and_bodies_are_refused_at_once(self):
        ed = self.start('{"feeds": []}')
        cases = [
            ("head too long", b"GET / HTTP/1.1\r\nX-Pad: " + b"a" * 70000 + b"\r\n\r\n", b" 431 "),
            ("body too long", b"POST /api/feeds HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n", b" 413 "),
            ("chunked body", b"POST /api/feeds HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", b" 411 "),
        ]
        for name, raw, want in cases:
            with self.subTest(name):
                with socket.create_connection(("127.0.0.1", ed.port), timeout=10) as s:
                    try:
                        s.sendall(raw)
                    except OSError:
                        pass
                    answer = s.recv(4096)
                    self.assertIn(want, answer.split(b"\r\n")[0])


class LoadAndSaveTest(EditorCase):
    def test_webhooks_are_masked_and_never_sent_back(self):
        ed = self.start(HAND_WRITTEN, GCHAT_WEBHOOK_URL="https://chat.example.invalid/v1/spaces/DEF/messages?key=DEFKEY")
        status, _, raw = ed.request("GET", "/api/feeds")
        self.assertEqual(status, 200)
        text = json.dumps(raw)
        for secret in ("KEYSECRET", "TOKENSECRET", "DEFKEY", "messages"):
            self.assertNotIn(secret, text)
        self.assertEqual(raw["feeds"][0]["fields"]["webhook"],
                         {"masked": "https://chat.example.invalid/v1/spaces/SPACE1", "empty": False})
        self.assertEqual(raw["default_webhook"], "https://chat.example.invalid/v1/spaces/DEF")

    def test_unchanged_save_keeps_unknown_keys_order_numbers_and_webhook(self):
        ed = self.start(HAND_WRITTEN)
        loaded = ed.load()
        feeds = edit_of(loaded)["feeds"]
        feeds[1]["fields"]["label"] = "Beta"  # the one change
        status, _, body = ed.save(edit_of(loaded, feeds=feeds))
        self.assertEqual(status, 200, body)
        doc = json.loads(self.file_text())
        self.assertEqual(list(doc), ["x_top", "feeds", "watch_interval_hours"])
        self.assertIn("123456789012345678901234567890", self.file_text())
        self.assertIn("2.50", self.file_text())
        alpha, beta = doc["feeds"]
        self.assertEqual(list(alpha), ["label", "url", "x_owner", "webhook", "max_burst", "page_watch"])
        self.assertEqual(alpha["webhook"], SECRET_HOOK)
        self.assertEqual(alpha["page_watch"], {"headings": ["h2"], "x_inner": True})
        self.assertEqual(beta, {"url": "http://127.0.0.1:9/beta.xml", "label": "Beta", "enabled": False})
        self.assertEqual(body["version"], ed.load()["version"])

    def test_reorder_remove_add_and_edit_fields(self):
        ed = self.start(HAND_WRITTEN)
        loaded = ed.load()
        alpha, beta = edit_of(loaded)["feeds"]
        alpha["fields"]["max_burst"] = "20"         # integers travel as text
        del alpha["fields"]["page_watch"]            # removing a record removes its unknown keys with it
        alpha["fields"]["exclude_titles"] = ["Rust", "^Weekly"]
        beta["fields"]["enabled"] = True
        new = {"id": None, "fields": {"url": "http://127.0.0.1:9/new.xml", "webhook": "", "body_chars": "0300"}}
        watch = {"id": None, "fields": {"label": "Site", "site": "http://127.0.0.1:9/"}}
        status, _, body = ed.save(edit_of(loaded, feeds=[new, beta, alpha], watchlist=[watch]))
        self.assertEqual(status, 200, body)
        doc = json.loads(self.file_text())
        self.assertEqual([f["url"].rsplit("/", 1)[1] for f in doc["feeds"]], ["new.xml", "beta.xml", "alpha.xml"])
        self.assertEqual(doc["feeds"][0], {"url": "http://127.0.0.1:9/new.xml", "webhook": "", "body_chars": 300})
        self.assertTrue(doc["feeds"][1]["enabled"])
        self.assertEqual(doc["feeds"][2]["max_burst"], 20)
        self.assertEqual(doc["feeds"][2]["exclude_titles"], ["Rust", "^Weekly"])
        self.assertNotIn("page_watch", doc["feeds"][2])
        self.assertEqual(doc["feeds"][2]["webhook"], SECRET_HOOK)
        self.assertEqual(doc["watchlist"], [watch["fields"]])
        self.assertEqual(doc["watch_interval_hours"], 12)

    def test_a_change_on_disk_since_loading_is_refused(self):
        ed = self.start(HAND_WRITTEN)
        loaded = ed.load()
        hand_edit = HAND_WRITTEN.replace('"Alpha"', '"Alpha by hand"')
        with open(self.work.feeds_file, "w", encoding="utf-8") as f:
            f.write(hand_edit)
        status, _, body = ed.save(edit_of(loaded))
        self.assertEqual(status, 409)
        self.assertIn("changed on disk", body["error"])
        self.assertEqual(self.file_text(), hand_edit)
        feeds = edit_of(loaded)["feeds"]
        status, _, _ = ed.request("POST", "/api/preview", {"version": loaded["version"], "feed": feeds[0]})
        self.assertEqual(status, 409)

    def test_of_two_pages_loaded_together_only_the_first_save_lands(self):
        ed = self.start(HAND_WRITTEN)
        first, second = ed.load(), ed.load()
        feeds = edit_of(first)["feeds"]
        feeds[0]["fields"]["label"] = "First"
        self.assertEqual(ed.save(edit_of(first, feeds=feeds))[0], 200)
        saved = self.file_text()
        feeds = edit_of(second)["feeds"]
        feeds[0]["fields"]["label"] = "Second"
        status, _, _ = ed.save(edit_of(second, feeds=feeds))
        self.assertEqual(status, 409)
        self.assertEqual(self.file_text(), saved)

    def test_a_save_the_reader_refuses_names_the_field_and_writes_nothing(self):
        ed = self.start(HAND_WRITTEN)
        loaded = ed.load()
        cases = [
            ("negative count", 1, "max_burst", "-3", "invalid value: integer `-3`, expected u64"),
            ("text in a count", 0, "digest_max_chars", "lots", 'invalid type: string "lots"'),
            ("unknown dedup", 1, "dedup", "GUID", "unknown variant `GUID`"),
            ("required url left out", 1, "url", None, "missing field `url`"),
        ]
        for name, index, key, value, message in cases:
            with self.subTest(name):
                feeds = edit_of(loaded)["feeds"]
                if value is None:
                    del feeds[index]["fields"][key]
                else:
                    feeds[index]["fields"][key] = value
                status, _, body = ed.save(edit_of(loaded, feeds=feeds))
                self.assertEqual(status, 422, body)
                self.assertIn(message, body["error"])
                self.assertRegex(body["error"], r" at line \d+ column \d+$")
                self.assertGreater(body["line"], 1)
                self.assertGreater(body["column"], 1)
                self.assertEqual(body["path"], ["feeds", index, key])
                self.assertEqual(self.file_text(), HAND_WRITTEN)

    def test_malformed_edits_are_bad_requests(self):
        ed = self.start(HAND_WRITTEN)
        loaded = ed.load()
        cases = [
            ("not JSON", "{feeds"),
            ("no feeds list", {"version": loaded["version"]}),
            ("keep marker on a new feed", edit_of(loaded, feeds=[{"id": None, "fields": {"url": "u", "webhook": {"keep": True}}}])),
            ("record without fields", edit_of(loaded, feeds=[{"id": 0}])),
        ]
        for name, body in cases:
            with self.subTest(name):
                status, _, answer = ed.save(body)
                self.assertEqual(status, 400, answer)
                self.assertEqual(self.file_text(), HAND_WRITTEN)

    def test_hostile_requests_are_refused_without_harm(self):
        ed = self.start(HAND_WRITTEN)
        version = ed.load()["version"]
        deep = "[" * 300 + "]" * 300
        bodies = [
            b"\xff\xfe{}", "[]", "null", deep, '{"version": "%s", "feeds": %s}' % (version, deep),
            {"version": version, "feeds": [1, "x", None]},
            {"version": version, "feeds": [{"id": "0", "fields": {"url": "u"}}]},
            {"version": version, "feeds": [{"id": -1, "fields": {"url": "u"}}]},
            {"version": version, "feeds": [{"id": 10**30, "fields": {"url": "u"}}]},
            {"version": version, "feeds": [{"id": None, "fields": {"url": "u", "page_watch": {"fields": 5}}}]},
            {"version": version, "feeds": [{"id": None, "fields": {"url": "u", "digest_sections": [1, 2]}}]},
            {"version": version, "feeds": [{"id": None, "fields": {"url": ["u"]}}]},
            {"version": version, "feeds": [], "watchlist": {"label": "x"}},
        ]
        for body in bodies:
            for path in ("/api/feeds", "/api/preview", "/api/test-message", "/api/discover"):
                with self.subTest(path=path, body=str(body)[:60]):
                    status, _, answer = ed.request("POST", path, body)
                    # A test message without a feed goes to the default webhook (none here).
                    allowed = (200, 400, 409, 422) if path == "/api/test-message" else (400, 409, 422)
                    self.assertIn(status, allowed, answer)
        self.assertEqual(self.file_text(), HAND_WRITTEN)
        self.assertIsNone(ed.proc.poll())

    def test_a_new_file_is_created_and_an_existing_one_keeps_its_mode(self):
        ed = self.start()
        loaded = ed.load()
        self.assertFalse(loaded["exists"])
        self.assertEqual(loaded["version"], "absent")
        status, _, body = ed.save(edit_of(loaded, feeds=[{"id": None, "fields": {"url": "http://127.0.0.1:9/a"}}]))
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(self.file_text()), {"feeds": [{"url": "http://127.0.0.1:9/a"}]})
        self.assertEqual(stat.S_IMODE(os.stat(self.work.feeds_file).st_mode), 0o640)
        os.chmod(self.work.feeds_file, 0o604)
        loaded = ed.load()
        status, _, _ = ed.save(edit_of(loaded, feeds=[]))
        self.assertEqual(status, 200)
        self.assertEqual(stat.S_IMODE(os.stat(self.work.feeds_file).st_mode), 0o604)
        self.assertEqual(sorted(os.listdir(self.work.path)), ["feeds.json"])

    def test_a_file_the_service_cannot_read_is_reported_not_edited(self):
        ed = self.start('{"feeds": [{"url": 5}]}')
        loaded = ed.load()
        self.assertIn("invalid type: integer `5`, expected a string at line 1 column 20", loaded["error"])
        self.assertNotIn("feeds", loaded)


class FieldsTest(EditorCase):
    def test_every_key_comes_with_what_the_form_needs(self):
        ed = self.start('{"feeds": []}')
        status, _, fields = ed.request("GET", "/api/fields")
        self.assertEqual(status, 200)
        self.assertEqual(fields["groups"], ["The feed", "What to post", "How it looks", "Advanced"])
        self.assertEqual([d["key"] for d in fields["top"]], ["watch_interval_hours"])
        feed = {d["key"]: d for d in fields["feed"]}
        self.assertEqual(len(feed), 22)
        for record in ("top", "feed", "watch", "page_watch", "section"):
            for d in fields[record]:
                with self.subTest(record=record, key=d["key"]):
                    self.assertTrue(d["label"] and d["help"] and d["default"] and d["kind"])
                    if record == "feed":
                        self.assertIn(d["group"], fields["groups"])
        # (key, kind, required, default) of the keys the form treats apart.
        for key, kind, required, default in [("url", "text", True, "required"), ("enabled", "flag", False, "true"),
                                             ("expand_headlines", "flag", False, "false"),
                                             ("webhook", "webhook", False, "the default webhook"),
                                             ("max_burst", "opt_count", False, "12")]:
            with self.subTest(key=key):
                self.assertEqual((feed[key]["kind"], feed[key]["required"], feed[key]["default"]),
                                 (kind, required, default))


class AddressFieldsTest(EditorCase):
    def test_addresses_are_checked_at_their_field_before_saving(self):
        ed = self.start(HAND_WRITTEN)
        loaded = ed.load()
        masked = loaded["feeds"][0]["fields"]["webhook"]["masked"]
        before = self.file_text()
        refused = [
            ("the webhook's mask", "webhook", masked, "shortened form of a webhook"),
            ("a webhook that is no URL", "webhook", "hello", "a webhook must be empty or a whole https address"),
            ("a plain http webhook elsewhere", "webhook", "http://chat.example.invalid/v1/spaces/S/messages?key=K",
             "http only on this machine"),
            ("an empty url", "url", "", "must be a whole http or https address"),
            ("a url that is no URL", "url", "not a url", "must be a whole http or https address"),
            ("another scheme", "url", "ftp://example.org/feed.xml", "must be a whole http or https address"),
            ("no host", "url", "https:///feed.xml", "must be a whole http or https address"),
        ]
        for name, key, value, message in refused:
            with self.subTest(name):
                feeds = views(loaded["feeds"])
                feeds[0]["fields"][key] = value
                status, _, body = ed.save(edit_of(loaded, feeds=feeds))
                self.assertEqual(status, 422, body)
                self.assertIn(message, body["error"])
                self.assertEqual(body["path"], ["feeds", 0, key])
                self.assertEqual(self.file_text(), before)
        feeds = views(loaded["feeds"])
        feeds[0]["fields"]["url"] = "u"
        status, _, body = ed.request("POST", "/api/preview", {"version": loaded["version"], "feed": feeds[0]})
        self.assertEqual((status, body["path"]), (422, ["feeds", 0, "url"]))
        watch = views(loaded["watchlist"]) + [{"id": None, "fields": {"label": "S", "site": "example.org"}}]
        status, _, body = ed.save(edit_of(loaded, watchlist=watch))
        self.assertEqual((status, body["path"]), (422, ["watchlist", 0, "site"]))

        for key, value in [("webhook", ""), ("webhook", "http://127.0.0.1:9/hook"), ("webhook", None),
                           ("url", "HTTPS://[::1]:8443/feed.xml")]:
            with self.subTest(accepted=value):
                loaded = ed.load()
                feeds = views(loaded["feeds"])
                feeds[0]["fields"][key] = value
                status, _, body = ed.save(edit_of(loaded, feeds=feeds))
                self.assertEqual(status, 200, body)

    def test_feed_url_credentials_are_masked_and_kept_when_unchanged(self):
        secret_url = "https://reader:PASSWORD1@127.0.0.1:9/feed.xml?token=TOKEN1&page=2"
        ed = self.start(json.dumps({"feeds": [{"url": secret_url, "label": "Private"}],
                                    "watchlist": [{"label": "W", "site": "https://127.0.0.1:9/?key=KEY1"}]}))
        self.work.write_state({"feeds": {secret_url: {"seen": ["/1"]}}, "seeded": [secret_url],
                               "watch": {"https://127.0.0.1:9/?key=KEY1": {"last_checked": 1, "found": None}}})
        for path in ("/api/feeds", "/api/state"):
            with self.subTest(path):
                status, _, raw = ed.request("GET", path)
                self.assertEqual(status, 200)
                text = json.dumps(raw)
                for secret in ("PASSWORD1", "TOKEN1", "KEY1"):
                    self.assertNotIn(secret, text)
        loaded = ed.load()
        shown = loaded["feeds"][0]["fields"]["url"]
        self.assertEqual(shown, "https://***@127.0.0.1:9/feed.xml?token=***&page=2")
        status, _, state = ed.request("GET", "/api/state")
        self.assertEqual(list(state["feeds"]), [shown])

        # Unchanged, the stored address stays, secrets and all.
        feeds = views(loaded["feeds"])
        feeds[0]["fields"]["label"] = "Renamed"
        status, _, body = ed.save(edit_of(loaded, feeds=feeds))
        self.assertEqual(status, 200, body)
        saved = json.loads(self.file_text())
        self.assertEqual(saved["feeds"][0], {"url": secret_url, "label": "Renamed"})
        self.assertEqual(saved["watchlist"][0]["site"], "https://127.0.0.1:9/?key=KEY1")

        # Edited around the mask, it would store the mask: refused.
        loaded = ed.load()
        feeds = views(loaded["feeds"])
        feeds[0]["fields"]["url"] = shown.replace("page=2", "page=3")
        status, _, body = ed.save(edit_of(loaded, feeds=feeds))
        self.assertEqual((status, body["path"]), (422, ["feeds", 0, "url"]))
        self.assertIn("type the whole address again", body["error"])


class LinkedFeedsFileTest(EditorCase):
    def test_a_linked_feeds_file_is_saved_where_the_link_leads(self):
        real_dir = os.path.join(self.work.path, "conf")
        os.mkdir(real_dir)
        real = os.path.join(real_dir, "feeds.json")
        os.symlink("conf/feeds.json", self.work.feeds_file)  # dangling
        ed = self.start()
        loaded = ed.load()
        self.assertFalse(loaded["exists"])
        status, _, body = ed.save(edit_of(loaded, feeds=[{"id": None, "fields": {"url": "http://127.0.0.1:9/a"}}]))
        self.assertEqual(status, 200, body)
        self.assertTrue(os.path.islink(self.work.feeds_file))
        with open(real, encoding="utf-8") as f:
            self.assertEqual(json.load(f), {"feeds": [{"url": "http://127.0.0.1:9/a"}]})
        # Once more, now that the target exists.
        loaded = ed.load()
        self.assertTrue(loaded["exists"])
        status, _, _ = ed.save(edit_of(loaded, feeds=[]))
        self.assertEqual(status, 200)
        self.assertTrue(os.path.islink(self.work.feeds_file))
        with open(real, encoding="utf-8") as f:
            self.assertEqual(json.load(f), {"feeds": []})

    def test_a_link_into_a_missing_folder_is_a_clear_error(self):
        os.symlink("gone/feeds.json", self.work.feeds_file)
        ed = self.start()
        status, _, body = ed.save(edit_of(ed.load(), feeds=[]))
        self.assertEqual(status, 500)
        self.assertIn("gone/feeds.json.tmp", body["error"])
        self.assertIn("No such file or directory", body["error"])
        self.assertTrue(os.path.islink(self.work.feeds_file))


class StateTest(EditorCase):
    def test_counters_per_feed_and_watched_site(self):
        ed = self.start('{"feeds": []}')
        self.work.write_state({
            "feeds": {"http://127.0.0.1:9/a": {"seen": ["/1", "/2", "/3"], "paused_until": 1893456000,
                                               "burst_strikes": 2, "fail_streak": 4, "failure_alerted": True}},
            "seeded": ["http://127.0.0.1:9/a"],
            "watch": {"http://site.invalid/": {"last_checked": 1700000000, "found": "http://site.invalid/feed"}},
        })
        before = self.state_bytes()
        status, _, body = ed.request("GET", "/api/state")
        self.assertEqual(status, 200, body)
        self.assertEqual(body["feeds"]["http://127.0.0.1:9/a"], {
            "seen": 3, "paused_until": 1893456000, "burst_strikes": 2, "fail_streak": 4, "failure_alerted": True})
        self.assertEqual(body["seeded"], ["http://127.0.0.1:9/a"])
        self.assertEqual(body["watch"]["http://site.invalid/"],
                         {"last_checked": 1700000000, "found": "http://site.invalid/feed"})
        self.assertEqual(self.state_bytes(), before)

    def test_each_feed_names_its_state_entry(self):
        plain, secret = "http://127.0.0.1:9/a", "http://reader:FEEDPASS@127.0.0.1:9/b?token=FEEDTOKEN"
        ed = self.start(json.dumps({"feeds": [{"url": plain}, {"url": secret},
                                              {"url": "http://127.0.0.1:9/c", "dedup_group": "news"}]}))
        self.work.write_state({"feeds": {plain: {"seen": ["/1"]}, secret: {"seen": ["/1", "/2"]},
                                         "news": {"seen": ["/1", "/2", "/3"]}},
                               "seeded": [], "watch": {}})
        loaded = ed.load()
        keys = [f["state_key"] for f in loaded["feeds"]]
        self.assertEqual(keys, [plain, "http://***@127.0.0.1:9/b?token=***", "news"])
        self.assertNotIn("FEEDPASS", json.dumps(loaded))
        _, _, state = ed.request("GET", "/api/state")
        self.assertEqual([state["feeds"][k]["seen"] for k in keys], [1, 2, 3])

    def test_a_state_file_that_does_not_parse_is_an_error(self):
        ed = self.start('{"feeds": []}')
        with open(self.work.state_file, "w") as f:
            f.write("{broken")
        status, _, body = ed.request("GET", "/api/state")
        self.assertEqual(status, 500)
        self.assertIn("could not parse state file", body["error"])


STATUS_FIXTURE = os.path.join(os.path.dirname(__file__), "data", "status.json")


def status_text(end, alpha, later="@LATER@"):
    with open(STATUS_FIXTURE, encoding="utf-8") as f:
        return f.read().replace("@END@", end).replace("@ALPHA@", alpha).replace("@LATER@", later)


class StatusRecordTest(EditorCase):
    def test_health_per_feed_from_the_services_record(self):
        now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        later = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 3600))
        ed = self.start('{"feeds": []}')
        with open(os.path.join(self.work.path, "status.json"), "w", encoding="utf-8") as f:
            f.write(status_text(now, "https://127.0.0.1:9/alpha.xml?key=SECRETKEY", later))
        status, _, body = ed.request("GET", "/api/status")
        self.assertEqual(status, 200, body)
        self.assertEqual((body["record"], body["last_pass_end"], body["poll_interval_seconds"]), ("current", now, 300))
        for secret in ("SECRETKEY", "TOKEN2"):
            self.assertNotIn(secret, json.dumps(body))
        alpha, broken = body["feeds"]
        self.assertEqual(alpha["url"], "https://127.0.0.1:9/alpha.xml?key=***")
        self.assertEqual((alpha["room"], alpha["pending"], alpha["last_success"], alpha["last_error"]),
                         ("spaces/AAAA", 3, "2026-12-17T13:39:58Z", None))
        self.assertEqual((broken["last_error"], broken["last_cause"], broken["fail_streak"], broken["room"]),
                         ("fetch failed: https://127.0.0.1:9/broken.xml?token=*** answered 503",
                          "HTTP 503 Service Unavailable", 4, None))
        # A skip the server asked for shows while it lasts; one whose time
        # has passed is no longer news.
        self.assertEqual((alpha["skipped_until"], alpha["skip_reason"]), (later, "Cache-Control max-age"))
        self.assertEqual((broken["skipped_until"], broken["skip_reason"]), (None, None))

    def test_absent_stale_unreadable_and_off(self):
        long_ago = "2020-01-01T00:00:00Z"
        cases = [
            ("no record: the service has not run", None, {}, "absent"),
            ("last pass two intervals ago", status_text(long_ago, "http://h/a"), {}, "stale"),
            ("not JSON", "{broken", {}, "unreadable"),
            ("not the record", '{"feeds": []}', {}, "unreadable"),
            ("elsewhere by STATUS_FILE", status_text(long_ago, "http://h/a"), {"STATUS_FILE": "elsewhere.json"}, "stale"),
            ("turned off", status_text(long_ago, "http://h/a"), {"STATUS_FILE": ""}, "off"),
        ]
        for name, text, env, want in cases:
            with self.subTest(name):
                target = os.path.join(self.work.path, env.get("STATUS_FILE") or "status.json")
                if text is not None:
                    with open(target, "w", encoding="utf-8") as f:
                        f.write(text)
                ed = self.start('{"feeds": []}', **env)
                status, _, body = ed.request("GET", "/api/status")
                self.assertEqual((status, body["record"]), (200, want), body)
                if want == "unreadable":
                    self.assertTrue(body["error"])
                ed.stop()
                if text is not None:
                    os.remove(target)


OPML = """<?xml version="1.0" encoding="UTF-8"?>
<opml version="2.0"><head><title>From a reader</title></head><body>
  <outline text="News">
    <outline type="rss" text="Alpha again" xmlUrl="http://127.0.0.1:9/alpha.xml"/>
    <outline type="rss" text="Gamma &amp; co" xmlUrl="http://127.0.0.1:9/gamma.xml"/>
  </outline>
  <outline type="rss" title="Delta" text="ignored" xmlUrl="http://127.0.0.1:9/delta.xml"/>
</body></opml>
"""


class OpmlTest(EditorCase):
    def tarnwick(self, *args):
        return subprocess.run([os.environ["TARNWICK_BINARY"], *args], cwd=self.work.path, env=self.work.env(),
                              capture_output=True, text=True, timeout=30)

    def test_command_line_import_keeps_the_file_and_export_round_trips(self):
        with open(self.work.feeds_file, "w", encoding="utf-8") as f:
            f.write(HAND_WRITTEN)
        opml = os.path.join(self.work.path, "in.opml")
        with open(opml, "w", encoding="utf-8") as f:
            f.write(OPML)
        run = self.tarnwick("--import-opml", opml)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("skipped (already present): http://127.0.0.1:9/alpha.xml", run.stdout)
        self.assertTrue(run.stdout.endswith("2 added, 1 skipped (already in %s)\n" % self.work.feeds_file), run.stdout)
        text = self.file_text()
        # Everything that was there stays as written, byte for byte.
        self.assertTrue(text.startswith(HAND_WRITTEN.split('{"url": "http://127.0.0.1:9/beta.xml"')[0]), text)
        self.assertIn("123456789012345678901234567890", text)
        feeds = json.loads(text)["feeds"]
        self.assertEqual([(f["url"], f.get("label")) for f in feeds[2:]],
                         [("http://127.0.0.1:9/gamma.xml", "Gamma & co"), ("http://127.0.0.1:9/delta.xml", "Delta")])
        self.assertEqual(feeds[0]["webhook"], SECRET_HOOK)

        again = self.tarnwick("--import-opml", opml)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertIn("0 added, 3 skipped", again.stdout)
        self.assertEqual(self.file_text(), text, "nothing new: the file is not rewritten")

        export = self.tarnwick("--export-opml")
        self.assertEqual(export.returncode, 0, export.stderr)
        self.assertTrue(export.stdout.startswith('<?xml version="1.0" encoding="UTF-8"?>\n<opml version="2.0">'))
        self.assertNotIn("KEYSECRET", export.stdout, "webhooks are no part of OPML")
        # The export read back by the editor: every feed, all present.
        ed = self.start()
        status, _, body = ed.request("POST", "/api/opml", {"opml": export.stdout})
        self.assertEqual(status, 200, body)
        self.assertEqual([(f["url"], f["title"], f["present"]) for f in body["found"]],
                         [("http://127.0.0.1:9/alpha.xml", "Alpha", True),
                          ("http://127.0.0.1:9/beta.xml", "http://127.0.0.1:9/beta.xml", True),
                          ("http://127.0.0.1:9/gamma.xml", "Gamma & co", True),
                          ("http://127.0.0.1:9/delta.xml", "Delta", True)])
        status, headers, exported = ed.request("GET", "/api/opml")
        self.assertEqual(status, 200)
        self.assertTrue(headers["content-type"].startswith("text/x-opml"))
        self.assertIn("attachment", headers["content-disposition"])
        self.assertEqual(exported, export.stdout)

    def test_command_line_refusals_change_nothing(self):
        with open(self.work.feeds_file, "w", encoding="utf-8") as f:
            f.write('{"feeds": []}')
        bad = os.path.join(self.work.path, "bad.opml")
        with open(bad, "w", encoding="utf-8") as f:
            f.write('<!DOCTYPE opml [<!ENTITY x SYSTEM "file:///etc/passwd">]>'
                    '<opml><body><outline text="&x;" xmlUrl="http://127.0.0.1:9/x"/></body></opml>')
        for name, args, message in [("no file named", ["--import-opml"], "--import-opml needs the OPML file"),
                                    ("missing file", ["--import-opml", "nope.opml"], "reading nope.opml"),
                                    ("external entity", ["--import-opml", bad], "external entity")]:
            with self.subTest(name):
                run = self.tarnwick(*args)
                self.assertEqual(run.returncode, 1)
                self.assertIn(message, run.stderr)
                self.assertEqual(self.file_text(), '{"feeds": []}')

    def test_the_editor_reads_opml_and_refuses_other_text(self):
        ed = self.start('{"feeds": [{"url": "http://127.0.0.1:9/alpha.xml"}]}')
        status, _, body = ed.request("POST", "/api/opml", {"opml": OPML})
        self.assertEqual(status, 200, body)
        self.assertEqual([(f["title"], f["present"]) for f in body["found"]],
                         [("Alpha again", True), ("Gamma & co", False), ("Delta", False)])
        status, _, body = ed.request("POST", "/api/opml", {"opml": "<rss/>"})
        self.assertEqual(status, 400)
        self.assertIn("not an OPML document", body["error"])


class PreviewTest(EditorCase):
    def test_verdicts_and_message_text_of_an_unsaved_feed(self):
        feeds = self.server()
        items = make_items(1, 4)  # Entry 4 .. Entry 1, newest first
        items[1]["title"] = "Entry 3 about Rust"
        items[2]["pubDate"] = "Mon, 06 Jan 2020 10:00:00 +0000"
        feeds.set("/feed.xml", rss(items, title="Loopback news"))
        url = feeds.url("/feed.xml")
        self.work.write_state({"feeds": {url: {"seen": ["/posts/1"]}}, "seeded": [url]})
        ed = self.start('{"feeds": []}')
        loaded = ed.load()
        view = {"id": None, "fields": {"url": url, "label": "News", "exclude_titles": ["rust"], "max_age_days": 30}}
        status, _, body = ed.request("POST", "/api/preview", {"version": loaded["version"], "feed": view})
        self.assertEqual(status, 200, body)
        self.assertEqual(body["channel_title"], "Loopback news")
        got = [(e["title"], e["verdict"], e["rule"]) for e in body["entries"]]
        self.assertEqual(got[:2], [("Entry 4", "would post", ""),
                                   ("Entry 3 about Rust", "filtered", 'exclude_titles matched "rust"')])
        self.assertEqual(got[2][:2], ("Entry 2", "too old"))
        self.assertRegex(got[2][2], r"^\d+ days old, max_age_days 30$")
        self.assertEqual(got[3], ("Entry 1", "already seen", ""))
        message = body["entries"][0]["message"]
        self.assertTrue(message.startswith("[News] *Entry 4*\n"), message)
        self.assertTrue(message.endswith("http://example.org/posts/4"), message)
        self.assertIsNone(body["entries"][1]["message"])
        self.assertEqual(self.file_text(), '{"feeds": []}')

    def test_a_body_past_max_body_mb_is_refused(self):
        feeds = self.server()
        items = make_items(1, 3)
        items[0]["description"] = "x" * (1024 * 1024 + 1000)
        feeds.set("/big.xml", rss(items))
        ed = self.start('{"feeds": []}', MAX_BODY_MB="1")
        version = ed.load()["version"]
        status, _, body = ed.request("POST", "/api/preview",
                                     {"version": version, "feed": {"id": None, "fields": {"url": feeds.url("/big.xml")}}})
        self.assertEqual(status, 502, body)
        self.assertIn("the body passed 1 MB", body["error"])

    def test_first_sight_and_errors(self):
        feeds = self.server()
        feeds.set("/feed.xml", rss(make_items(1, 2)))
        ed = self.start('{"feeds": []}')
        version = ed.load()["version"]
        status, _, body = ed.request("POST", "/api/preview",
                                     {"version": version, "feed": {"id": None, "fields": {"url": feeds.url("/feed.xml")}}})
        self.assertEqual(status, 200, body)
        self.assertEqual({e["verdict"] for e in body["entries"]}, {"seeded"})
        self.assertIn("first sight", body["notes"][0])

        status, _, body = ed.request("POST", "/api/preview",
                                     {"version": version, "feed": {"id": None, "fields": {"url": feeds.url("/gone")}}})
        self.assertEqual(status, 502)
        self.assertIn("returned an error status", body["error"])
        status, _, body = ed.request("POST", "/api/preview",
                                     {"version": version, "feed": {"id": None, "fields": {"url": feeds.url("/feed.xml"),
                                                                                         "max_burst": "x"}}})
        self.assertEqual(status, 422)
        self.assertEqual(body["path"], ["feeds", 0, "max_burst"])

    def test_a_flood_is_shown_held_by_the_burst_guard(self):
        feeds = self.server()
        feeds.set("/feed.xml", rss(make_items(1, 3)))
        url = feeds.url("/feed.xml")
        self.work.write_state({"feeds": {url: {"seen": []}}, "seeded": [url]})
        ed = self.start('{"feeds": []}')
        view = {"id": None, "fields": {"url": url, "max_burst": 2}}
        status, _, body = ed.request("POST", "/api/preview", {"version": ed.load()["version"], "feed": view})
        self.assertEqual(status, 200, body)
        self.assertEqual({e["verdict"] for e in body["entries"]}, {"held by burst"})
        self.assertEqual(body["notes"], ["3 new entries, limit 2: the burst guard holds them back"])
        self.assertTrue(all(e["message"] is None for e in body["entries"]))


class DiscoverTest(EditorCase):
    def test_finds_the_advertised_feed(self):
        site = self.server()
        site.set("/", '<html><head><link rel="alternate" type="application/rss+xml" href="/news.rss"></head></html>',
                 content_type="text/html")
        site.set("/news.rss", rss(make_items(1, 1), title="Site news"))
        ed = self.start('{"feeds": []}')
        status, _, body = ed.request("POST", "/api/discover", {"site": site.url("/")})
        self.assertEqual(status, 200, body)
        self.assertEqual(body, {"found": site.url("/news.rss"), "title": "Site news"})

    def test_nothing_found_and_no_site(self):
        site = self.server()
        ed = self.start('{"feeds": []}')
        status, _, body = ed.request("POST", "/api/discover", {"site": site.url("/")})
        self.assertEqual((status, body["found"]), (200, None))
        status, _, _ = ed.request("POST", "/api/discover", {"site": " "})
        self.assertEqual(status, 400)


class TestMessageTest(EditorCase):
    def test_outcomes_as_the_service_reports_them(self):
        sink = self.server(WebhookSink)
        hook = sink.url("/v1/spaces/ROOM/messages?key=SINKKEY&token=SINKTOKEN")
        ed = self.start(json.dumps({"feeds": [{"url": "http://127.0.0.1:9/a", "label": "Alpha", "webhook": hook}]}))
        loaded = ed.load()
        feed = edit_of(loaded)["feeds"][0]
        sink.answers = [(200, "{}"), (429, "quota\nexceeded"), (500, '{"error": "boom"}')]
        outcomes = []
        for _ in range(3):
            status, _, body = ed.request("POST", "/api/test-message", {"version": loaded["version"], "feed": feed})
            self.assertEqual(status, 200, body)
            self.assertNotIn("SINKKEY", json.dumps(body))
            outcomes.append((body["outcome"], body["message"]))
        self.assertEqual(outcomes, [
            ("delivered", "posted"),
            ("rate_limited", "Google Chat quota reached (quota exceeded); pausing until next cycle"),
            ("failed", 'post failed: Google Chat webhook returned 500 Internal Server Error: {"error": "boom"}'),
        ])
        self.assertEqual(sink.posted(), ["Test message from the tarnwick editor for *Alpha*"])

    def test_default_webhook_and_none(self):
        sink = self.server(WebhookSink)
        ed = self.start('{"feeds": []}', GCHAT_WEBHOOK_URL=sink.url("/default"))
        status, _, body = ed.request("POST", "/api/test-message", {})
        self.assertEqual((status, body["outcome"]), (200, "delivered"))
        self.assertEqual(sink.posted(), ["Test message from the tarnwick editor"])
        feed = {"id": None, "fields": {"url": "http://127.0.0.1:9/a", "webhook": ""}}
        status, _, body = ed.request("POST", "/api/test-message", {"feed": feed})
        self.assertEqual((status, body["outcome"]), (200, "no_webhook"))

    def test_check_duplicate_protection_posts_twice_with_one_request_id(self):
        class DedupSink(WebhookSink):
            """Answers a repeated requestId with the message it created first;
            `honour` False creates a new message every time."""
            honour = True

            def respond_to(self, method, path, body, headers):
                query = urllib.parse.parse_qs(urllib.parse.urlsplit(path).query)
                rid = (query.get("requestId") or [""])[0]
                with self.lock:
                    self.texts.append((rid, json.loads(body)))
                    n = len(self.texts)
                    earlier = [i for i, (r, _) in enumerate(self.texts[:-1], 1) if r == rid]
                name = f"spaces/ROOM/messages/m{earlier[0] if earlier and self.honour else n}"
                return 200, {"Content-Type": "application/json"}, json.dumps({"name": name}).encode()

        sink = self.server(DedupSink)
        hook = sink.url("/v1/spaces/ROOM/messages?key=SINKKEY&token=SINKTOKEN")
        ed = self.start(json.dumps({"feeds": [{"url": "http://127.0.0.1:9/a", "label": "Alpha", "webhook": hook,
                                               "thread": "news"}]}))
        loaded = ed.load()
        feed = edit_of(loaded)["feeds"][0]
        request = {"version": loaded["version"], "feed": feed, "check_duplicates": True}
        status, _, body = ed.request("POST", "/api/test-message", request)
        self.assertEqual(status, 200, body)
        self.assertEqual(body["outcome"], "protected", body)
        self.assertEqual(body["names"], ["spaces/ROOM/messages/m1", "spaces/ROOM/messages/m1"])
        self.assertNotIn("SINKKEY", json.dumps(body))
        (rid1, doc1), (rid2, doc2) = sink.texts
        self.assertTrue(rid1.startswith("tw-check-"), rid1)
        self.assertEqual(rid1, rid2)
        self.assertEqual(doc1, doc2)
        self.assertEqual(doc1["thread"], {"threadKey": "news"})

        DedupSink.honour = False
        status, _, body = ed.request("POST", "/api/test-message", request)
        self.assertEqual((status, body["outcome"]), (200, "not_protected"), body)
        self.assertNotEqual(sink.texts[2][0], rid1, "a new id for each check")
        # A plain test message carries no id.
        status, _, body = ed.request("POST", "/api/test-message", {"version": loaded["version"], "feed": feed})
        self.assertEqual(body["outcome"], "delivered", body)
        self.assertEqual(sink.texts[-1][0], "")


if __name__ == "__main__":
    unittest.main()
