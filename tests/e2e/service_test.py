"""End-to-end tests of the binary as an installed service uses it: --help,
--check, journal-formatted logs and the systemd notification protocol."""

import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))

from harness import BINARY, LoopbackTest, NotifySocket, make_items, rss, wait_for  # noqa: E402

SECRET = "key=SECRETKEY&token=SECRETTOKEN"
TIMESTAMP = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d")


def snapshot(path):
    """Every file below path with its bytes: what "writes nothing" compares."""
    files = {}
    for root, _, names in os.walk(path):
        for name in names:
            full = os.path.join(root, name)
            with open(full, "rb") as f:
                files[os.path.relpath(full, path)] = f.read()
    return files


class ServiceTest(LoopbackTest):
    def setUp(self):
        super().setUp()
        self.hook = self.sink.url("/hook?" + SECRET)


class HelpAndCheckTest(ServiceTest):
    def test_help_prints_the_usage_without_reading_anything(self):
        with open(self.work.feeds_file, "w") as f:
            f.write("{")  # start-up would fail on this
        run = self.work.run(["--help"])
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertTrue(run.stdout.startswith("Usage: tarnwick "), run.stdout)
        for option in ("--check", "--health-check", "--help", "-V, --version"):
            self.assertIn(option, run.stdout)
        self.assertEqual(run.stderr, "")
        self.assertNotIn("starting tarnwick", run.stdout)

    def write_config(self):
        self.feeds.set("/a.xml", rss(make_items(1, 3)))
        self.work.write_feeds(
            [
                {"url": self.feeds.url("/a.xml"), "label": "With hook", "webhook": self.hook},
                {"url": self.feeds.url("/b.xml"), "label": "No hook"},
                {"url": self.feeds.url("/c.xml"), "label": "Off", "enabled": False},
                {"url": self.feeds.url("/d.xml"), "label": "Hook removed", "webhook": ""},
            ],
            watchlist=[{"label": "W1", "site": self.feeds.url("/w1")}, {"label": "W2", "site": self.feeds.url("/w2")}],
        )

    def test_check_summarises_the_configuration_and_touches_nothing(self):
        self.write_config()
        self.work.write_state({"feeds": {self.feeds.url("/a.xml"): {"seen": ["/posts/1"]}},
                               "seeded": [self.feeds.url("/a.xml")], "watch": {}})
        before = snapshot(self.work.path)
        cases = [
            # (environment, feeds listed as having no webhook)
            ({}, ["No hook", "Hook removed"]),
            ({"GCHAT_WEBHOOK_URL": "https://chat.example/v1/spaces/x/messages?" + SECRET}, ["Hook removed"]),
        ]
        for env, without in cases:
            with self.subTest(env=env):
                # Neither the health check nor a single pass may run instead.
                run = self.work.run(["--check", "--health-check"], RUN_ONCE="true", **env)
                self.assertEqual(run.returncode, 0, run.stderr)
                out = run.stdout
                self.assertIn(f"feeds file: {self.work.feeds_file}\n", out)
                self.assertIn("feeds: 4 (3 enabled)\n", out)
                self.assertIn("watched sites: 2\n", out)
                self.assertIn(f"enabled feeds without a webhook: {len(without)}\n", out)
                listed = re.findall(r"^  (.*)$", out, re.M)
                self.assertEqual(listed, without)
                self.assertIn("state entries: 1 feeds, 1 seeded, 0 watched sites\n", out)
                self.assertNotIn("SECRET", out + run.stderr)
                self.assertNotIn("starting tarnwick", out)
        self.assertEqual(sum(self.feeds.hits(p) for p in ("/a.xml", "/b.xml", "/d.xml", "/w1", "/w2")), 0)
        self.assertEqual(self.sink.posted(), [])
        self.assertEqual(snapshot(self.work.path), before, "--check wrote to the working directory")

    def test_check_leaves_a_legacy_state_file_as_it_is(self):
        self.write_config()
        legacy = '{"seen": ["https://example.org/posts/1", "/posts/2"]}'
        with open(self.work.state_file, "w") as f:
            f.write(legacy)
        run = self.work.run(["--check"])
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("state entries: 1 feeds, 0 seeded, 0 watched sites\n", run.stdout)
        with open(self.work.state_file) as f:
            self.assertEqual(f.read(), legacy)

    def test_check_without_a_feeds_file_says_so(self):
        run = self.work.run(["--check"], FEED_URL=self.feeds.url("/a.xml"), GCHAT_WEBHOOK_URL=self.hook)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("(not found: FEED_URL used)\nfeeds: 1 (1 enabled)\n", run.stdout)
        run = self.work.run(["--check"])
        self.assertIn("(not found: no feeds)\nfeeds: 0 (0 enabled)\n", run.stdout)

    def test_check_fails_like_start_up(self):
        cases = [
            ("feeds.json", '{"feeds": [{"url": 1}]}', f"Error: parsing {self.work.feeds_file}\n"),
            ("feeds.json", '{"feeds": [], "watchlist": [{"label": "x"}]}', f"Error: parsing {self.work.feeds_file}\n"),
            ("state.json", "", f"Error: could not parse state file {self.work.state_file}\n"),
        ]
        missing_dir = os.path.join(self.work.path, "gone", "state.json")
        run = self.work.run(["--check"], STATE_FILE=missing_dir)
        self.assertEqual((run.returncode, run.stdout), (1, ""))
        self.assertTrue(run.stderr.startswith(f"Error: state file {missing_dir} cannot be saved\n"), run.stderr)
        for name, text, first_line in cases:
            with self.subTest(name=name, text=text):
                self.work.write_feeds([])
                if os.path.exists(self.work.state_file):
                    os.remove(self.work.state_file)
                with open(os.path.join(self.work.path, name), "w") as f:
                    f.write(text)
                run = self.work.run(["--check"])
                self.assertEqual(run.returncode, 1)
                self.assertEqual(run.stdout, "")
                self.assertTrue(run.stderr.startswith(first_line), run.stderr)

    def test_a_broken_state_file_stops_start_up_naming_the_fault_and_its_position(self):
        self.work.write_feeds([])
        cases = [
            ("truncated", b'{\n  "feeds": {\n    "f": {"seen": ["/a",', "EOF while parsing a value at line 3 column 25"),
            ("byte-order mark", b'\xef\xbb\xbf{"feeds": {}}',
             "expected value, found a byte-order mark (U+FEFF) at line 1 column 1"),
            ("duplicate key", b'{"feeds": {},\n "feeds": {}}', "duplicate field `feeds` at line 2 column 2"),
            ("NUL byte", b'{"feeds": {}}\x00', "NUL byte in the text at line 1 column 14"),
        ]
        for name, text, cause in cases:
            with self.subTest(name=name):
                with open(self.work.state_file, "wb") as f:
                    f.write(text)
                run = self.work.run(RUN_ONCE="true")
                self.assertEqual(run.returncode, 1)
                self.assertEqual(run.stderr, f"Error: could not parse state file {self.work.state_file}\n\n"
                                             f"Caused by:\n    {cause}\n")
                with open(self.work.state_file, "rb") as f:
                    self.assertEqual(f.read(), text)

    def test_a_symlinked_state_file_is_refused_before_anything_is_saved(self):
        self.feeds.set("/a.xml", rss(make_items(1, 3)))
        self.work.write_feeds([{"url": self.feeds.url("/a.xml"), "label": "A", "webhook": self.hook}])
        target = os.path.join(self.work.path, "real-state.json")
        with open(target, "w") as f:
            f.write('{"feeds": {}}')
        os.symlink("real-state.json", self.work.state_file)
        for args, env in (([], {"RUN_ONCE": "true"}), (["--check"], {}), ([], {})):
            with self.subTest(args=args, env=env):
                run = self.work.run(args, timeout=30, **env)
                self.assertEqual(run.returncode, 1)
                self.assertEqual(run.stderr, f"Error: state file {self.work.state_file} is a symbolic link "
                                             "(to real-state.json); set STATE_FILE to the file itself\n")
        self.assertEqual(os.readlink(self.work.state_file), "real-state.json")
        with open(target) as f:
            self.assertEqual(f.read(), '{"feeds": {}}')
        self.assertEqual(self.feeds.requests, [])
        # Pointed at the file itself, the service runs and saves there.
        run = self.work.run(RUN_ONCE="true", STATE_FILE=target)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn(self.feeds.url("/a.xml"), self.work.state()["feeds"])


