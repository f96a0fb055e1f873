"""End-to-end tests of what an administrator meets running the service:
stop and reload signals, one process per state file, saves by root, the
.env switch, typos in the feeds file and the command line, a configuration
that cannot post, and a broken edit while running."""

import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))

from harness import LineReader, LoopbackTest, NotifySocket, make_items, rss, stop, wait_for  # noqa: E402


class OperationsTest(LoopbackTest):
    def setUp(self):
        super().setUp()
        self.hook = self.sink.url("/hook")
        self.notify = NotifySocket()
        self.addCleanup(self.notify.close)

    def start(self, **env):
        """The poll loop, with its output read on a thread; stopped (SIGKILL
        if still running) after the test."""
        env.setdefault("SEED_ON_FIRST_RUN", "false")
        env.setdefault("POLL_INTERVAL_MINUTES", "60")
        proc = self.work.start(NOTIFY_SOCKET=self.notify.path, **env)
        self.addCleanup(stop, proc)
        return proc, LineReader(proc)

    def one_feed(self, count, path="/a.xml"):
        self.feeds.set(path, rss(make_items(1, count)))
        self.work.write_feeds([{"url": self.feeds.url(path), "label": "A", "webhook": self.hook}])


class SignalTest(OperationsTest):
    def test_sigterm_during_a_post_finishes_it_saves_it_and_exits_cleanly(self):
        self.one_feed(3)
        self.sink.delay = 1.5  # each post stays in flight a while
        proc, out = self.start(POST_INTERVAL_MS="0")
        self.assertTrue(wait_for(lambda: len(self.sink.requests) >= 1, timeout=30))
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=30), 0)
        self.assertTrue(self.notify.receive(lambda m: m == "STOPPING=1", timeout=5), self.notify.messages)
        out.thread.join(timeout=5)
        self.assertEqual(out.count("received SIGTERM, shutting down"), 1, out.text())
        self.assertEqual(out.count("received Ctrl-C"), 0, out.text())
        # The post in flight was finished and recorded, nothing after it sent.
        posted = self.sink.posted()
        self.assertEqual(len(posted), 1, posted)
        seen = self.work.state()["feeds"][self.feeds.url("/a.xml")]["seen"]
        self.assertEqual(seen, ["/posts/1"])

        self.sink.delay = 0
        again = self.work.run(RUN_ONCE="true", SEED_ON_FIRST_RUN="false")
        self.assertEqual(again.returncode, 0, again.stderr)
        posted = self.sink.posted()
        self.assertEqual(len(posted), 3, posted)
        self.assertEqual(len(set(posted)), 3, "an entry was posted twice")

    def test_sigterm_stops_each_mode_cleanly(self):
        self.one_feed(2)
        self.feeds.delay = 30  # a fetch under way when the signal comes
        cases = [
            ("waiting poll loop", [], {}, False),
            ("single pass", [], {"RUN_ONCE": "true"}, True),
            ("health check", ["--health-check"], {}, True),
        ]
        for name, args, env, during_fetch in cases:
            with self.subTest(mode=name):
                self.feeds.delay = 30 if during_fetch else 0
                hits = self.feeds.hits("/a.xml")
                proc = self.work.start(args, NOTIFY_SOCKET=self.notify.path, SEED_ON_FIRST_RUN="true",
                                       GCHAT_WEBHOOK_URL=self.hook, **env)
                out = LineReader(proc)
                try:
                    if during_fetch:
                        self.assertTrue(wait_for(lambda: self.feeds.hits("/a.xml") > hits, timeout=30))
                    else:
                        self.assertTrue(self.notify.receive(lambda m: m.startswith("STATUS=")), self.notify.messages)
                    time.sleep(0.2)
                    proc.send_signal(signal.SIGTERM)
                    self.assertEqual(proc.wait(timeout=20), 0, out.text())
                finally:
                    stop(proc)
                out.thread.join(timeout=5)
                self.assertEqual(out.count("received SIGTERM, shutting down"), 1, out.text())
                self.assertEqual(self.sink.posted(), [], "the health check posted half a report")

    def test_sighup_starts_the_next_pass_at_once(self):
        self.one_feed(1)
        proc, out = self.start()
        self.assertTrue(self.notify.receive(lambda m: m.startswith("STATUS=")), self.notify.messages)
        self.assertEqual((self.feeds.hits("/a.xml"), len(self.sink.posted())), (1, 1))
        self.feeds.set("/a.xml", rss(make_items(1, 2)))
        proc.send_signal(signal.SIGHUP)
        # Well before the hour the poll interval asks for.
        self.assertTrue(wait_for(lambda: len(self.sink.posted()) == 2, timeout=10), out.text())
        self.assertEqual(self.feeds.hits("/a.xml"), 2)
        self.assertTrue(wait_for(lambda: out.count("received SIGHUP, starting the next pass now") == 1, timeout=5))
        self.assertIsNone(proc.poll())
        proc.send_signal(signal.SIGINT)
        self.assertEqual(proc.wait(timeout=20), 0)
        out.thread.join(timeout=5)
        self.assertEqual(out.count("received Ctrl-C, shutting down"), 1, out.text())


