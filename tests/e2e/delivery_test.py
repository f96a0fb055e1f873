"""End-to-end tests of delivery into Google Chat: threads, pacing per room,
the room-wide hold after a quota answer, and idempotent posts, against a
sink that behaves as Google Chat's spaces.messages.create is documented to."""

import json
import os
import signal
import sys
import threading
import time
import unittest
from urllib.parse import parse_qs, urlsplit

sys.path.insert(0, os.path.dirname(__file__))

from harness import FeedServer, LineReader, Workdir, _Server, make_items, rss, stop, wait_for  # noqa: E402

REPLY = "REPLY_MESSAGE_FALLBACK_TO_NEW_THREAD"


class GoogleChatSink(_Server):
    """POST /v1/spaces/{space}/messages?key=..&token=..: creates a message and
    answers with it as JSON ("name", "text", "thread"). A body thread key
    joins a thread only with messageReplyOption REPLY_MESSAGE_FALLBACK_TO_NEW_THREAD
    (else the message starts a thread of its own); a requestId seen before in
    the space answers with the message it created, creating nothing.
    `quota[space] = (n, retry_after)` answers 429 once n writes fell into the
    last 60 seconds; `fail_next[space]` is a list of 429 answers to give first.
    `hang` (a threading.Event) holds an answer after creating its message until
    set; `slow_first` delays the first answer by that many seconds."""

    def __init__(self):
        super().__init__()
        self.messages = []  # dicts: space, name, text, thread, request_id, at
        self.received = []  # (monotonic time, space, target, raw body) of every post
        self.quota = {}
        self.fail_next = {}
        self.hang = None
        self.slow_first = 0.0
        self.by_request_id = {}
        self.answered = 0

    def respond(self, method, path, body):  # noqa: C901 - one documented contract
        parts = urlsplit(path)
        segments = parts.path.strip("/").split("/")
        if len(segments) != 4 or segments[:2] != ["v1", "spaces"] or segments[3] != "messages":
            return 404, {"Content-Type": "application/json"}, b'{"error": "not found"}'
        space = segments[2]
        query = parse_qs(parts.query)
        now = time.monotonic()
        with self.lock:
            self.received.append((now, space, path, body))
            forced = self.fail_next.get(space) or []
            if forced:
                retry_after = forced.pop(0)
                headers = {"Content-Type": "application/json"}
                if retry_after is not None:
                    headers["Retry-After"] = str(retry_after)
                return 429, headers, b'{"error": {"code": 429, "status": "RESOURCE_EXHAUSTED"}}'
            if space in self.quota:
                limit, retry_after = self.quota[space]
                recent = [m for m in self.messages if m["space"] == space and now - m["at"] < 60]
                if len(recent) >= limit:
                    return 429, {"Retry-After": str(retry_after)}, b'{"error": {"code": 429}}'
            request_id = (query.get("requestId") or [None])[0]
            if request_id is not None and (space, request_id) in self.by_request_id:
                message = self.by_request_id[(space, request_id)]
            else:
                doc = json.loads(body)
                key = (doc.get("thread") or {}).get("threadKey")
                n = len(self.messages) + 1
                joins = key is not None and (query.get("messageReplyOption") or [None])[0] == REPLY
                thread = f"spaces/{space}/threads/{'k-' + key if joins else 't' + str(n)}"
                message = {"space": space, "name": f"spaces/{space}/messages/m{n}.m{n}", "text": doc["text"],
                           "thread": thread, "request_id": request_id, "at": now}
                self.messages.append(message)
                if request_id is not None:
                    self.by_request_id[(space, request_id)] = message
            self.answered += 1
            first = self.answered == 1
        hang = self.hang
        if hang is not None:
            hang.wait(60)
        if first and self.slow_first:
            time.sleep(self.slow_first)
        answer = {"name": message["name"], "text": message["text"], "thread": {"name": message["thread"]}}
        return 200, {"Content-Type": "application/json; charset=UTF-8"}, json.dumps(answer).encode()

    def hook(self, space, key="KEYSECRET", extra=""):
        return self.url(f"/v1/spaces/{space}/messages?key={key}&token=TOKENSECRET{extra}")

    def in_space(self, space):
        with self.lock:
            return [m for m in self.messages if m["space"] == space]

    def times(self, space):
        with self.lock:
            return [t for t, s, _, _ in self.received if s == space]


