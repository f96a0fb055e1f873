"""End-to-end tests: what feed servers ask of the poller (validators kept
across restarts, Retry-After, max-age, Expires), against a loopback feed
server that records every request's headers."""

import json
import os
import re
import signal
import sys
import time
import unittest
from datetime import datetime, timedelta, timezone
from email.utils import format_datetime

sys.path.insert(0, os.path.dirname(__file__))

from harness import LineReader, LoopbackTest, make_items, rss, stop, wait_for  # noqa: E402
from status_test import validate  # noqa: E402

MODIFIED = "Tue, 15 Dec 2026 08:00:00 GMT"
CAUSE = re.compile(r'cause="rate limited by the server; not before (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"')


def http_date(seconds_from_now):
    return format_datetime(datetime.now(timezone.utc) + timedelta(seconds=seconds_from_now), usegmt=True)


class PoliteTest(LoopbackTest):
    def setUp(self):
        super().setUp()
        self.hook = self.sink.url("/hook")
        self.records_file = self.work.state_file + ".fetch"
        self.metrics_file = os.path.join(self.work.path, "tarnwick.prom")

    def feed(self, path, label):
        return {"url": self.feeds.url(path), "label": label, "webhook": self.hook}

    def seeded(self, *paths):
        """A state in which each feed has seen entries 1 to 5."""
        urls = [self.feeds.url(p) for p in paths]
        self.work.write_state({"feeds": {u: {"seen": [f"http://example.org/posts/{n}" for n in range(1, 6)]}
                                         for u in urls}, "seeded": urls, "watch": {}})

    def once(self, **env):
        env.setdefault("RUN_ONCE", "true")
        env.setdefault("TARNWICK_LOG", "debug")
        run = self.work.run(**env)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        return run

    def records(self):
        """The fetch records: {url: {"not_before": .., "reason": .., "validators": [..]}}."""
        out = {}
        with open(self.records_file, encoding="utf-8") as f:
            lines = f.read().splitlines()
        self.assertEqual(lines[0], '{"tarnwick_fetch_records":1}')
        for line in lines[1:]:
            rec = json.loads(line)
            entry = out.setdefault(rec["url"], {"validators": []})
            if "not_before" in rec:
                entry["not_before"], entry["reason"] = rec["not_before"], rec["reason"]
            else:
                entry["validators"].append((rec["etag"], rec["last_modified"]))
        return out

    def move_not_before(self, url, when):
        """Rewrites a feed's recorded time, as if the clock had moved on."""
        with open(self.records_file, encoding="utf-8") as f:
            lines = f.read().splitlines()
        out = []
        for line in lines:
            if line.startswith("{\"url\"") and json.loads(line)["url"] == url and "not_before" in json.loads(line):
                rec = json.loads(line)
                rec["not_before"] = when
                line = json.dumps(rec)
            out.append(line)
        with open(self.records_file, "w", encoding="utf-8") as f:
            f.write("\n".join(out) + "\n")

    def status(self):
        """The status record the last pass wrote (beside the state file)."""
        with open(os.path.join(os.path.dirname(self.work.state_file), "status.json"), encoding="utf-8") as f:
            return json.load(f)

    def skipped(self, run, label):
        return [l for l in run.lines("not polled: the server asked for a later time") if f"feed={label} " in l]