class JournalTest(ServiceTest):
    def run_to_file(self, env, args=()):
        """Runs the binary with both output streams on one file; env may use
        {stream} for the file's "device:inode"."""
        with tempfile.TemporaryFile(mode="w+") as out:
            st = os.fstat(out.fileno())
            stream = f"{st.st_dev}:{st.st_ino}"
            full = self.work.env(**{k: v.format(stream=stream) for k, v in env.items()})
            proc = subprocess.run([BINARY, *args], cwd=self.work.path, env=full, stdout=out, stderr=out, timeout=120)
            out.seek(0)
            return proc.returncode, out.read()

    def test_lines_carry_their_priority_and_no_timestamp_in_the_journal(self):
        self.feeds.set("/a.xml", rss(make_items(1, 2)))
        self.work.write_feeds([
            {"url": self.feeds.url("/a.xml"), "label": "A", "webhook": self.hook},
            {"url": self.feeds.url("/missing.xml"), "label": "Gone", "webhook": self.hook},
        ])
        env = {"RUN_ONCE": "true", "DRY_RUN": "true", "SEED_ON_FIRST_RUN": "false", "JOURNAL_STREAM": "{stream}"}
        status, text = self.run_to_file(env)
        self.assertEqual(status, 0, text)
        lines = text.splitlines()
        self.assertTrue(lines)
        for line in lines:
            self.assertRegex(line, r"^<[3467]>", "a line without its priority")
        self.assertIsNone(TIMESTAMP.search(text), text)
        self.assertIn("<6>INFO tarnwick: starting tarnwick version=1.10.0", text)
        self.assertRegex(text, r"(?m)^<4>WARN tarnwick: \S.* feed=Gone")
        # The dry-run text spans lines; each continues under the same priority.
        would_post = [i for i, l in enumerate(lines) if l.startswith("<6>INFO tarnwick: DRY_RUN, would post:")]
        self.assertEqual(len(would_post), 2, text)
        self.assertTrue(lines[would_post[0] + 1].startswith("<6>[A] *"), text)
        self.assertNotIn("SECRET", text)

    def test_a_start_up_failure_is_filed_as_an_error(self):
        with open(self.work.feeds_file, "w") as f:
            f.write("{")
        status, text = self.run_to_file({"JOURNAL_STREAM": "{stream}"})
        self.assertEqual(status, 1)
        self.assertTrue(text.startswith(f"<3>Error: parsing {self.work.feeds_file}\n"), text)
        for line in text.splitlines():
            self.assertTrue(line.startswith("<3>"), text)

    def test_lines_stay_as_they_are_when_the_journal_is_elsewhere(self):
        self.work.write_feeds([])
        cases = ["1:1", "not a stream", "{stream}x", ""]
        for named in cases:
            with self.subTest(journal_stream=named):
                status, text = self.run_to_file({"RUN_ONCE": "true", "JOURNAL_STREAM": named})
                self.assertEqual(status, 0, text)
                self.assertRegex(text, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO tarnwick: starting tarnwick ")
                self.assertNotIn("<6>", text)


class NotifyTest(ServiceTest):
    def setUp(self):
        super().setUp()
        self.notify = NotifySocket()
        self.addCleanup(self.notify.close)
        self.sock_path = self.notify.path
        self.messages = self.notify.messages
        self.receive = self.notify.receive

    def test_the_poll_loop_reports_ready_status_keepalives_and_stopping(self):
        self.feeds.set("/a.xml", rss(make_items(1, 2)))
        self.work.write_feeds([{"url": self.feeds.url("/a.xml"), "label": "A", "webhook": self.hook}])
        proc = self.work.start(NOTIFY_SOCKET=self.sock_path, WATCHDOG_USEC="300000", POLL_INTERVAL_MINUTES="5")
        try:
            self.assertTrue(self.receive(lambda m: m.startswith("STATUS=")), self.messages)
            self.assertIn("READY=1", self.messages)
            status = [m for m in self.messages if m.startswith("STATUS=")][0]
            self.assertRegex(status, r"^STATUS=1 feeds, 0 failing, 0 posted, next pass \d\d:\d\d$")
            # The keep-alives go on during the wait, at least every 150 ms.
            start = len(self.messages)
            t0 = time.monotonic()
            self.assertTrue(self.receive(lambda m: self.messages[start:].count("WATCHDOG=1") >= 5, timeout=10))
            self.assertLess(time.monotonic() - t0, 3.0)
            proc.send_signal(signal.SIGINT)
            self.assertTrue(self.receive(lambda m: m == "STOPPING=1"), self.messages)
            self.assertEqual(proc.wait(timeout=30), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdout.close()
            proc.stderr.close()

    def test_single_pass_and_check_send_nothing(self):
        self.work.write_feeds([])
        for args, env in ((["--check"], {}), ([], {"RUN_ONCE": "true"})):
            with self.subTest(args=args):
                run = self.work.run(args, NOTIFY_SOCKET=self.sock_path, WATCHDOG_USEC="100000", **env)
                # --check fails (nothing can be posted), and sends nothing either.
                self.assertEqual(run.returncode, 1 if args else 0, run.stderr)
                self.assertFalse(self.receive(lambda m: True, timeout=0.5), self.messages)

    def test_a_manager_that_never_reads_stalls_nothing_and_ctrl_c_still_ends_the_service(self):
        # The socket's queue (ten datagrams by default) fills within the
        # first second of keep-alives; each send after that would block.
        self.feeds.set("/a.xml", rss(make_items(1, 3)))
        self.feeds.delay = 1.5  # the first pass runs while the queue is full
        self.work.write_feeds([{"url": self.feeds.url("/a.xml"), "label": "A", "webhook": self.hook}])
        proc = self.work.start(NOTIFY_SOCKET=self.sock_path, WATCHDOG_USEC="20000", SEED_ON_FIRST_RUN="false",
                               POLL_INTERVAL_MINUTES="5")
        try:
            self.assertTrue(wait_for(lambda: len(self.sink.posted()) == 3, timeout=30), self.sink.posted())
            time.sleep(0.5)  # keep-alives of the wait go on into the full queue
            self.assertIsNone(proc.poll())
            proc.send_signal(signal.SIGINT)
            self.assertEqual(proc.wait(timeout=15), 0)
            self.assertIn("received Ctrl-C, shutting down", proc.stdout.read())
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdout.close()
            proc.stderr.close()

    def test_no_keepalives_without_a_watchdog(self):
        self.work.write_feeds([])
        proc = self.work.start(NOTIFY_SOCKET=self.sock_path)
        try:
            self.assertTrue(self.receive(lambda m: m.startswith("STATUS=")), self.messages)
            self.receive(lambda m: False, timeout=1.0)
            self.assertNotIn("WATCHDOG=1", self.messages)
        finally:
            proc.send_signal(signal.SIGINT)
            proc.wait(timeout=30)
            proc.stdout.close()
            proc.stderr.close()


if __name__ == "__main__":
    unittest.main()