class DeliveryTest(unittest.TestCase):
    def setUp(self):
        self.work = Workdir()
        self.feeds = FeedServer()
        self.chat = GoogleChatSink()
        self.addCleanup(self.work.close)
        self.addCleanup(self.feeds.close)
        self.addCleanup(self.chat.close)

    def add_feed(self, name, entries, webhook, **extra):
        """A feed serving entries 1..entries (prepare() marks it seeded)."""
        self.feeds.set(f"/{name}.xml", rss(make_items(1, entries)))
        feed = {"url": self.feeds.url(f"/{name}.xml"), "label": name, "webhook": webhook}
        feed.update(extra)
        return feed

    def prepare(self, feeds, seen_upto=0):
        self.work.write_feeds(feeds)
        seen = [f"/posts/{n}" for n in range(1, seen_upto + 1)]
        self.work.write_state({"feeds": {f["url"]: {"seen": seen} for f in feeds},
                               "seeded": [f["url"] for f in feeds], "watch": {}})

    def once(self, **env):
        run = self.work.run(RUN_ONCE="true", **env)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertNotIn("KEYSECRET", run.stdout + run.stderr)
        self.assertNotIn("TOKENSECRET", run.stdout + run.stderr)
        return run


class ThreadsTest(DeliveryTest):
    def test_threads_by_feed_and_by_shared_key_with_the_operators_reply_option_kept(self):
        own = self.add_feed("Own", 2, self.chat.hook("R1"), thread="feed")
        s1 = self.add_feed("S1", 1, self.chat.hook("R1"), thread="releases")
        s2 = self.add_feed("S2", 1, self.chat.hook("R1", extra="&messageReplyOption=REPLY_MESSAGE_OR_FAIL"),
                           thread="releases")
        plain = self.add_feed("Plain", 1, self.chat.hook("R1"))
        self.prepare([own, s1, s2, plain])
        self.once()

        messages = {m["text"].split("\n")[0]: m for m in self.chat.in_space("R1")}
        self.assertEqual(len(messages), 5)
        own1, own2 = messages["[Own] *Entry 1*"], messages["[Own] *Entry 2*"]
        self.assertEqual(own1["thread"], own2["thread"])
        self.assertTrue(own1["thread"].startswith("spaces/R1/threads/k-tarnwick-feed-"), own1["thread"])
        self.assertEqual(messages["[S1] *Entry 1*"]["thread"], "spaces/R1/threads/k-releases")
        # The operator's own option stays, so the sink keeps that post out
        # of the shared thread.
        self.assertNotEqual(messages["[S2] *Entry 1*"]["thread"], "spaces/R1/threads/k-releases")
        self.assertNotIn("k-", messages["[Plain] *Entry 1*"]["thread"])

        targets = {json.loads(b)["text"].split("\n")[0]: (t, json.loads(b)) for _, _, t, b in self.chat.received}
        target, body = targets["[S2] *Entry 1*"]
        self.assertEqual(parse_qs(urlsplit(target).query)["messageReplyOption"], ["REPLY_MESSAGE_OR_FAIL"])
        self.assertEqual(body["thread"], {"threadKey": "releases"})
        target, body = targets["[S1] *Entry 1*"]
        self.assertEqual(parse_qs(urlsplit(target).query)["messageReplyOption"], [REPLY])

        # The thread survives a relabelling: it is keyed by the feed's state key.
        own["label"] = "Renamed"
        self.feeds.set("/Own.xml", rss(make_items(1, 3)))
        self.work.write_feeds([own, s1, s2, plain])
        self.once()
        self.assertEqual(self.chat.in_space("R1")[-1]["thread"], own1["thread"])

    def test_a_burst_notice_goes_into_the_feeds_thread(self):
        feed = self.add_feed("B", 4, self.chat.hook("R1"), thread="feed", max_burst=2)
        self.prepare([feed])
        run = self.once()
        self.assertEqual(len(run.lines("burst guard: holding off")), 1, run.stdout)
        messages = self.chat.in_space("R1")
        self.assertEqual(len(messages), 1)
        self.assertIn("*B*", messages[0]["text"])
        self.assertTrue(messages[0]["thread"].startswith("spaces/R1/threads/k-tarnwick-feed-"))

    def test_with_nothing_configured_the_request_is_byte_identical_to_the_plain_one(self):
        feed = self.add_feed("A", 1, self.chat.hook("R1"))
        self.prepare([feed])
        self.once()
        self.assertEqual(len(self.chat.received), 1)
        _, _, target, body = self.chat.received[0]
        self.assertEqual(target, "/v1/spaces/R1/messages?key=KEYSECRET&token=TOKENSECRET")
        text = json.loads(body)["text"]
        self.assertTrue(text.startswith("[A] *Entry 1*\n"), text)
        self.assertEqual(body, b'{"text":' + json.dumps(text, ensure_ascii=False).encode() + b"}")
        method, _, headers, _ = self.chat.requests[0]
        self.assertEqual(method, "POST")
        self.assertEqual(headers["Content-Type"], "application/json")


