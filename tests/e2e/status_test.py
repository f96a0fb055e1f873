"""End-to-end tests of the status record, `tarnwick --status` and the
metrics file: the real tarnwick binary against loopback servers. Run by
Debian's python3, whose prometheus_client parses the metrics."""

import json
import os
import subprocess
import sys
import time
import unittest
from datetime import datetime, timezone

sys.path.insert(0, os.path.dirname(__file__))

from harness import LoopbackTest, make_items, rss  # noqa: E402

# Planted secrets: none may appear in the status file, --status or metrics.
SECRETS = ("HOOKKEY", "HOOKTOKEN", "FEEDPASS", "FEEDTOKEN")
SCHEMA = os.path.join(os.path.dirname(__file__), "..", "..", "schema", "status.schema.json")


def validate(record):
    """The record against its published JSON Schema."""
    import jsonschema
    with open(SCHEMA, encoding="utf-8") as f:
        jsonschema.validate(record, json.load(f), cls=jsonschema.Draft202012Validator,
                            format_checker=jsonschema.FormatChecker())


def parse_time(text):
    return datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=timezone.utc).timestamp()


class StatusRecordTest(LoopbackTest):
    """One pass over six feeds, each in a different condition."""

    def setUp(self):
        super().setUp()
        self.hook_a = self.sink.url("/v1/spaces/AAAA/messages?key=HOOKKEY&token=HOOKTOKEN")
        self.hook_b = self.sink.url("/v1/spaces/BBBB/messages?key=HOOKKEY&token=HOOKTOKEN")
        self.feeds.set("/good.xml", rss(make_items(1, 1)))
        self.feeds.set("/fail.xml", rss(make_items(10, 1)))
        self.feeds.set("/quota.xml", rss(make_items(20, 2)))
        self.feeds.set("/paused.xml", rss(make_items(30, 1)))
        # No route: 404. Its URL carries a password and a token.
        self.missing = f"http://reader:FEEDPASS@127.0.0.1:{self.feeds.port}/missing.xml?token=FEEDTOKEN"
        self.paused = self.feeds.url("/paused.xml")
        self.pause_end = int(time.time()) + 3600
        self.work.write_feeds([
            {"url": self.feeds.url("/good.xml"), "label": "Good", "webhook": self.hook_a},
            {"url": self.missing, "label": "Missing", "webhook": self.hook_a},
            {"url": self.paused, "label": "Paused", "webhook": self.hook_a},
            {"url": self.feeds.url("/off.xml"), "label": "Off", "enabled": False},
            {"url": self.feeds.url("/fail.xml"), "label": "Post fails", "webhook": self.hook_a},
            {"url": self.feeds.url("/quota.xml"), "label": "Quota", "webhook": self.hook_b},
        ], watchlist=[{"label": "Site", "site": self.feeds.url("/site/")}])
        self.work.write_state({"feeds": {self.paused: {"seen": [], "paused_until": self.pause_end,
                                                       "burst_strikes": 1}},
                               "seeded": [], "watch": {}})
        # In posting order: Good delivered, Post fails refused, Quota limited.
        self.sink.answers = [(200, "{}"), (500, "boom"), (429, "quota exceeded")]
        self.status_file = os.path.join(self.work.path, "status.json")
        self.metrics_file = os.path.join(self.work.path, "tarnwick.prom")

    def once(self, **env):
        settings = {"RUN_ONCE": "true", "SEED_ON_FIRST_RUN": "false", "METRICS_FILE": self.metrics_file}
        settings.update(env)
        return self.work.run(**settings)

    def record(self):
        with open(self.status_file, encoding="utf-8") as f:
            return json.load(f)

    def assert_no_secret(self, text, where):
        for secret in SECRETS:
            self.assertNotIn(secret, text, f"{secret} leaked into {where}")

    def test_the_record_holds_what_the_pass_did(self):
        before = int(time.time())
        run = self.once()
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        with open(self.status_file, encoding="utf-8") as f:
            text = f.read()
        self.assert_no_secret(text, "the status file")
        self.assertEqual(os.stat(self.status_file).st_mode & 0o777, 0o640)
        record = json.loads(text)
        validate(record)
        self.assertEqual(record["version"], 1)
        service = record["service"]
        self.assertEqual(service["pid"] > 0, True)
        self.assertIsNone(service["next_pass"], "a single pass has no next pass")
        self.assertTrue(service["feeds_file"]["loaded"])
        self.assertLessEqual(before - 1, parse_time(service["last_pass"]["start"]))
        self.assertLessEqual(parse_time(service["last_pass"]["start"]), parse_time(service["last_pass"]["end"]))

        feeds = {f["label"]: f for f in record["feeds"]}
        self.assertEqual(list(feeds), ["Good", "Missing", "Paused", "Off", "Post fails", "Quota"])
        good = feeds["Good"]
        self.assertEqual((good["last_http_status"], good["entries"], good["new"], good["posted"], good["pending"],
                          good["fail_streak"], good["room"]), (200, 1, 1, 1, 0, 0, "spaces/AAAA"))
        self.assertIsNotNone(good["last_success"])
        self.assertIsNotNone(good["last_post"])
        self.assertGreater(good["bytes"], 100)

        missing = feeds["Missing"]
        self.assertEqual((missing["last_http_status"], missing["fail_streak"]), (404, 1))
        self.assertIsNone(missing["last_success"])
        self.assertIn("404", missing["last_cause"] or missing["last_error"])
        self.assertIn("***", missing["url"])

        self.assertEqual(parse_time(feeds["Paused"]["paused_until"]), self.pause_end)
        self.assertIsNone(feeds["Paused"]["last_attempt"], "a paused feed is not fetched")
        self.assertFalse(feeds["Off"]["enabled"])
        self.assertIsNone(feeds["Off"]["last_attempt"])

        fails = feeds["Post fails"]
        self.assertEqual((fails["posted"], fails["pending"], fails["post_failed"]), (0, 1, 1))
        self.assertIsNotNone(fails["last_success"], "a refused post is not the feed's failure")
        quota = feeds["Quota"]
        self.assertEqual((quota["new"], quota["posted"], quota["pending"], quota["post_rate_limited"], quota["room"]),
                         (2, 0, 2, 1, "spaces/BBBB"))

        rooms = {r["room"]: r for r in record["rooms"]}
        self.assertEqual((rooms["spaces/AAAA"]["delivered"], rooms["spaces/AAAA"]["failed"],
                          rooms["spaces/AAAA"]["rate_limited"]), (1, 1, 0))
        self.assertEqual(rooms["spaces/BBBB"]["rate_limited"], 1)
        self.assertIsNotNone(rooms["spaces/BBBB"]["last_429"])
        self.assertIsNone(rooms["spaces/AAAA"]["last_429"])

        self.assertEqual([(w["url"], w["result"]) for w in record["watchlist"]],
                         [(self.feeds.url("/site/"), "no feed yet")])

        # --status reads the record back for a person.
        shown = self.work.run(["--status"])
        if os.environ.get("SHOW_STATUS"):
            print(shown.stdout)
        self.assertEqual(shown.returncode, 0, shown.stderr)
        self.assert_no_secret(shown.stdout + shown.stderr, "--status")
        self.assertNotIn("\x1b[", shown.stdout, "no colour when not on a terminal")
        lines = {line.split("  ")[0]: line for line in shown.stdout.splitlines() if line}
        self.assertRegex(lines["Good"], r"^Good +ok +just now *$")
        self.assertRegex(lines["Missing"], r"^Missing +failing ×1 since \d\d:\d\d UTC +never +.*404 Not Found")
        self.assertRegex(lines["Paused"], r"^Paused +paused until \d\d:\d\d UTC|^Paused +paused until 20")
        self.assertRegex(lines["Off"], r"^Off +disabled +never *$")
        self.assertRegex(lines["Post fails"], r"^Post fails +pending 1 +just now *$")
        self.assertRegex(lines["Quota"], r"^Quota +pending 2 +just now *$")
        self.assertRegex(lines["spaces/AAAA"], r"^spaces/AAAA +1 +1 +0 +- *$")
        self.assertRegex(lines["spaces/BBBB"], r"^spaces/BBBB +0 +0 +1 +just now *$")
        self.assertRegex(shown.stdout, r"http://127\.0\.0\.1:\d+/site/ +just now +no feed yet")

        as_json = self.work.run(["--status", "--json"])
        self.assertEqual((as_json.returncode, json.loads(as_json.stdout)), (0, record))

        # Metrics: valid exposition, with the values of the pass.
        with open(self.metrics_file, encoding="utf-8") as f:
            metrics = f.read()
        self.assert_no_secret(metrics, "the metrics file")
        self.assertNotIn("127.0.0.1", metrics, "no URL in the metrics")
        check = subprocess.run(["promtool", "check", "metrics"], input=metrics, capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        from prometheus_client.parser import text_string_to_metric_families
        samples = {}
        for family in text_string_to_metric_families(metrics):
            for s in family.samples:
                samples[(s.name, tuple(sorted(s.labels.items())))] = s.value
        self.assertEqual(samples[("tarnwick_feeds", (("state", "ok"),))], 3)
        self.assertEqual(samples[("tarnwick_feeds", (("state", "failing"),))], 1)
        self.assertEqual(samples[("tarnwick_feeds", (("state", "paused"),))], 1)
        self.assertEqual(samples[("tarnwick_feeds", (("state", "disabled"),))], 1)
        self.assertEqual(samples[("tarnwick_feed_fail_streak", (("feed", "Missing"),))], 1)
        self.assertEqual(samples[("tarnwick_feed_pending_entries", (("feed", "Quota"),))], 2)
        self.assertEqual(samples[("tarnwick_feed_posts_total", (("feed", "Good"), ("outcome", "delivered")))], 1)
        self.assertEqual(samples[("tarnwick_feed_posts_total", (("feed", "Post fails"), ("outcome", "failed")))], 1)
        self.assertEqual(samples[("tarnwick_room_posts_total", (("outcome", "rate_limited"), ("room", "spaces/BBBB")))],
                         1)
        self.assertEqual(samples[("tarnwick_http_responses_total", (("class", "4xx"),))], 1)
        self.assertEqual(samples[("tarnwick_http_responses_total", (("class", "2xx"),))], 3)
        self.assertGreater(samples[("tarnwick_feed_last_success_timestamp_seconds", (("feed", "Good"),))], before - 1)
        self.assertGreaterEqual(samples[("tarnwick_start_time_seconds", ())], before - 1)
        self.assertGreater(samples[("tarnwick_fetched_bytes_total", ())], 300)

    def test_colour_only_on_a_terminal_and_never_with_no_color(self):
        import pty
        self.assertEqual(self.once().returncode, 0)
        for no_color, coloured in (("", True), ("1", False)):
            with self.subTest(NO_COLOR=no_color):
                leader, follower = pty.openpty()
                env = self.work.env(NO_COLOR=no_color)
                proc = subprocess.run([os.environ["TARNWICK_BINARY"], "--status"], cwd=self.work.path, env=env,
                                      stdout=follower, stderr=subprocess.PIPE, timeout=60)
                os.close(follower)
                out = b""
                while True:
                    try:
                        chunk = os.read(leader, 65536)
                    except OSError:
                        break
                    if not chunk:
                        break
                    out += chunk
                os.close(leader)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertIn(b"Quota", out)
                self.assertEqual(b"\x1b[31mfailing" in out, coloured, out)

    def test_a_missing_or_stale_record_exits_1(self):
        shown = self.work.run(["--status"])
        self.assertEqual(shown.returncode, 1)
        self.assertIn("no status record at", shown.stderr)

        self.assertEqual(self.once().returncode, 0)
        record = self.record()
        interval = record["service"]["poll_interval_seconds"]
        old = datetime.fromtimestamp(time.time() - 2 * interval - 120, timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
        record["service"]["last_pass"]["end"] = old
        with open(self.status_file, "w", encoding="utf-8") as f:
            json.dump(record, f)
        for args in (["--status"], ["--status", "--json"]):
            with self.subTest(args=args):
                shown = self.work.run(args)
                self.assertEqual(shown.returncode, 1)
                self.assertIn("the status record is stale", shown.stderr)
                self.assertIn("Good", shown.stdout, "the stale record is still shown")

    def test_a_status_file_that_cannot_be_written_changes_nothing_else(self):
        # A path under a regular file fails for every user, root included.
        blocker = os.path.join(self.work.path, "blocker")
        with open(blocker, "w") as f:
            f.write("x")
        self.sink.answers = []
        run = self.once(STATUS_FILE=os.path.join(blocker, "status.json"),
                        METRICS_FILE=os.path.join(blocker, "tarnwick.prom"))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(len(run.lines("could not write status file")), 1, run.stdout)
        self.assertEqual(len(run.lines("could not write metrics file")), 1, run.stdout)
        # Every post went out and was recorded as it is without status.
        self.assertEqual(len(self.sink.posted()), 4)
        state = self.work.state()
        self.assertIn("/posts/1", json.dumps(state["feeds"][self.feeds.url("/good.xml")]["seen"]))
        self.assertEqual(state["feeds"][self.missing]["fail_streak"], 1)
        self.assertEqual(len(state["feeds"][self.feeds.url("/quota.xml")]["seen"]), 2)

    def test_check_explain_and_the_health_check_write_no_record(self):
        for args in (["--check"], ["--explain", "Good"], ["--health-check"]):
            with self.subTest(args=args):
                self.sink.answers = []
                self.work.run(args, SEED_ON_FIRST_RUN="false", METRICS_FILE=self.metrics_file,
                              GCHAT_WEBHOOK_URL=self.hook_a, DRY_RUN="true")
                self.assertFalse(os.path.exists(self.status_file))
                self.assertFalse(os.path.exists(self.metrics_file))

    def test_an_empty_status_file_setting_turns_the_record_off(self):
        run = self.once(STATUS_FILE="")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertFalse(os.path.exists(self.status_file))
        shown = self.work.run(["--status"], STATUS_FILE="")
        self.assertEqual(shown.returncode, 1)
        self.assertIn("the status record is off", shown.stderr)


class StatusLoopTest(LoopbackTest):
    """The poll loop writes the record after its pass, with the next one."""

    def test_the_loop_reports_its_next_pass_and_escapes_feed_labels(self):
        hook = self.sink.url("/v1/spaces/AAAA/messages?key=HOOKKEY")
        self.feeds.set("/a.xml", rss(make_items(1, 1)))
        self.work.write_feeds([{"url": self.feeds.url("/a.xml"), "label": 'Quote " and \\ back', "webhook": hook}])
        status_file = os.path.join(self.work.path, "status.json")
        metrics_file = os.path.join(self.work.path, "m.prom")
        proc = self.work.start(POLL_INTERVAL_MINUTES="1", SEED_ON_FIRST_RUN="false", METRICS_FILE=metrics_file)
        try:
            self.assertTrue(self.wait_for_file(status_file))
            with open(status_file, encoding="utf-8") as f:
                record = json.load(f)
            validate(record)
            service = record["service"]
            self.assertEqual(service["poll_interval_seconds"], 60)
            self.assertEqual(parse_time(service["next_pass"]) - parse_time(service["last_pass"]["end"]), 60)
            with open(metrics_file, encoding="utf-8") as f:
                metrics = f.read()
            self.assertIn('feed="Quote \\" and \\\\ back"', metrics)
            check = subprocess.run(["promtool", "check", "metrics"], input=metrics, capture_output=True, text=True)
            self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        finally:
            proc.kill()
            proc.wait(timeout=10)
            proc.stdout.close()
            proc.stderr.close()

    def wait_for_file(self, path, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(path):
                return True
            time.sleep(0.1)
        return False


if __name__ == "__main__":
    unittest.main()
