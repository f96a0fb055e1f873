"""End-to-end tests: the real tarnwick binary against a loopback feed server
and a fake Google Chat webhook."""

import base64
import json
import os
import re
import signal
import sys
import time
import unittest
import zlib
from datetime import datetime, timedelta, timezone

sys.path.insert(0, os.path.dirname(__file__))

from harness import (Endless, FeedServer, LineReader, LoopbackTest, make_items, Overlap, rfc2822, rss, stop,  # noqa: E402
                     vm_hwm_kb, wait_for)


class E2ETest(LoopbackTest):
    def setUp(self):
        super().setUp()
        self.url = self.feeds.url("/a.xml")
        self.hook = self.sink.url("/hook?key=K&token=T")

    def feed(self, **extra):
        f = {"url": self.url, "label": "A", "webhook": self.hook}
        f.update(extra)
        return f

    def prepared_state(self, seen_upto=5, **feed_state):
        fs = {"seen": [f"/posts/{n}" for n in range(1, seen_upto + 1)]}
        fs.update(feed_state)
        self.work.write_state({"feeds": {self.url: fs}, "seeded": [self.url], "watch": {}})

    def once(self, *args, **env):
        env.setdefault("RUN_ONCE", "true")
        run = self.work.run(args, **env)
        self.assertNotIn("K&token", run.stdout + run.stderr, "webhook credentials leaked into output")
        return run

    def seen(self, key=None):
        return set(self.work.state()["feeds"][key or self.url]["seen"])


class FeedCycleTest(E2ETest):
    def test_first_sight_seeds_then_new_entries_post_oldest_first_with_a_save_after_each(self):
        self.work.write_feeds([self.feed()])
        self.feeds.set("/a.xml", rss(make_items(1, 5)))
        run = self.once()
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.sink.posted(), [])
        seeded = run.lines("first sight: seeded backlog without posting")
        self.assertEqual(len(seeded), 1, run.stdout)
        self.assertIn("seeded=5", seeded[0])
        self.assertIn("feed=A", seeded[0])
        self.assertEqual(self.work.state()["seeded"], [self.url])
        self.assertEqual(self.seen(), {f"/posts/{n}" for n in range(1, 6)})

        # Each post must find the previous one already saved.
        snapshots = []
        original = self.sink.respond

        def respond(method, path, body):
            snapshots.append(self.seen())
            return original(method, path, body)

        self.sink.respond = respond
        self.feeds.set("/a.xml", rss(make_items(1, 8)))
        run = self.once()
        self.assertEqual(run.returncode, 0, run.stderr)
        posted = self.sink.posted()
        self.assertEqual([p.split("\n")[0] for p in posted], ["[A] *Entry 6*", "[A] *Entry 7*", "[A] *Entry 8*"])
        self.assertTrue(posted[0].endswith("\nhttp://example.org/posts/6"))
        self.assertNotIn("/posts/6", snapshots[0])
        self.assertIn("/posts/6", snapshots[1])
        self.assertIn("/posts/7", snapshots[2])
        self.assertEqual(self.seen(), {f"/posts/{n}" for n in range(1, 9)})
        self.assertEqual(len(run.lines("posted")), 3)
        self.assertIn("count=3", run.lines("found new items")[0])

        run = self.once()
        self.assertEqual(len(self.sink.posted()), 3)
        self.assertEqual(len(run.lines("no new items")), 1)

    def test_dry_run_logs_would_post_and_still_records_filtered_entries(self):
        self.work.write_feeds([self.feed(exclude_titles=["entry 7"])])
        self.prepared_state()
        self.feeds.set("/a.xml", rss(make_items(1, 8)))
        for _ in range(2):
            run = self.once(DRY_RUN="true")
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertEqual(len(run.lines("DRY_RUN, would post:")), 2, run.stdout)
            self.assertIn("DRY_RUN, would post:\n[A] *Entry 6*", run.stdout)
        self.assertEqual(self.sink.posted(), [])
        self.assertIn("/posts/7", self.seen())
        self.assertNotIn("/posts/6", self.seen())

    def test_quota_answer_on_the_second_post_stops_the_feed_for_this_pass(self):
        self.work.write_feeds([self.feed()])
        self.prepared_state()
        self.feeds.set("/a.xml", rss(make_items(1, 8)))
        self.sink.answers = [(200, "{}"), (429, "quota\nexceeded for this room")]
        run = self.once()
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual([p.split("\n")[0] for p in self.sink.posted()], ["[A] *Entry 6*"])
        warn = run.lines("Google Chat quota reached (quota exceeded for this room); pausing until next cycle")
        self.assertEqual(len(warn), 1, run.stdout)
        self.assertIn("/posts/6", self.seen())
        self.assertNotIn("/posts/7", self.seen())
        self.assertNotIn("/posts/8", self.seen())

    def test_a_failed_post_is_retried_on_the_next_pass_after_newer_entries(self):
        self.work.write_feeds([self.feed()])
        self.prepared_state()
        self.feeds.set("/a.xml", rss(make_items(1, 8)))
        self.sink.answers = [(200, "{}"), (500, "boom"), (200, "{}")]
        run = self.once()
        errors = run.lines("post failed; will retry")
        self.assertEqual(len(errors), 1, run.stdout)
        self.assertIn("key=/posts/7", errors[0])
        self.assertIn("500 Internal Server Error: boom", errors[0])
        self.assertEqual(self.seen() - {f"/posts/{n}" for n in range(1, 6)}, {"/posts/6", "/posts/8"})
        self.once()
        self.assertEqual([p.split("\n")[0] for p in self.sink.posted()],
                         ["[A] *Entry 6*", "[A] *Entry 8*", "[A] *Entry 7*"])

    def test_a_feed_without_any_webhook_is_skipped_with_a_warning(self):
        feed = self.feed()
        del feed["webhook"]
        self.work.write_feeds([feed])
        self.prepared_state()
        self.feeds.set("/a.xml", rss(make_items(1, 7)))
        run = self.once()
        self.assertEqual(len(run.lines("no webhook for this feed (no override, no default); skipping")), 1)
        self.assertNotIn("/posts/6", self.seen())