class LockTest(OperationsTest):
    def test_a_second_process_on_the_state_file_stops_while_the_first_keeps_posting(self):
        self.one_feed(1)
        first, out = self.start()
        self.assertTrue(self.notify.receive(lambda m: m.startswith("STATUS=")), self.notify.messages)
        self.assertEqual(len(self.sink.posted()), 1)
        for env in ({}, {"RUN_ONCE": "true"}):
            with self.subTest(env=env):
                second = self.work.run(SEED_ON_FIRST_RUN="false", **env)
                self.assertEqual(second.returncode, 1, second.stdout)
                self.assertEqual(
                    second.stderr.splitlines()[0],
                    f"Error: state file {self.work.state_file} is in use by another tarnwick process (pid {first.pid})")
                self.assertNotIn("starting tarnwick", second.stdout)
        # The modes that write nothing take no lock.
        for args in (["--check"], ["--health-check"], ["--explain", "A"]):
            with self.subTest(args=args):
                run = self.work.run(args)
                self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(len(self.sink.posted()), 1, "the second process posted")

        self.feeds.set("/a.xml", rss(make_items(1, 2)))
        first.send_signal(signal.SIGHUP)
        self.assertTrue(wait_for(lambda: len(self.sink.posted()) == 2, timeout=10), out.text())
        self.assertEqual(len(set(self.sink.posted())), 2)
        self.assertFalse(os.path.exists(self.work.state_file + ".tmp"))

    def test_a_process_killed_outright_leaves_no_lock_behind(self):
        self.one_feed(1)
        first, _ = self.start()
        self.assertTrue(self.notify.receive(lambda m: m.startswith("STATUS=")), self.notify.messages)
        first.send_signal(signal.SIGKILL)
        first.wait(timeout=10)
        self.assertTrue(os.path.exists(self.work.state_file + ".lock"))
        run = self.work.run(RUN_ONCE="true")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(len(self.sink.posted()), 1, "posted again after the restart")


@unittest.skipUnless(os.geteuid() == 0, "only root may give files to another user")
class RootSaveTest(OperationsTest):
    def test_a_save_by_root_keeps_the_owner_of_the_state_file(self):
        self.one_feed(2)
        self.work.write_state({"feeds": {self.feeds.url("/a.xml"): {"seen": ["/posts/1"]}},
                               "seeded": [self.feeds.url("/a.xml")], "watch": {}})
        os.chown(self.work.state_file, 65534, 65534)
        os.chmod(self.work.state_file, 0o640)
        run = self.work.run(RUN_ONCE="true")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(len(self.sink.posted()), 1)
        st = os.stat(self.work.state_file)
        self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o7777), (65534, 65534, 0o640))
        self.assertIn("/posts/2", self.work.state()["feeds"][self.feeds.url("/a.xml")]["seen"])
        # The lock file made by root is the service user's too.
        lock = os.stat(self.work.state_file + ".lock")
        self.assertEqual((lock.st_uid, lock.st_gid), (65534, 65534))


class DotenvSwitchTest(OperationsTest):
    def test_the_switch_turns_the_env_file_off(self):
        self.one_feed(1)
        with open(os.path.join(self.work.path, ".env"), "w") as f:
            f.write("DRY_RUN=true\n")
        cases = [({}, "dry_run=true", 0), ({"TARNWICK_NO_DOTENV": "true"}, "dry_run=false", 1)]
        for env, shown, posts in cases:
            with self.subTest(env=env):
                before = len(self.sink.posted())
                if os.path.exists(self.work.state_file):
                    os.remove(self.work.state_file)
                run = self.work.run(RUN_ONCE="true", SEED_ON_FIRST_RUN="false", **env)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertIn(shown, run.lines("starting tarnwick")[0])
                self.assertEqual(len(self.sink.posted()) - before, posts)