class RoomPacingTest(DeliveryTest):
    def test_three_feeds_into_one_room_never_exceed_its_quota_while_another_room_posts_on(self):
        # Feed order A (R1), D (R2, two entries), B and C (R1): with a quota of
        # two, C must wait for A's post to leave the window; D's second post
        # must not wait for anything.
        a = self.add_feed("A", 1, self.chat.hook("R1", key="KA"))
        d = self.add_feed("D", 2, self.chat.hook("R2"))
        b = self.add_feed("B", 1, self.chat.hook("R1", key="KB"))
        c = self.add_feed("C", 1, self.chat.hook("R1", key="KC"))
        self.prepare([a, d, b, c])
        self.chat.quota = {"R1": (2, 60), "R2": (2, 60)}
        start = time.monotonic()
        run = self.once(ROOM_POSTS_PER_MINUTE="2")
        self.assertEqual(run.stdout.count("Google Chat quota reached"), 0, run.stdout)

        r1, r2 = self.chat.times("R1"), self.chat.times("R2")
        self.assertEqual(len(r1), 3)
        self.assertEqual(len(r2), 2)
        for times in (r1, r2):
            for i in range(2, len(times)):
                self.assertGreaterEqual(times[i] - times[i - 2], 60.0, times)
        self.assertLess(r2[1] - start, 30, "room R2 waited for room R1")
        self.assertEqual(len(self.chat.messages), 5)

    def test_ctrl_c_ends_a_wait_for_the_room(self):
        a = self.add_feed("A", 2, self.chat.hook("R1"))
        self.prepare([a])
        proc = self.work.start(ROOM_POSTS_PER_MINUTE="1", POLL_INTERVAL_MINUTES="1")
        self.addCleanup(stop, proc)
        out = LineReader(proc)
        self.assertTrue(wait_for(lambda: out.count("posted") == 1, timeout=30), out.text())
        time.sleep(0.5)
        start = time.monotonic()
        proc.send_signal(signal.SIGINT)
        self.assertEqual(proc.wait(timeout=10), 0)
        self.assertLess(time.monotonic() - start, 5)
        out.thread.join(timeout=5)
        self.assertEqual(len(self.chat.messages), 1)
        self.assertEqual(set(self.work.state()["feeds"][a["url"]]["seen"]), {"/posts/1"})