class BurstAndFailureTest(E2ETest):
    def test_a_burst_is_held_back_with_one_notice(self):
        self.work.write_feeds([self.feed()])
        self.prepared_state()
        self.feeds.set("/a.xml", rss(make_items(1, 25)))
        before = int(time.time())
        run = self.once()
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.sink.posted(), [
            "*A* held back: 20 items arrived as new in one cycle (limit 12).\n"
            "Nothing was posted. Retrying automatically, with a longer wait each time; "
            "if it keeps up, the ids are adopted so nothing replays."])
        hold = run.lines("burst guard: holding off, will retry on its own")
        self.assertEqual(len(hold), 1)
        for field in ("items=20", "cap=12", "strikes=1", "retry_in_secs=30"):
            self.assertIn(field, hold[0])
        fs = self.work.state()["feeds"][self.url]
        self.assertEqual(fs["burst_strikes"], 1)
        self.assertTrue(before + 30 <= fs["paused_until"] <= int(time.time()) + 30)

        run = self.once()
        self.assertEqual(len(run.lines("burst guard: still holding off")), 1)
        self.assertEqual(self.feeds.hits("/a.xml"), 1)

    def test_the_eighth_burst_adopts_the_entries_without_posting_them(self):
        self.work.write_feeds([self.feed()])
        self.prepared_state(burst_strikes=7, paused_until=int(time.time()) - 5)
        self.feeds.set("/a.xml", rss(make_items(1, 25)))
        run = self.once()
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.sink.posted(), [
            "*A* kept offering 20 items as new, so their ids were adopted without posting. That is what a "
            "publisher changing its item URLs looks like, and it stops old entries replaying. "
            "New items publish from here."])
        self.assertIn("adopted=20", run.lines("burst persisted; adopted ids without posting")[0])
        fs = self.work.state()["feeds"][self.url]
        self.assertEqual((fs["burst_strikes"], fs["paused_until"]), (0, None))
        self.assertEqual(len(fs["seen"]), 25)

    def test_the_twentieth_failure_raises_one_alert(self):
        self.work.write_feeds([self.feed()])
        self.prepared_state(fail_streak=19)
        self.feeds.set("/a.xml", "down", status=503, content_type="text/plain")
        run = self.once()
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(len(run.lines("feed poll failed")), 1)
        self.assertEqual(self.sink.posted(), [
            f"*A* has failed 20 polls in a row and is not delivering.\n"
            f"Last error: feed {self.url} returned an error status"])
        fs = self.work.state()["feeds"][self.url]
        self.assertEqual((fs["fail_streak"], fs["failure_alerted"]), (20, True))
        self.once()
        self.assertEqual(len(self.sink.posted()), 1)

        self.feeds.set("/a.xml", rss(make_items(1, 5)))
        run = self.once()
        self.assertEqual(len(run.lines("feed recovered")), 1)
        fs = self.work.state()["feeds"][self.url]
        self.assertEqual((fs["fail_streak"], fs["failure_alerted"]), (0, False))