class TyposTest(OperationsTest):
    def test_unknown_keys_and_arguments_are_named_once_with_a_hint(self):
        self.feeds.set("/a.xml", rss(make_items(1, 1)))
        self.work.write_feeds([{"url": self.feeds.url("/a.xml"), "label": "News", "wehbook": self.hook},
                               {"url": self.feeds.url("/a.xml"), "webhook": self.hook, "enabeld": False}],
                              comment="kept for people")
        run = self.work.run(["--verbose", "-x"], RUN_ONCE="true", DRY_RUN="true")
        self.assertEqual(run.returncode, 0, run.stderr)
        keys = run.lines("unknown keys in feeds file; ignored")
        self.assertEqual(len(keys), 1, run.stdout)
        self.assertIn("top level: comment; feed 'News': wehbook (did you mean webhook?); "
                      "feeds[1]: enabeld (did you mean enabled?)", keys[0])
        args = run.lines("ignoring unknown arguments")
        self.assertEqual(len(args), 1, run.stdout)
        self.assertIn(" WARN ", args[0])
        self.assertIn('arguments="--verbose -x"', args[0])
        # The labelled feed without its webhook cannot post, and says so.
        self.assertEqual(len(run.lines("enabled feed has no webhook; its entries will not be posted")), 1)

        check = self.work.run(["--check"])
        self.assertEqual(check.returncode, 0, check.stderr)
        self.assertIn("unknown keys (ignored): 3\n  top level: comment\n"
                      "  feed 'News': wehbook (did you mean webhook?)\n"
                      "  feeds[1]: enabeld (did you mean enabled?)\n", check.stdout)

    def test_the_poll_loop_names_them_once_per_reading(self):
        self.feeds.set("/a.xml", rss(make_items(1, 1)))
        self.work.write_feeds([{"url": self.feeds.url("/a.xml"), "webhook": self.hook, "lable": "x"}])
        proc, out = self.start()
        self.assertTrue(self.notify.receive(lambda m: m.startswith("STATUS=")), self.notify.messages)
        proc.send_signal(signal.SIGHUP)
        self.assertTrue(self.notify.receive(lambda m: m.startswith("STATUS=")), self.notify.messages)
        self.assertTrue(wait_for(lambda: out.count("unknown keys in feeds file; ignored") == 2, timeout=5),
                        out.text())
        self.assertIn("keys=\"feeds[0]: lable (did you mean label?)\"", out.text())


class UnpostableTest(OperationsTest):
    def test_check_fails_for_a_configuration_that_cannot_post(self):
        url = self.feeds.url("/a.xml")
        cases = [
            ("no feeds", [], {}, "no feed is enabled"),
            ("only disabled feeds", [{"url": url, "webhook": self.hook, "enabled": False}], {}, "no feed is enabled"),
            ("no webhook anywhere", [{"url": url}, {"url": url, "webhook": ""}], {},
             "no enabled feed has a webhook (neither its own nor GCHAT_WEBHOOK_URL)"),
            ("the default webhook", [{"url": url}], {"GCHAT_WEBHOOK_URL": self.hook}, None),
            ("a webhook of its own", [{"url": url}, {"url": url, "webhook": self.hook}], {}, None),
        ]
        for name, feeds, env, reason in cases:
            with self.subTest(case=name):
                self.work.write_feeds(feeds)
                run = self.work.run(["--check"], **env)
                if reason is None:
                    self.assertEqual(run.returncode, 0, run.stderr)
                    self.assertNotIn("nothing can be posted", run.stdout)
                    continue
                self.assertEqual(run.returncode, 1, run.stdout)
                self.assertIn(f"nothing can be posted: {reason}\n", run.stdout)
                self.assertEqual(run.stderr, f"Error: nothing can be posted: {reason}\n")
                # The service itself says the same once at start-up.
                service = self.work.run(RUN_ONCE="true", **env)
                self.assertEqual(service.returncode, 0, service.stderr)
                lines = service.lines("nothing can be posted")
                self.assertEqual(len(lines), 1, service.stdout)
                self.assertIn(" WARN ", lines[0])


class BrokenEditTest(OperationsTest):
    def test_a_broken_edit_is_reported_with_its_position_and_in_the_status_until_fixed(self):
        self.one_feed(1)
        proc, out = self.start()
        self.assertTrue(self.notify.receive(lambda m: m.startswith("STATUS=")), self.notify.messages)
        good = open(self.work.feeds_file).read()
        with open(self.work.feeds_file, "w") as f:
            f.write('{\n  "feeds": [\n    {"url": "x",}\n  ]\n}\n')
        for _ in range(2):
            proc.send_signal(signal.SIGHUP)
            self.assertTrue(self.notify.receive(lambda m: m.startswith("STATUS=")), self.notify.messages)
        warnings = [l for l in out.text().splitlines() if "could not reload feeds file; keeping previous list" in l]
        self.assertEqual(len(warnings), 2, out.text())
        self.assertIn("line=3 column=", warnings[0])
        statuses = self.notify.statuses()
        self.assertRegex(statuses[-1], r"^feeds file invalid since \d{4}-\d\d-\d\d \d\d:\d\d UTC \(line 3 column \d+\); "
                                       r"using the last good list of 1 feeds; 1 feeds, 0 failing, ")
        self.assertEqual(statuses[-1].split(";")[0], statuses[-2].split(";")[0], "the time it broke moved")
        self.assertEqual(self.feeds.hits("/a.xml"), 3, "the last good list was not polled")

        with open(self.work.feeds_file, "w") as f:
            f.write(good)
        proc.send_signal(signal.SIGHUP)
        self.assertTrue(self.notify.receive(lambda m: m.startswith("STATUS=")), self.notify.messages)
        self.assertRegex(self.notify.statuses()[-1], r"^1 feeds, 0 failing, ")


if __name__ == "__main__":
    unittest.main()