class QuotaHoldTest(DeliveryTest):
    def test_a_quota_answer_holds_every_feed_of_the_room_across_passes_until_its_retry_after(self):
        a = self.add_feed("A", 1, self.chat.hook("R1", key="KA"))
        b = self.add_feed("B", 1, self.chat.hook("R1", key="KB"))
        c = self.add_feed("C", 1, self.chat.hook("R2"))
        self.prepare([a, b, c])
        self.chat.fail_next = {"R1": [75]}
        proc = self.work.start(POLL_INTERVAL_MINUTES="1")
        self.addCleanup(stop, proc)
        out = LineReader(proc)
        held = "Google Chat room held after its quota answer; pausing until next cycle"

        # Pass 1: A meets the quota, B is held without a request, C posts.
        self.assertTrue(wait_for(lambda: out.count("posted") == 1, timeout=30), out.text())
        self.assertEqual(out.count("Google Chat quota reached"), 1, out.text())
        self.assertEqual(out.count(held + " feed=B"), 1, out.text())
        self.assertEqual(len(self.chat.times("R1")), 1)

        # Pass 2, a minute on and inside the 75 seconds: C's new entry goes
        # out, nothing reaches R1.
        self.feeds.set("/C.xml", rss(make_items(1, 2)))
        self.assertTrue(wait_for(lambda: out.count("posted") == 2, timeout=90), out.text())
        self.assertEqual(out.count(held + " feed=A"), 1, out.text())
        self.assertEqual(out.count(held + " feed=B"), 2, out.text())
        self.assertEqual(len(self.chat.times("R1")), 1)

        # Pass 3, past it: A and B post.
        self.assertTrue(wait_for(lambda: out.count("posted") == 4, timeout=90), out.text())
        proc.send_signal(signal.SIGINT)
        self.assertEqual(proc.wait(timeout=10), 0)
        out.thread.join(timeout=5)
        r1 = self.chat.times("R1")
        self.assertEqual(len(r1), 3)
        self.assertGreaterEqual(r1[1] - r1[0], 75)
        self.assertEqual(sorted(m["text"].split("\n")[0] for m in self.chat.in_space("R1")), ["[A] *Entry 1*", "[B] *Entry 1*"])
        state = self.work.state()["feeds"]
        self.assertEqual(state[a["url"]]["seen"], ["/posts/1"])
        self.assertEqual(state[b["url"]]["seen"], ["/posts/1"])


class IdempotentPostsTest(DeliveryTest):
    def test_an_answer_slower_than_the_client_timeout_ends_with_one_message_and_the_entry_recorded(self):
        feed = self.add_feed("A", 1, self.chat.hook("R1"))
        self.prepare([feed])
        self.chat.slow_first = 33  # the client gives up after 30 seconds
        run = self.once(IDEMPOTENT_POSTS="true")
        self.assertEqual(len(run.lines("post failed; will retry")), 1, run.stdout)
        self.assertEqual(self.work.state()["feeds"][feed["url"]]["seen"], [])
        self.assertEqual(len(self.chat.messages), 1, "the first post did reach the room")

        run = self.once(IDEMPOTENT_POSTS="true")
        self.assertEqual(len(run.lines("posted")), 1, run.stdout)
        self.assertEqual(len(self.chat.received), 2)
        first, second = (urlsplit(t).query for _, _, t, _ in self.chat.received)
        self.assertEqual(parse_qs(first)["requestId"], parse_qs(second)["requestId"])
        self.assertEqual(len(self.chat.messages), 1)
        self.assertEqual(self.work.state()["feeds"][feed["url"]]["seen"], ["/posts/1"])

    def test_sigkill_during_a_post_then_a_restart_ends_with_one_message(self):
        feed = self.add_feed("A", 1, self.chat.hook("R1"))
        self.prepare([feed])
        self.chat.hang = threading.Event()
        proc = self.work.start(IDEMPOTENT_POSTS="true", RUN_ONCE="true")
        self.addCleanup(stop, proc)
        self.assertTrue(wait_for(lambda: len(self.chat.received) == 1, timeout=30))
        proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=10)
        self.chat.hang.set()
        self.chat.hang = None
        self.assertEqual(len(self.chat.messages), 1)

        run = self.once(IDEMPOTENT_POSTS="true")
        self.assertEqual(len(run.lines("posted")), 1, run.stdout)
        self.assertEqual(len(self.chat.received), 2)
        self.assertEqual(len(self.chat.messages), 1)
        self.assertEqual(self.work.state()["feeds"][feed["url"]]["seen"], ["/posts/1"])

    def test_the_delivered_posts_debug_line_and_status_record_name_the_message_without_the_webhooks_secrets(self):
        feed = self.add_feed("A", 1, self.chat.hook("R1"))
        self.prepare([feed])
        run = self.once(TARNWICK_LOG="debug")
        posted = [l for l in run.lines("entry verdict") if "verdict=posted" in l]
        self.assertEqual(len(posted), 1, run.stdout)
        self.assertIn("message=spaces/R1/messages/m1.m1", posted[0])
        # The status record beside the state file names it too.
        with open(os.path.join(self.work.path, "status.json"), encoding="utf-8") as f:
            record = json.load(f)
        self.assertEqual([f["last_message"] for f in record["feeds"]], ["spaces/R1/messages/m1.m1"])
        self.assertNotIn("KEYSECRET", json.dumps(record))


if __name__ == "__main__":
    unittest.main()