class ValidatorsAcrossRestartsTest(PoliteTest):
    def test_a_restart_sends_the_stored_validators_unless_an_entry_is_pending(self):
        self.work.write_feeds([self.feed("/a.xml", "A"), self.feed("/q.xml", "Q")])
        self.seeded("/a.xml", "/q.xml")
        self.feeds.set("/a.xml", rss(make_items(1, 6)), headers={"ETag": '"a1"', "Last-Modified": MODIFIED})
        self.feeds.set("/q.xml", rss(make_items(1, 6)), headers={"ETag": '"q1"'})
        self.sink.answers = [(200, "{}"), (500, "try later")]  # A's entry goes out, Q's post fails

        self.once()
        before = self.work.state()
        self.once()  # a restart: A is asked conditionally, Q in full (its post is pending)
        self.once()  # Q's entry went out in the second run: now Q is conditional too

        self.assertEqual(self.feeds.validators_sent("/a.xml"),
                         [(None, None), ('"a1"', MODIFIED), ('"a1"', MODIFIED)])
        self.assertEqual(self.feeds.validators_sent("/q.xml"), [(None, None), (None, None), ('"q1"', None)])
        self.assertEqual([p.split("\n")[0] for p in self.sink.posted()], ["[A] *Entry 6*", "[Q] *Entry 6*"])
        # The state file keeps its own fields only.
        self.assertEqual(set(before), {"feeds", "seeded", "watch"})
        self.assertEqual(set(before["feeds"][self.feeds.url("/a.xml")]),
                         {"seen", "paused_until", "burst_strikes", "fail_streak", "failure_alerted"})
        self.assertEqual(self.records()[self.feeds.url("/a.xml")]["validators"], [('"a1"', MODIFIED)])

    def test_a_lost_or_damaged_record_costs_only_a_full_fetch(self):
        self.work.write_feeds([self.feed("/a.xml", "A")])
        self.seeded("/a.xml")
        self.feeds.set("/a.xml", rss(make_items(1, 6)), headers={"ETag": '"a1"'})
        self.once()
        with open(self.records_file, "a", encoding="utf-8") as f:
            f.write('{"url":"' + self.feeds.url("/a.xml") + '","feed":"zz","etag":"x\\r\\nX-Evil: 1"}\n{"broken\n')
        run = self.once()
        self.assertEqual(len(run.lines("could not read fetch records; those feeds are fetched in full")), 1,
                         run.stdout)
        self.assertEqual(self.feeds.validators_sent("/a.xml")[1], ('"a1"', None))

        with open(self.records_file, "w", encoding="utf-8") as f:
            f.write("\x00garbage")
        self.once()
        # The state file replaced by one that never saw the feed: the kept
        # validators are not used, so the new state sees the document.
        self.work.write_state({"feeds": {}, "seeded": [], "watch": {}})
        run = self.once()
        self.assertEqual(self.feeds.validators_sent("/a.xml")[2:], [(None, None), (None, None)])
        self.assertEqual(len(run.lines("first sight: seeded backlog without posting")), 1, run.stdout)
        self.assertTrue(all("X-Evil" not in str(r[2]) for r in self.feeds.requests))
        self.assertEqual(len(self.sink.posted()), 1)  # nothing posted twice


