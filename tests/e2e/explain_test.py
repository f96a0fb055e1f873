"""End-to-end tests of --explain and of when a single pass writes the state
file: the real tarnwick binary against loopback servers."""

import os
import sys
import unittest
from datetime import datetime, timedelta, timezone

sys.path.insert(0, os.path.dirname(__file__))

from harness import FeedServer, LoopbackTest, rfc2822, rss, Workdir  # noqa: E402


class ExplainTest(LoopbackTest):
    def setUp(self):
        super().setUp()
        self.url = self.feeds.url("/a.xml")
        self.hook = self.sink.url("/hook?key=K&token=T")
        now = datetime.now(timezone.utc)
        self.fresh_date = rfc2822(now - timedelta(hours=1))
        self.feeds.set("/a.xml", rss([
            {"title": "Fresh news", "guid": "http://example.org/posts/4", "link": "http://example.org/posts/4",
             "pubDate": self.fresh_date},
            {"title": "Ancient news", "guid": "http://example.org/posts/3",
             "pubDate": rfc2822(now - timedelta(days=30, hours=1))},
            {"title": "Sport results", "guid": "http://example.org/posts/2"},
            {"title": "Old news", "guid": "http://example.org/posts/1"},
        ]))
        self.work.write_feeds([{"url": self.url, "label": "A", "webhook": self.hook,
                                "exclude_titles": ["sport"], "max_age_days": 7}])
        self.work.write_state({"feeds": {self.url: {"seen": ["/posts/1"]}}, "seeded": [self.url], "watch": {}})
        with open(self.work.state_file, "rb") as f:
            self.state_before = f.read()

    def explain(self, feed, **env):
        run = self.work.run(["--explain", feed], GCHAT_WEBHOOK_URL=self.hook, **env)
        self.assertNotIn("K&token", run.stdout + run.stderr, "webhook credentials leaked into output")
        return run

    def assert_nothing_changed(self):
        with open(self.work.state_file, "rb") as f:
            self.assertEqual(f.read(), self.state_before)
        self.assertFalse(os.path.exists(self.work.state_file[:-len("json")] + "json.tmp"))
        self.assertEqual(self.sink.posted(), [])
        self.assertEqual(self.sink.requests, [])

    def test_each_entry_in_document_order_with_its_verdict_and_the_text_it_would_post(self):
        for feed in (self.url, "A"):
            run = self.explain(feed)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertEqual(run.stdout,
                             "A: 4 entries, in document order\n"
                             "1. /posts/4: would post\n"
                             "[A] *Fresh news*\n"
                             f"{self.fresh_date}\n"
                             "http://example.org/posts/4\n"
                             "\n"
                             "2. /posts/3: too old (30 days old, max_age_days 7)\n"
                             "3. /posts/2: filtered (exclude_titles matched \"sport\")\n"
                             "4. /posts/1: already seen\n")
            self.assertEqual(self.feeds.hits("/a.xml"), 1 if feed == self.url else 2)
        self.assert_nothing_changed()

    def test_a_new_feed_shows_what_first_sight_would_seed(self):
        self.work.write_state({"feeds": {}, "seeded": [], "watch": {}})
        with open(self.work.state_file, "rb") as f:
            self.state_before = f.read()
        run = self.explain("A")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout.count("seeded (first sight: recorded without posting)"), 4, run.stdout)
        self.assert_nothing_changed()

    def test_an_unknown_feed_or_a_failing_fetch_ends_with_status_1_and_the_error(self):
        run = self.explain("no such feed")
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stdout, "")
        self.assertEqual(run.stderr.strip(),
                         f"Error: no feed with url or label no such feed in {self.work.feeds_file}")
        self.feeds.set("/a.xml", "gone", status=404, content_type="text/plain")
        run = self.explain("A")
        self.assertEqual(run.returncode, 1)
        self.assertTrue(run.stderr.startswith(f"Error: feed {self.url} returned an error status"), run.stderr)
        run = self.work.run(["--explain"])
        self.assertEqual(run.returncode, 1)
        self.assertIn("--explain needs a feed", run.stderr)
        self.assert_nothing_changed()

    def test_control_characters_are_escaped_and_the_date_line_stays_one_line(self):
        date = self.fresh_date.replace(" ", "\n  ", 2)  # "Tue,\n  02\n  Jan 2026 ..."
        self.feeds.set("/b.xml", rss([{"title": "Csi&#x9b;2J here&#x80;&#x9f;x", "guid": "g1",
                                       "link": "http://example.org/b/1", "pubDate": date}]))
        self.work.write_feeds([{"url": self.feeds.url("/b.xml"), "label": "B", "webhook": self.hook}])
        self.work.write_state({"feeds": {}, "seeded": [self.feeds.url("/b.xml")], "watch": {}})
        run = self.explain("B")
        self.assertEqual(run.returncode, 0, run.stderr)
        for raw in ("\x9b", "\x80", "\x9f"):
            self.assertNotIn(raw, run.stdout)
        self.assertEqual(run.stdout,
                         "B: 1 entries, in document order\n"
                         "1. g1: would post\n"
                         "[B] *Csi\\u{9b}2J here\\u{80}\\u{9f}x*\n"
                         f"{self.fresh_date}\n"
                         "http://example.org/b/1\n"
                         "\n")


class SinglePassSavesTest(unittest.TestCase):
    def setUp(self):
        self.work = Workdir()
        self.feeds = FeedServer()
        self.addCleanup(self.work.close)
        self.addCleanup(self.feeds.close)
        self.url = self.feeds.url("/down.xml")

    def test_failure_streaks_add_up_across_single_passes(self):
        self.work.write_feeds([{"url": self.url, "label": "Down"}])
        self.feeds.set("/down.xml", "down", status=503, content_type="text/plain")
        for streak in (1, 2, 3):
            run = self.work.run(RUN_ONCE="true")
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertEqual(self.work.state()["feeds"][self.url]["fail_streak"], streak)
            line = [l for l in run.stdout.splitlines() if "feed poll failed" in l][0]
            self.assertIn('cause="HTTP status server error (503 Service Unavailable)', line)

    def test_a_dry_run_writes_nothing_at_its_end(self):
        self.work.write_feeds([{"url": self.url, "label": "Down"}])
        self.feeds.set("/down.xml", "down", status=503, content_type="text/plain")
        run = self.work.run(RUN_ONCE="true", DRY_RUN="true")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertFalse(os.path.exists(self.work.state_file))


if __name__ == "__main__":
    unittest.main()