class PageWatchAndWatchlistTest(E2ETest):
    def test_a_page_watch_posts_headings_as_entries(self):
        page = self.feeds.url("/page.html")
        self.work.write_feeds([{"url": page, "label": "P", "webhook": self.hook, "page_watch": {}}])
        self.feeds.set("/page.html", "<html><h1>Site</h1><h2>Alpha</h2><p>x</p><h3>Beta</h3><h4>No</h4></html>",
                       content_type="text/html; charset=utf-8")
        run = self.once(SEED_ON_FIRST_RUN="false")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.sink.posted(), [f"[P] *Beta*\n{page}", f"[P] *Alpha*\n{page}"])
        self.assertEqual(set(self.work.state()["feeds"][page]["seen"]), {"Alpha", "Beta"})

    def test_a_watched_site_whose_feed_appears_is_announced_once(self):
        site = self.feeds.url("/site")
        self.work.write_feeds([], watchlist=[{"label": "Example", "site": site}])
        self.feeds.set("/site", '<link rel="alternate" type="application/rss+xml" href="news.xml">',
                       content_type="text/html")
        run = self.once(GCHAT_WEBHOOK_URL=self.hook)
        self.assertEqual(len(run.lines("watched site still has no feed")), 1, run.stdout)
        checked = self.work.state()["watch"][site]["last_checked"]
        self.assertGreater(checked, 0)

        # Not due again within the interval.
        self.feeds.set("/site/news.xml", rss(make_items(1, 1)))
        run = self.once(GCHAT_WEBHOOK_URL=self.hook)
        self.assertEqual(run.lines("watched site"), [])

        state = self.work.state()
        state["watch"][site]["last_checked"] = checked - 24 * 3600
        self.work.write_state(state)
        run = self.once(GCHAT_WEBHOOK_URL=self.hook)
        self.assertEqual(len(run.lines("watched site now publishes a feed")), 1, run.stdout)
        found = site + "/news.xml"
        self.assertEqual(self.sink.posted(), [f"*Example now has a feed*\n{found}\nAdd it in the editor to start posting."])
        self.assertEqual(self.work.state()["watch"][site]["found"], found)

        state = self.work.state()
        state["watch"][site]["last_checked"] = 0
        self.work.write_state(state)
        self.once(GCHAT_WEBHOOK_URL=self.hook)
        self.assertEqual(len(self.sink.posted()), 1)


class HealthCheckTest(E2ETest):
    def setUp(self):
        super().setUp()
        now = datetime.now(timezone.utc)
        self.feeds.set("/ok.xml", rss([{"title": "t", "guid": "g1", "pubDate": rfc2822(now - timedelta(days=1))}]))
        self.feeds.set("/old.xml", rss([{"title": "t", "guid": "g2", "pubDate": rfc2822(now - timedelta(days=60, hours=1))}]))
        self.feeds.set("/down.xml", "nope", status=500, content_type="text/plain")
        self.work.write_feeds([
            {"url": self.feeds.url("/ok.xml"), "label": "Fine"},
            {"url": self.feeds.url("/down.xml"), "label": "Down"},
            {"url": self.feeds.url("/old.xml"), "label": "Old"},
            {"url": self.feeds.url("/off.xml"), "enabled": False},
        ])
        self.report = ("*Feed health check*: 2 of 4 feeds need attention.\n"
                       f"- Down: feed {self.feeds.url('/down.xml')} returned an error status\n"
                       "- Old: nothing published for 60 days")

    def test_the_report_is_posted_to_the_default_webhook(self):
        run = self.work.run(["--health-check"], GCHAT_WEBHOOK_URL=self.hook, RUN_ONCE="true")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.sink.posted(), [self.report])
        self.assertIn("problems=2", run.lines("health check found problems")[0])
        self.assertEqual(self.feeds.hits("/off.xml"), 0)
        self.assertFalse(os.path.exists(self.work.state_file))

    def test_a_dry_run_logs_the_report_instead(self):
        run = self.work.run(["--health-check"], GCHAT_WEBHOOK_URL=self.hook, DRY_RUN="1")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.sink.posted(), [])
        self.assertIn("health check (not posted):\n" + self.report, run.stdout)

    def test_a_report_that_cannot_be_posted_ends_with_status_1(self):
        self.sink.answers = [(500, "no")]
        run = self.work.run(["--health-check"], GCHAT_WEBHOOK_URL=self.hook)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stderr.strip(), "Error: could not post the health report")
        self.assertNotIn("K&token", run.stdout + run.stderr)