class RetryAfterTest(PoliteTest):
    def test_a_429_holds_the_feed_back_until_its_time_across_restarts(self):
        a, b = self.feeds.url("/a.xml"), self.feeds.url("/b.xml")
        self.work.write_feeds([self.feed("/a.xml", "A"), self.feed("/b.xml", "B")])
        self.seeded("/a.xml", "/b.xml")
        self.feeds.set("/a.xml", "slow down", status=429, content_type="text/plain", headers={"Retry-After": "120"})
        self.feeds.set("/b.xml", rss(make_items(1, 5)))

        started = int(time.time())
        run = self.once()
        failed = run.lines("feed poll failed")
        self.assertEqual(len(failed), 1, run.stdout)
        self.assertIn(f'error="feed {a} returned an error status"', failed[0])
        until = datetime.strptime(CAUSE.search(failed[0]).group(1), "%Y-%m-%dT%H:%M:%SZ")
        until = int(until.replace(tzinfo=timezone.utc).timestamp())
        self.assertTrue(started + 120 <= until <= int(time.time()) + 120, (started, until))
        self.assertEqual(self.records()[a]["not_before"], until)
        self.assertEqual(self.records()[a]["reason"], "retry-after")

        # Passes within the 120 seconds, each a restart, leave A alone: no
        # request, no failure counted, B polled as usual.
        for _ in range(2):
            run = self.once(METRICS_FILE=self.metrics_file)
            self.assertEqual(len(self.skipped(run, "A")), 1, run.stdout)
            self.assertIn("reason=Retry-After", self.skipped(run, "A")[0])
            self.assertIn(f"until={CAUSE.search(failed[0]).group(1)}", self.skipped(run, "A")[0])
            self.assertEqual(run.lines("feed poll failed"), [])
        self.assertEqual(self.feeds.hits("/a.xml"), 1)
        self.assertEqual(self.feeds.hits("/b.xml"), 3)
        self.assertEqual(self.work.state()["feeds"][a]["fail_streak"], 1)

        # The status record says so too: why and until when, beside the
        # streak the feed keeps; B was polled and is not waiting.
        record = self.status()
        validate(record)
        entry_a, entry_b = record["feeds"]
        self.assertEqual((entry_a["skipped_until"], entry_a["skip_reason"], entry_a["fail_streak"]),
                         (CAUSE.search(failed[0]).group(1), "Retry-After", 1))
        self.assertIsNone(entry_a["last_attempt"], "a skip is no attempt")
        self.assertEqual((entry_b["skipped_until"], entry_b["skip_reason"], entry_b["last_http_status"]),
                         (None, None, 200))
        shown = self.work.run(["--status"])
        self.assertEqual(shown.returncode, 0, shown.stderr)
        self.assertRegex(shown.stdout, r"\nA +waiting until \d\d:\d\d UTC \(Retry-After\), failing ×1 +never")
        with open(self.metrics_file, encoding="utf-8") as f:
            self.assertIn(f'tarnwick_feed_skipped_until_timestamp_seconds{{feed="A"}} {until}\n', f.read())

        # The first pass after the time asks again.
        self.move_not_before(a, int(time.time()) - 1)
        self.feeds.set("/a.xml", rss(make_items(1, 6)))
        run = self.once()
        self.assertEqual(self.feeds.hits("/a.xml"), 2)
        self.assertEqual(self.skipped(run, "A"), [])
        self.assertEqual(self.work.state()["feeds"][a]["fail_streak"], 0)
        self.assertNotIn(a, self.records())
        entry_a = self.status()["feeds"][0]
        self.assertEqual((entry_a["skipped_until"], entry_a["skip_reason"], entry_a["last_http_status"]),
                         (None, None, 200))

    def test_an_http_date_retry_after_on_a_503_is_kept_to_the_second(self):
        self.work.write_feeds([self.feed("/a.xml", "A")])
        self.seeded("/a.xml")
        self.feeds.set("/a.xml", "", status=503, headers={"Retry-After": http_date(6)})
        self.once()
        run = self.once()
        self.assertEqual(len(self.skipped(run, "A")), 1, run.stdout)
        self.assertEqual(self.feeds.hits("/a.xml"), 1)
        self.assertTrue(wait_for(lambda: time.time() > self.records()[self.feeds.url("/a.xml")]["not_before"] + 0.2,
                                 timeout=10))
        run = self.once()
        self.assertEqual(self.feeds.hits("/a.xml"), 2, run.stdout)

    def test_hostile_values_are_bounded_or_ignored(self):
        cases = [("neg", {"Retry-After": "-120"}, 429, None),
                 ("frac", {"Retry-After": "1.5"}, 503, None),
                 ("junk", {"Retry-After": "tomorrow, maybe"}, 429, None),
                 ("huge", {"Retry-After": "99999999999999999999999"}, 429, 3600),
                 ("far", {"Retry-After": "Sat, 01 Jan 9999 00:00:00 GMT"}, 503, 3600),
                 ("age", {"Cache-Control": "max-age=abc"}, 200, None),
                 ("big", {"Cache-Control": "max-age=315360000000"}, 200, 3600)]
        self.work.write_feeds([self.feed(f"/{name}.xml", name) for name, *_ in cases])
        self.seeded(*[f"/{name}.xml" for name, *_ in cases])
        for name, headers, status, _ in cases:
            self.feeds.set(f"/{name}.xml", rss(make_items(1, 5)) if status == 200 else "", status=status,
                           headers=headers)
        self.once(MAX_POLL_DELAY_HOURS="1")
        now = time.time()
        records = self.records()
        for name, _, _, bound in cases:
            url = self.feeds.url(f"/{name}.xml")
            if bound is None:
                self.assertNotIn(url, records, name)
            else:
                self.assertTrue(now + bound - 30 < records[url]["not_before"] <= now + bound, name)
        self.once(MAX_POLL_DELAY_HOURS="1")
        for name, _, _, bound in cases:
            self.assertEqual(self.feeds.hits(f"/{name}.xml"), 2 if bound is None else 1, name)


class CacheLifetimeTest(PoliteTest):
    def test_max_age_less_age_and_expires_are_honoured_and_bounded(self):
        cases = {"short": {"Cache-Control": "public, max-age=8", "ETag": '"s"'},
                 "aged": {"Cache-Control": "max-age=600", "Age": "590"},
                 "stale": {"Cache-Control": "max-age=600", "Age": "700"},
                 "long": {"Cache-Control": "max-age=86400"},
                 "exp": {"Expires": http_date(1800)}}
        self.work.write_feeds([self.feed(f"/{n}.xml", n) for n in cases])
        self.seeded(*[f"/{n}.xml" for n in cases])
        for name, headers in cases.items():
            self.feeds.set(f"/{name}.xml", rss(make_items(1, 5)), headers=headers)
        self.once(MAX_POLL_DELAY_HOURS="2")
        now = time.time()
        records = self.records()

        def wait_of(name):
            rec = records.get(self.feeds.url(f"/{name}.xml"), {})
            return rec.get("not_before", now) - now, rec.get("reason")

        self.assertTrue(2 <= wait_of("short")[0] <= 8, wait_of("short"))
        self.assertTrue(5 <= wait_of("aged")[0] <= 10, wait_of("aged"))
        self.assertEqual(wait_of("stale"), (0, None))
        self.assertTrue(7200 - 30 <= wait_of("long")[0] <= 7200, wait_of("long"))  # bounded by the setting
        self.assertTrue(1800 - 30 <= wait_of("exp")[0] <= 1800, wait_of("exp"))
        self.assertEqual(wait_of("exp")[1], "expires")
        self.assertEqual(wait_of("long")[1], "max-age")

        run = self.once(MAX_POLL_DELAY_HOURS="2")
        self.assertEqual(sorted(n for n in cases if self.skipped(run, n)), ["aged", "exp", "long", "short"])
        self.assertEqual(self.feeds.hits("/stale.xml"), 2)
        # After its eight seconds the short one is asked again, conditionally.
        self.assertTrue(wait_for(lambda: time.time() > records[self.feeds.url("/short.xml")]["not_before"] + 0.2,
                                 timeout=15))
        self.once(MAX_POLL_DELAY_HOURS="2")
        self.assertEqual(self.feeds.validators_sent("/short.xml"), [(None, None), ('"s"', None)])

    def test_a_person_asking_is_never_held_back(self):
        a = self.feeds.url("/a.xml")
        self.work.write_feeds([self.feed("/a.xml", "A")])
        self.seeded("/a.xml")
        self.feeds.set("/a.xml", rss(make_items(1, 5)), headers={"Cache-Control": "max-age=3600"})
        self.once()
        run = self.work.run(["--explain", a])
        self.assertEqual(run.returncode, 0, run.stderr)
        run = self.work.run(["--health-check"], DRY_RUN="true")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.feeds.hits("/a.xml"), 3)
        self.assertEqual([h for h, _ in self.feeds.validators_sent("/a.xml")], [None, None, None])
        self.assertIn(a, self.records())  # and they leave the record alone

    def test_the_poll_loop_skips_a_feed_until_its_max_age_has_passed(self):
        self.work.write_feeds([self.feed("/a.xml", "A"), self.feed("/b.xml", "B")])
        self.seeded("/a.xml", "/b.xml")
        self.feeds.set("/a.xml", rss(make_items(1, 5)), headers={"Cache-Control": "max-age=90"})
        self.feeds.set("/b.xml", rss(make_items(1, 5)))
        proc = self.work.start(POLL_INTERVAL_MINUTES="1", TARNWICK_LOG="debug")
        self.addCleanup(stop, proc)
        out = LineReader(proc)
        self.assertTrue(wait_for(lambda: self.feeds.hits("/b.xml") == 2, timeout=100), out.text())
        self.assertTrue(wait_for(lambda: out.count("no new items feed=B") == 2, timeout=10), out.text())
        proc.send_signal(signal.SIGINT)
        self.assertEqual(proc.wait(timeout=10), 0)
        out.thread.join(timeout=5)
        self.assertEqual(self.feeds.hits("/a.xml"), 1)
        self.assertEqual(out.count("not polled: the server asked for a later time feed=A"), 1, out.text())


if __name__ == "__main__":
    unittest.main()