class CredentialsAndLimitsTest(E2ETest):
    """What leaves the process: no feed credential outside the request and
    the state file, no raw control byte in the log, no message Google Chat
    would refuse."""

    def test_a_feed_urls_password_and_token_show_only_as_stars(self):
        path = "/feed?token=s3cret&x=1"
        secret_url = f"http://user:hunter2@127.0.0.1:{self.feeds.port}{path}"
        masked = f"http://***@127.0.0.1:{self.feeds.port}/feed?token=***&x=1"
        self.work.write_feeds([{"url": secret_url, "webhook": self.hook}])
        def write_state(**feed_state):
            fs = {"seen": [f"/posts/{n}" for n in range(1, 6)]}
            fs.update(feed_state)
            self.work.write_state({"feeds": {secret_url: fs}, "seeded": [secret_url], "watch": {}})

        write_state()
        self.feeds.set(path, "down", status=503, content_type="text/plain")
        outputs = []

        def run(*args, **env):
            env.setdefault("TARNWICK_LOG", "trace")
            r = self.work.run(args, **env)
            outputs.append(r.stdout + r.stderr)
            return r

        # The health report: the label and the error line.
        r = run("--health-check", GCHAT_WEBHOOK_URL=self.hook)
        self.assertEqual(r.returncode, 0, r.stderr)
        error = f"feed {masked} returned an error status"
        self.assertEqual(self.sink.posted()[-1],
                         f"*Feed health check*: 1 of 1 feeds need attention.\n- {masked}: {error[:90]}")

        # The failure alert at the twentieth failure, and its log line.
        write_state(fail_streak=19)
        r = run(RUN_ONCE="true")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.sink.posted()[-1],
                         f"*{masked}* has failed 20 polls in a row and is not delivering.\nLast error: {error}")
        self.assertIn(f'feed="{masked}"', r.lines("feed poll failed")[0])

        # A burst notice, after a recovery that is logged under the name.
        self.feeds.set(path, rss(make_items(1, 25)))
        r = run(RUN_ONCE="true")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(self.sink.posted()[-1].startswith(f"*{masked}* held back: 20 items"), self.sink.posted())
        self.assertEqual(len(r.lines("feed recovered")), 1)

        # A feeds-file error quoting the URL.
        with open(self.work.feeds_file, encoding="utf-8") as f:
            good_feeds = f.read()
        self.work.write_feeds([{"url": "http://x/", "enabled": secret_url}])
        r = run(RUN_ONCE="true")
        self.assertEqual(r.returncode, 1)
        self.assertIn(f'invalid type: string "http://***@127.0.0.1:{self.feeds.port}/feed', r.stderr)

        # The requests themselves carried the credentials; the state file
        # keeps the URL as its key.
        with self.feeds.lock:
            requests = list(self.feeds.requests)
        self.assertTrue(requests)
        for method, req_path, headers, _ in requests:
            self.assertEqual(req_path, path)
            self.assertEqual(headers.get("Authorization"), "Basic dXNlcjpodW50ZXIy")  # user:hunter2
        state = self.work.state()
        self.assertIn(secret_url, state["feeds"])
        self.assertEqual(state["seeded"], [secret_url])
        self.assertIn(secret_url, good_feeds)

        for text in outputs + self.sink.posted():
            for secret in ("hunter2", "s3cret", "dXNlcjpodW50ZXIy"):
                self.assertNotIn(secret, text)
        self.assertGreaterEqual(len(self.sink.posted()), 3)

    def test_a_user_name_alone_and_every_credential_word_in_a_key_are_masked_everywhere(self):
        query = ("feed_token=FEEDTOK1&private_token=PRIVTOK2&X-Amz-Signature=AMZSIG3&X-Amz-Credential=AMZCRED4"
                 "&sessionid=SESSID5&api-key=APIKEY6&jwt=JWTVAL7&client_secret=CLSEC8&pass=PASSV9&page=2")
        path = "/feed?" + query
        secret_url = f"http://USERTOKEN0@127.0.0.1:{self.feeds.port}{path}"
        masked = (f"http://***@127.0.0.1:{self.feeds.port}/feed?feed_token=***&private_token=***"
                  "&X-Amz-Signature=***&X-Amz-Credential=***&sessionid=***&api-key=***&jwt=***&client_secret=***"
                  "&pass=***&page=2")
        secrets = ["USERTOKEN0", "FEEDTOK1", "PRIVTOK2", "AMZSIG3", "AMZCRED4", "SESSID5", "APIKEY6", "JWTVAL7",
                   "CLSEC8", "PASSV9", base64.b64encode(b"USERTOKEN0:").decode()]
        self.work.write_feeds([{"url": secret_url, "webhook": self.hook}])
        self.work.write_state({"feeds": {secret_url: {"seen": [], "fail_streak": 19}}, "seeded": [secret_url],
                               "watch": {}})
        self.feeds.set(path, "down", status=503, content_type="text/plain")
        outputs = []

        def run(*args, **env):
            env.setdefault("TARNWICK_LOG", "trace")
            r = self.work.run(args, **env)
            outputs.append(r.stdout + r.stderr)
            return r

        # A failing pass (log line and failure alert), the health report
        # and --explain, each naming the feed by its URL.
        r = run(RUN_ONCE="true")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(f'feed="{masked}"', r.lines("feed poll failed")[0])
        self.assertTrue(self.sink.posted()[-1].startswith(f"*{masked}* has failed 20 polls"), self.sink.posted())
        r = run("--health-check", GCHAT_WEBHOOK_URL=self.hook)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(f"\n- {masked}: ", self.sink.posted()[-1])
        r = run("--explain", secret_url)
        self.assertEqual(r.returncode, 1)
        self.assertIn(f"feed {masked} returned an error status", r.stderr)
        self.feeds.set(path, rss(make_items(1, 2)))
        r = run("--explain", secret_url)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith(f"{masked}: 2 entries"), r.stdout)
        r = run("--explain", secret_url + "&other=1")
        self.assertEqual(r.returncode, 1)
        self.assertIn("no feed with url or label http://***@127.0.0.1", r.stderr)

        self.assertGreaterEqual(len(self.feeds.requests), 3)
        for text in outputs + self.sink.posted():
            for secret in secrets:
                self.assertNotIn(secret, text)

    def test_control_bytes_from_a_server_reach_the_log_escaped(self):
        self.work.write_feeds([self.feed()])
        self.prepared_state()
        self.feeds.set("/a.xml", rss(make_items(1, 6)))
        self.sink.answers = [(429, "slow\r\x1b[2Jdown\x00now\x07")]
        run = self.once()
        self.assertEqual(run.returncode, 0, run.stderr)
        for raw in ("\r", "\x1b", "\x00", "\x07"):
            self.assertNotIn(raw, run.stdout)
        quota = run.lines("Google Chat quota reached")
        self.assertEqual(len(quota), 1, run.stdout)
        self.assertIn("slow\\r\\u{1b}[2Jdown\\u{00}now\\u{07}", quota[0])

    def test_a_200000_character_entry_is_posted_as_one_message_google_chat_accepts(self):
        accepted = []
        original = self.sink.respond

        def respond(method, path, body):
            text = json.loads(body)["text"]
            if len(text.encode("utf-8")) > 32000:
                return 400, {"Content-Type": "application/json"}, b'{"error": {"code": 400}}'
            accepted.append(text)
            return original(method, path, body)

        self.sink.respond = respond
        self.work.write_feeds([self.feed(body_chars=1000000)])
        self.prepared_state()
        items = make_items(1, 6)
        items[0]["description"] = "\u00e9\u20ac" * 100000
        self.feeds.set("/a.xml", rss(items))
        run = self.once()
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(len(accepted), 1, run.stdout)
        text = accepted[0]
        self.assertLessEqual(len(text.encode("utf-8")), 32000)
        self.assertTrue(text.startswith("[A] *Entry 6*\n"))
        self.assertTrue(text.endswith("\u2026\nhttp://example.org/posts/6"), text[-80:])
        self.assertIn("/posts/6", self.seen())

        self.once()
        self.assertEqual(len(accepted), 1)


class PollLoopTest(E2ETest):
    def test_the_loop_reloads_a_changed_feeds_file_and_stops_on_sigint_during_the_wait(self):
        second = self.feeds.url("/b.xml")
        self.work.write_feeds([self.feed()])
        self.feeds.set("/a.xml", rss(make_items(1, 3)))
        self.feeds.set("/b.xml", rss(make_items(1, 2)))
        proc = self.work.start(POLL_INTERVAL_MINUTES="1")
        self.addCleanup(stop, proc)
        out = LineReader(proc)
        self.assertTrue(wait_for(lambda: out.count("first sight: seeded backlog") == 1, timeout=30), out.text())
        self.assertEqual(out.count("entering poll loop (Ctrl-C to stop)"), 1)
        self.assertIn("every_secs=60", out.text())

        self.work.write_feeds([self.feed(), {"url": second, "label": "B", "webhook": self.hook}])
        self.assertTrue(wait_for(lambda: out.count("feed list changed; reloaded") == 1, timeout=90), out.text())
        self.assertTrue(wait_for(lambda: out.count("first sight: seeded backlog") == 2, timeout=30), out.text())
        self.assertIn("count=2", out.text())
        self.assertEqual(self.feeds.hits("/b.xml"), 1)

        time.sleep(1)  # now in the wait
        proc.send_signal(signal.SIGINT)
        self.assertEqual(proc.wait(timeout=10), 0)
        out.thread.join(timeout=5)
        self.assertEqual(out.count("received Ctrl-C, shutting down"), 1)

    def test_an_empty_feed_list_idles_and_a_broken_file_keeps_the_previous_list(self):
        self.work.write_feeds([])
        proc = self.work.start(POLL_INTERVAL_MINUTES="1")
        self.addCleanup(stop, proc)
        out = LineReader(proc)
        self.assertTrue(wait_for(lambda: out.count("no feeds configured; idle") == 1, timeout=30), out.text())
        with open(self.work.feeds_file, "w") as f:
            f.write('{"feeds": [}')
        self.assertTrue(wait_for(lambda: out.count("could not reload feeds file; keeping previous list") == 1,
                                 timeout=90), out.text())
        self.assertIn(f'error="parsing {self.work.feeds_file}"', out.text())
        proc.send_signal(signal.SIGINT)
        self.assertEqual(proc.wait(timeout=10), 0)


def feeds_of(run, message):
    """The feed field of each log line with this message, in order."""
    return [re.search(r"feed=(\S+)", line).group(1) for line in run.lines(message)]


def gzip_bomb(megabytes):
    """A gzip body that inflates to this many MiB of zeros."""
    z = zlib.compressobj(9, zlib.DEFLATED, 31)
    zeros = bytes(1 << 20)
    return b"".join(z.compress(zeros) for _ in range(megabytes)) + z.flush()


class FetchingTest(E2ETest):
    def slow_feeds(self, count, hosts, delay, overlap):
        """count feeds with one new entry each, spread over hosts servers that
        answer delay seconds late."""
        servers = []
        for _ in range(hosts):
            server = FeedServer(overlap)
            server.delay = delay
            self.addCleanup(server.close)
            servers.append(server)
        feeds, state = [], {"feeds": {}, "seeded": [], "watch": {}}
        for i in range(count):
            server = servers[i % hosts]
            server.set(f"/f{i}.xml", rss(make_items(1, 6)))
            url = server.url(f"/f{i}.xml")
            feeds.append({"url": url, "label": f"F{i}", "webhook": self.hook})
            state["feeds"][url] = {"seen": [f"/posts/{n}" for n in range(1, 6)]}
            state["seeded"].append(url)
        self.work.write_feeds(feeds)
        self.work.write_state(state)
        return servers

    def test_feeds_are_fetched_side_by_side_and_processed_in_feed_order(self):
        overlap = Overlap()
        servers = self.slow_feeds(12, 4, 0.4, overlap)
        run = self.once()
        self.assertEqual(run.returncode, 0, run.stderr)
        order = [f"F{i}" for i in range(12)]
        self.assertEqual([p.split("\n")[0] for p in self.sink.posted()], [f"[{f}] *Entry 6*" for f in order])
        self.assertEqual(feeds_of(run, "found new items"), order)
        self.assertEqual(feeds_of(run, "posted"), order)
        # Evidence of overlap rather than a stopwatch: several hosts were
        # answering at once, none of them more than twice.
        self.assertGreater(overlap.peak, 2)
        for server in servers:
            self.assertLessEqual(server.own.peak, 2)
            self.assertEqual(len(server.requests), 3)

    def test_a_window_of_one_never_overlaps_requests_and_one_host_never_sees_more_than_two(self):
        overlap = Overlap()
        self.sink.overlap = overlap  # posts count too
        self.slow_feeds(6, 2, 0.2, overlap)
        run = self.once(FETCH_CONCURRENCY="1")
        self.assertEqual(feeds_of(run, "posted"), [f"F{i}" for i in range(6)])
        self.assertEqual(overlap.peak, 1)

        one_host = Overlap()
        server = self.slow_feeds(6, 1, 0.3, one_host)[0]
        run = self.once(FETCH_CONCURRENCY="16")
        self.assertEqual(feeds_of(run, "posted"), [f"F{i}" for i in range(6)])
        self.assertEqual(server.own.peak, 2)

    def test_a_burst_in_a_dedup_group_leaves_its_later_feed_unrequested(self):
        # A answers late from its own host, so the window has time to fetch
        # the feeds behind it: C goes out meanwhile, B waits for A.
        overlap = Overlap()
        slow = FeedServer(overlap)
        slow.delay = 2.0  # long enough for C to go out on a loaded machine
        self.addCleanup(slow.close)
        self.feeds.overlap = overlap
        # A and C go out together: C is held too, so that the overlap is
        # seen whichever of the two requests reaches its server first.
        self.feeds.delay = 0.5
        a_url, b_url, c_url = slow.url("/a.xml"), self.feeds.url("/b.xml"), self.feeds.url("/c.xml")
        self.work.write_feeds([{"url": a_url, "label": "A", "webhook": self.hook, "dedup_group": "g", "max_burst": 2},
                               {"url": b_url, "label": "B", "webhook": self.hook, "dedup_group": "g"},
                               {"url": c_url, "label": "C", "webhook": self.hook}])
        seen = [f"/posts/{n}" for n in range(1, 6)]
        self.work.write_state({"feeds": {"g": {"seen": seen}, c_url: {"seen": seen}},
                               "seeded": [a_url, b_url, c_url], "watch": {}})
        slow.set("/a.xml", rss(make_items(1, 8)))  # 3 new: a burst
        self.feeds.set("/b.xml", rss(make_items(1, 6)))  # 1 new
        self.feeds.set("/c.xml", rss(make_items(1, 5)))
        run = self.once()
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(feeds_of(run, "burst guard: holding off"), ["A"])
        self.assertEqual(feeds_of(run, "burst guard: still holding off"), ["B"])
        self.assertEqual(self.feeds.hits("/b.xml"), 0, "B was requested before A's burst paused it")
        self.assertEqual(self.feeds.hits("/c.xml"), 1)
        self.assertEqual(overlap.peak, 2, "C was not fetched while A was being answered")
        self.assertEqual(feeds_of(run, "no new items"), ["C"])
        self.assertEqual(run.lines("found new items"), [])
        self.assertFalse([p for p in self.sink.posted() if p.startswith("[")], self.sink.posted())
        self.assertNotIn("/posts/6", self.seen("g"))

    def test_silent_servers_hold_back_no_feed_behind_them(self):
        """20 servers that never answer, spread through 300 feeds on many
        loopback hosts: their timeouts run side by side, about two of them in
        all, while the feeds are still processed and posted in feed order."""
        hosts = []
        for h in range(30):
            server = FeedServer(host=f"127.0.0.{h + 2}")
            self.addCleanup(server.close)
            hosts.append(server)
        feeds, state, silent = [], {"feeds": {}, "seeded": [], "watch": {}}, []
        for i in range(300):
            if i % 15 == 7:
                server = FeedServer(host=f"127.0.1.{len(silent) + 2}")
                server.delay = 3600  # never answers while the test runs
                self.addCleanup(server.close)
                silent.append(i)
            else:
                server = hosts[i % 30]
            server.set(f"/f{i}.xml", rss(make_items(1, 6 if i % 5 == 0 else 5)))
            url = server.url(f"/f{i}.xml")
            feeds.append({"url": url, "label": f"F{i}", "webhook": self.hook})
            state["feeds"][url] = {"seen": [f"/posts/{n}" for n in range(1, 6)]}
            state["seeded"].append(url)
        self.work.write_feeds(feeds)
        self.work.write_state(state)

        start = time.monotonic()
        run = self.once(HTTP_TIMEOUT_SECS="2")
        elapsed = time.monotonic() - start
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(feeds_of(run, "feed poll failed"), [f"F{i}" for i in silent])
        outcomes = [re.search(r"feed=(\S+)", line).group(1) for line in run.stdout.splitlines()
                    if re.search(r" tarnwick: (no new items|found new items|feed poll failed) ", line)]
        self.assertEqual(outcomes, [f"F{i}" for i in range(300)])
        posted = [i for i in range(300) if i % 5 == 0]
        self.assertEqual([p.split("\n")[0] for p in self.sink.posted()], [f"[F{i}] *Entry 6*" for i in posted])
        # One after another the 20 timeouts would take 40 s; side by side,
        # 16 at a time, about 4 s. The bound only tells the two apart.
        self.assertLess(elapsed, 24, f"pass took {elapsed:.1f} s")

    def test_bodies_held_across_the_window_stay_within_their_budget(self):
        """32 oversized bodies at once (endless, gzip bombs, and documents just
        under the per-body limit) on 8 hosts: the process's peak memory stays
        within the budget, plus the body being read and a fixed margin."""
        kinds = []
        hosts = []
        for _ in range(8):
            server = FeedServer()
            self.addCleanup(server.close)
            hosts.append(server)
        big = b"<" + b"x" * (7 << 20)
        bomb = gzip_bomb(256)
        feeds = []
        for i in range(32):
            server = hosts[i % 8]
            path = f"/f{i}.xml"
            kind = i % 3
            if kind == 0:
                with server.lock:
                    server.routes[path] = (200, {"Content-Type": "application/rss+xml"}, Endless())
            elif kind == 1:
                server.set(path, bomb, headers={"Content-Encoding": "gzip"})
            else:
                server.set(path, big)
            kinds.append(kind)
            feeds.append({"url": server.url(path), "label": f"F{i}"})
        self.work.write_feeds(feeds)
        proc = self.work.start(POLL_INTERVAL_MINUTES="1", MAX_BODY_MB="8", MAX_BODIES_MB="16")
        self.addCleanup(stop, proc)
        out = LineReader(proc)
        self.assertTrue(wait_for(lambda: out.count("feed poll failed") == 32, timeout=120), out.text())
        peak_mb = vm_hwm_kb(proc.pid) / 1024
        proc.send_signal(signal.SIGINT)
        self.assertEqual(proc.wait(timeout=10), 0)
        out.thread.join(timeout=5)
        self.assertEqual(out.count("body exceeds 8 MB"), kinds.count(0) + kinds.count(1), out.text())
        # Without the budget 16 transfers of 8 MB are in flight at once and
        # finished documents wait beside them: well over 128 MB. With it:
        # 16 MB held ahead, 8 MB read for the feed being processed, its
        # parsing, and the process itself. Under AddressSanitizer the
        # resident size also holds shadow memory and freed blocks.
        if not os.environ.get("TARNWICK_SANITIZED"):
            self.assertLess(peak_mb, 16 + 2 * 8 + 24, f"peak {peak_mb:.1f} MB")

    def test_a_body_that_never_ends_or_inflates_fails_its_poll_with_memory_bounded(self):
        endless = self.feeds.url("/endless.xml")
        bomb = self.feeds.url("/bomb.xml")
        self.feeds.set("/endless.xml", b"")
        with self.feeds.lock:
            self.feeds.routes["/endless.xml"] = (200, {"Content-Type": "application/rss+xml"}, Endless())
        self.feeds.set("/bomb.xml", gzip_bomb(1024), headers={"Content-Encoding": "gzip"})
        self.work.write_feeds([{"url": endless, "label": "E"}, {"url": bomb, "label": "G"}])
        proc = self.work.start(POLL_INTERVAL_MINUTES="1", MAX_BODY_MB="4")
        self.addCleanup(stop, proc)
        out = LineReader(proc)
        self.assertTrue(wait_for(lambda: out.count("feed poll failed") == 2, timeout=60), out.text())
        peak_mb = vm_hwm_kb(proc.pid) / 1024
        proc.send_signal(signal.SIGINT)
        self.assertEqual(proc.wait(timeout=10), 0)
        out.thread.join(timeout=5)
        self.assertIn(f'error="feed {endless} body exceeds 4 MB"', out.text())
        self.assertIn(f'error="feed {bomb} body exceeds 4 MB"', out.text())
        # Without the limit the bomb alone inflates to 1 GiB. Under
        # AddressSanitizer the resident size also holds its shadow memory and
        # the quarantine of freed blocks, so only the errors are checked there.
        if not os.environ.get("TARNWICK_SANITIZED"):
            self.assertLess(peak_mb, 64, f"peak {peak_mb:.1f} MB")

    def test_conditional_requests_in_the_poll_loop(self):
        q_url = self.feeds.url("/q.xml")
        # C's validators hold control bytes, D's date is over 1 KB: neither
        # is ever sent back (a CR would split the request's header).
        c_url, d_url = self.feeds.url("/c.xml"), self.feeds.url("/d.xml")
        seen = [f"/posts/{n}" for n in range(1, 6)]
        self.work.write_feeds([self.feed(), {"url": q_url, "label": "Q", "webhook": self.hook},
                               {"url": c_url, "label": "C", "webhook": self.hook},
                               {"url": d_url, "label": "D", "webhook": self.hook}])
        self.work.write_state({"feeds": {u: {"seen": seen} for u in (self.url, q_url, c_url, d_url)},
                               "seeded": [self.url, q_url, c_url, d_url], "watch": {}})
        modified = "Tue, 15 Dec 2026 08:00:00 GMT"
        self.feeds.set("/a.xml", rss(make_items(1, 6)), headers={"ETag": '"a1"', "Last-Modified": modified})
        self.feeds.set("/q.xml", rss(make_items(1, 7)), headers={"ETag": '"q1"'})
        self.feeds.set("/c.xml", rss(make_items(1, 5)),
                       headers={"ETag": '"c1\rX-Injected: 1"', "Last-Modified": modified + "\x1b[2J"})
        self.feeds.set("/d.xml", rss(make_items(1, 5)), headers={"ETag": '"d1"', "Last-Modified": "D" * 1025})
        self.sink.answers = [(200, "{}"), (429, "quota")]  # A's entry goes out, Q hits the quota
        proc = self.work.start(POLL_INTERVAL_MINUTES="1")
        self.addCleanup(stop, proc)
        out = LineReader(proc)
        # Pass 2: A answered 304, Q fetched in full and posted.
        self.assertTrue(wait_for(lambda: out.count("posted") == 3, timeout=100), out.text())
        proc.send_signal(signal.SIGINT)
        self.assertEqual(proc.wait(timeout=10), 0)
        out.thread.join(timeout=5)

        self.assertEqual(self.feeds.validators_sent("/a.xml"), [(None, None), ('"a1"', modified)])
        # The quota left Q's entries pending: no validators next time.
        self.assertEqual(self.feeds.validators_sent("/q.xml"), [(None, None), (None, None)])
        self.assertEqual(self.feeds.validators_sent("/c.xml"), [(None, None), (None, None)])
        self.assertEqual(self.feeds.validators_sent("/d.xml"), [(None, None), ('"d1"', None)])
        with self.feeds.lock:
            self.assertFalse(any("X-Injected" in r[2] for r in self.feeds.requests))
        self.assertEqual([p.split("\n")[0] for p in self.sink.posted()],
                         ["[A] *Entry 6*", "[Q] *Entry 6*", "[Q] *Entry 7*"])
        self.assertEqual(out.count("no new items feed=A"), 1, out.text())
        self.assertEqual(out.count("feed poll failed"), 0)

    def test_ctrl_c_during_a_pass_ends_every_transfer_in_flight(self):
        servers = []
        for _ in range(2):
            server = FeedServer()
            server.delay = 60
            self.addCleanup(server.close)
            servers.append(server)
        feeds = []
        for i in range(4):
            server = servers[i % 2]
            server.set(f"/f{i}.xml", rss(make_items(1, 2)))
            feeds.append({"url": server.url(f"/f{i}.xml"), "label": f"F{i}"})
        self.work.write_feeds(feeds)
        proc = self.work.start(POLL_INTERVAL_MINUTES="1")
        self.addCleanup(stop, proc)
        out = LineReader(proc)
        self.assertTrue(wait_for(lambda: all(len(s.requests) == 2 for s in servers), timeout=30), out.text())
        start = time.monotonic()
        proc.send_signal(signal.SIGINT)
        self.assertEqual(proc.wait(timeout=10), 0)
        self.assertLess(time.monotonic() - start, 5)
        out.thread.join(timeout=5)
        self.assertEqual(out.count("received Ctrl-C, shutting down"), 1, out.text())
        self.assertEqual(out.count("feed poll failed"), 0, out.text())


if __name__ == "__main__":
    unittest.main()
