"""Browser tests: headless Chromium (Debian's chromium and chromium-driver,
driven through python3-selenium) uses the real editor page against a
loopback feed server. Screenshots of the main page and of a preview are kept
in TARNWICK_EDITOR_ARTEFACTS."""

import json
import os
import shutil
import tempfile
import time
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait

from editor_harness import Editor, FeedServer, Workdir, make_items, rss

ARTEFACTS = os.environ.get("TARNWICK_EDITOR_ARTEFACTS") or tempfile.gettempdir()
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
AXE_JS = os.environ.get("TARNWICK_AXE_JS") or "/usr/local/lib/tarnwick-test/node_modules/axe-core/axe.min.js"
HOOK = "https://chat.example.invalid/v1/spaces/ROOM/messages?key=BROWSERKEY&token=BROWSERTOKEN"


def start_browser(profile_dir):
    opts = Options()
    opts.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1360,1000", "--user-data-dir=" + profile_dir, "--no-first-run",
                "--disable-extensions", "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--disable-default-apps", "--disable-domain-reliability", "--no-pings",
                "--disable-client-side-phishing-detection", "--metrics-recording-only",
                "--disable-features=Translate,OptimizationHints,MediaRouter,AutofillServerCommunication",
                # Loopback only: every other address goes to a closed local
                # proxy port, and no other name resolves.
                "--proxy-server=http://127.0.0.1:9",
                "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1"):
        opts.add_argument(arg)
    service = Service(executable_path=CHROMEDRIVER, port=0)
    return webdriver.Chrome(service=service, options=opts)


class BrowserTest(unittest.TestCase):
    def setUp(self):
        self.work = Workdir()
        self.addCleanup(self.work.tmp.cleanup)
        self.feeds = FeedServer()
        self.addCleanup(self.feeds.close)
        items = make_items(1, 3)  # Entry 3, Entry 2, Entry 1
        items[0]["title"] = "Entry 3: Rust 1.92 released"
        self.feeds.set("/news.xml", rss(items, title="Loopback news"))
        self.feed_url = self.feeds.url("/news.xml")
        with open(self.work.feeds_file, "w", encoding="utf-8") as f:
            json.dump({"feeds": [
                {"url": self.feeds.url("/existing.xml"), "label": "Existing", "webhook": HOOK,
                 "exclude_categories": ["sponsored"], "x_kept": {"by": "hand"}},
                {"url": self.feeds.url("/paused.xml"), "label": "Paused feed", "enabled": False},
            ], "watchlist": [{"label": "Example site", "site": self.feeds.url("/site/")}]}, f, indent=2)
        self.work.write_state({
            "feeds": {self.feeds.url("/existing.xml"): {"seen": ["/a", "/b", "/c"], "fail_streak": 2},
                      self.feed_url: {"seen": ["/posts/1"]}},
            "seeded": [self.feeds.url("/existing.xml"), self.feed_url],
            "watch": {self.feeds.url("/site/"): {"last_checked": 1765000000, "found": None}},
        })
        self.editor = Editor(self.work)
        self.addCleanup(self.editor.stop)
        profile = tempfile.TemporaryDirectory(prefix="tarnwick-chromium-")
        self.addCleanup(profile.cleanup)
        self.driver = start_browser(profile.name)
        self.addCleanup(self.quit_browser)
        self.wait = WebDriverWait(self.driver, 20)
        os.makedirs(ARTEFACTS, exist_ok=True)

    def quit_browser(self):
        service = self.driver.service
        self.driver.quit()
        if service.process and service.process.poll() is None:
            service.process.kill()
            service.process.wait()

    def css(self, selector):
        return self.driver.find_element(By.CSS_SELECTOR, selector)

    def wait_for(self, selector):
        return self.wait.until(EC.visibility_of_element_located((By.CSS_SELECTOR, selector)))

    def verdicts(self):
        rows = self.driver.find_elements(By.CSS_SELECTOR, "#preview-table tbody tr")
        return [(r.find_element(By.CSS_SELECTOR, ".entry-title").text, r.find_element(By.CSS_SELECTOR, ".verdict").text)
                for r in rows]

    def open_group(self, title):
        for summary in self.driver.find_elements(By.CSS_SELECTOR, "#editor-form details.group > summary"):
            if summary.text == title:
                if summary.find_element(By.XPATH, "..").get_attribute("open") is None:
                    summary.click()
                return
        raise AssertionError("no group " + title)

    def preview(self):
        self.css("#editor-preview").click()
        self.wait.until(lambda d: not self.css("#preview").get_attribute("hidden") and self.verdicts())
        return self.verdicts()

    def test_add_preview_save_then_filter(self):
        d = self.driver
        d.get(self.editor.url)
        self.wait.until(lambda _: len(d.find_elements(By.CSS_SELECTOR, "#feeds-table tbody tr[data-index]")) == 2)
        self.assertEqual(d.current_url, f"http://127.0.0.1:{self.editor.port}/", "the token leaves the address bar")
        page = d.page_source
        self.assertNotIn("BROWSERKEY", page)
        self.assertIn("seen 3", self.css("#feeds-table tbody tr[data-index='0'] .state").text)

        # Add a feed pointing at the loopback feed server and preview it.
        self.css("#add-feed").click()
        self.wait_for("#f-url").send_keys(self.feed_url)
        self.css("#f-label").send_keys("News")
        self.assertEqual(self.preview(), [("Entry 3: Rust 1.92 released", "would post"), ("Entry 2", "would post"),
                                          ("Entry 1", "already seen")])
        message = self.css("#preview-table tbody tr:first-child pre.message").text
        self.assertTrue(message.startswith("[News] *Entry 3: Rust 1.92 released*"), message)
        d.save_screenshot(os.path.join(ARTEFACTS, "editor-preview.png"))

        self.css("#editor-apply").click()
        self.css("#save").click()
        self.wait.until(lambda _: self.css("#status").text.startswith("Saved"))
        with open(self.work.feeds_file, encoding="utf-8") as f:
            doc = json.load(f)
        self.assertEqual(doc["feeds"][2], {"url": self.feed_url, "label": "News"})
        self.assertEqual(doc["feeds"][0]["webhook"], HOOK)
        self.assertEqual(doc["feeds"][0]["x_kept"], {"by": "hand"})
        self.assertNotIn("error", self.editor.load(), "the saved file reads")

        # Edit a filter of the saved feed: the preview's verdicts follow.
        self.wait.until(lambda _: len(d.find_elements(By.CSS_SELECTOR, "#feeds-table tbody tr[data-index]")) == 3)
        # Saved, the feed is found in the state by the key the server gives it.
        self.assertIn("seen 1", self.css("#feeds-table tbody tr[data-index='2'] .state").text)
        self.css("#feeds-table tbody tr[data-index='2'] button.edit").click()
        self.wait_for("#f-url")
        self.open_group("What to post")
        self.wait_for("#f-exclude_titles").send_keys("rust")
        self.assertEqual(self.preview(), [("Entry 3: Rust 1.92 released", 'filtered (exclude_titles matched "rust")'),
                                          ("Entry 2", "would post"), ("Entry 1", "already seen")])
        self.css("#editor-apply").click()
        self.css("#save").click()
        self.wait.until(lambda _: self.css("#status").text.startswith("Saved"))
        with open(self.work.feeds_file, encoding="utf-8") as f:
            self.assertEqual(json.load(f)["feeds"][2]["exclude_titles"], ["rust"])
        # A script or style refused by the Content-Security-Policy would show here.
        self.assertEqual([e for e in d.get_log("browser") if e["level"] == "SEVERE"], [])

    def test_the_form_is_grouped_in_plain_words(self):
        d = self.driver
        d.get(self.editor.url)
        self.wait.until(lambda _: d.find_elements(By.CSS_SELECTOR, "#feeds-table tbody tr[data-index]"))
        self.css("#feeds-table tbody tr[data-index='0'] button.edit").click()
        self.wait_for("#f-url")
        groups = d.find_elements(By.CSS_SELECTOR, "#editor-form details.group")
        self.assertEqual([g.find_element(By.TAG_NAME, "summary").text for g in groups],
                         ["The feed", "What to post", "How it looks", "Advanced"])
        self.assertEqual([g.get_attribute("open") is not None for g in groups], [True, False, False, False])
        self.assertFalse(d.execute_script("return document.getElementById('f-max_burst').checkVisibility()"),
                         "a closed group's fields are hidden")
        self.assertTrue(d.execute_script("return document.getElementById('f-url').checkVisibility()"))
        label = self.css("label[for='f-url']")
        self.assertEqual(label.text, "Feed address url")
        self.assertEqual(label.find_element(By.CSS_SELECTOR, "code.key").text, "url")
        d.save_screenshot(os.path.join(ARTEFACTS, "editor-form.png"))

    def test_a_broken_value_is_explained_at_its_field_before_saving(self):
        d = self.driver
        d.get(self.editor.url)
        self.wait.until(lambda _: d.find_elements(By.CSS_SELECTOR, "#feeds-table tbody tr[data-index]"))
        with open(self.work.feeds_file, encoding="utf-8") as f:
            before = f.read()
        self.css("#feeds-table tbody tr[data-index='0'] button.edit").click()
        self.wait_for("#f-url")
        self.open_group("Advanced")
        self.wait_for("#f-max_burst").send_keys("-4")
        error = self.wait_for(".field.has-error .field-error")
        self.assertEqual(error.text, "Give a whole number, 0 or more, or leave it empty for the default (12).")
        self.assertEqual(self.css(".field.has-error").get_attribute("data-path"), "max_burst")
        self.assertEqual(self.css("#f-max_burst").get_attribute("aria-invalid"), "true")
        self.css("#save").click()
        self.assertIn("mend the field marked in red", self.css("#status").text)
        with open(self.work.feeds_file, encoding="utf-8") as f:
            self.assertEqual(f.read(), before)

        # "Done" refuses a feed without an address; a second feed with an
        # existing address is flagged.
        self.css("#editor-cancel").click()
        self.css("#add-feed").click()
        self.wait_for("#f-url")
        self.css("#editor-apply").click()
        self.assertIn("A feed needs its address", self.wait_for(".field.has-error .field-error").text)
        self.css("#f-url").send_keys(self.feeds.url("/existing.xml"))
        self.css("#editor-apply").click()
        self.wait.until(lambda _: "would share what was seen" in self.css("#status").text)

    def test_first_start_and_the_health_of_each_feed(self):
        d = self.driver
        status_file = os.path.join(self.work.path, "status.json")
        with open(os.path.join(os.path.dirname(__file__), "data", "status.json"), encoding="utf-8") as f:
            fixture = f.read()
        now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        later = time.gmtime(time.time() + 3600)
        with open(status_file, "w", encoding="utf-8") as f:
            f.write(fixture.replace("@END@", now).replace("@ALPHA@", self.feeds.url("/existing.xml"))
                    .replace("@LATER@", time.strftime("%Y-%m-%dT%H:%M:%SZ", later)))
        d.get(self.editor.url)
        self.wait.until(lambda _: d.find_elements(By.CSS_SELECTOR, "#feeds-table tbody tr[data-index]"))
        health = self.css("#feeds-table tbody tr[data-index='0'] .health").text
        self.assertIn("last success 2026-12-17 13:39:58 UTC", health)
        self.assertIn("3 pending", health)
        self.assertIn("room spaces/AAAA", health)
        self.assertIn(time.strftime("waiting until %Y-%m-%d %H:%M:%S UTC (Cache-Control max-age)", later), health)
        self.assertIn("last finished a pass at", self.css("#service-health").text)
        d.save_screenshot(os.path.join(ARTEFACTS, "editor-main.png"))

        # An empty feeds file, and no status record: the service has not run.
        os.remove(status_file)
        with open(self.work.feeds_file, "w", encoding="utf-8") as f:
            f.write('{"feeds": []}')
        self.css("#reload").click()
        self.wait_for("#first-start")
        self.assertFalse(self.css("#feeds-table").is_displayed())
        self.assertIn("has not run yet", self.css("#service-health").text)
        d.save_screenshot(os.path.join(ARTEFACTS, "editor-first-start.png"))
        self.css("#first-add").click()
        self.assertTrue(self.wait_for("#f-url").is_displayed())


    def edit_label(self, index, text):
        self.css(f"#feeds-table tbody tr[data-index='{index}'] button.edit").click()
        field = self.wait_for("#f-label")
        field.clear()
        field.send_keys(text)
        self.css("#editor-apply").click()

    def test_a_save_that_meets_a_changed_file_merges_both_sides(self):
        d = self.driver
        d.get(self.editor.url)
        self.wait.until(lambda _: d.find_elements(By.CSS_SELECTOR, "#feeds-table tbody tr[data-index]"))
        self.edit_label(0, "Mine")
        # Meanwhile, by hand: another field of the same feed, another feed,
        # and a new one.
        with open(self.work.feeds_file, encoding="utf-8") as f:
            doc = json.load(f)
        doc["feeds"][0]["exclude_categories"] = ["sponsored", "ads"]
        doc["feeds"][1]["label"] = "Theirs"
        doc["feeds"].append({"url": self.feeds.url("/added.xml")})
        with open(self.work.feeds_file, "w", encoding="utf-8") as f:
            json.dump(doc, f)
        self.css("#save").click()
        self.wait_for("#conflict")
        disk = self.css("#conflict-disk").text
        self.assertIn("Skip these categories", disk)
        self.assertIn("added " + self.feeds.url("/added.xml"), disk)
        self.assertFalse(self.css("#conflict-both-box").is_displayed())
        d.save_screenshot(os.path.join(ARTEFACTS, "editor-merge.png"))
        self.css("#conflict-apply").click()
        self.css("#save").click()
        self.wait.until(lambda _: self.css("#status").text.startswith("Saved"))
        with open(self.work.feeds_file, encoding="utf-8") as f:
            saved = json.load(f)
        self.assertEqual([(x.get("label"), x.get("exclude_categories")) for x in saved["feeds"]],
                         [("Mine", ["sponsored", "ads"]), ("Theirs", None), (None, None)])
        self.assertEqual(saved["feeds"][0]["webhook"], HOOK)
        self.assertEqual(saved["feeds"][0]["x_kept"], {"by": "hand"})

        # Both sides change the same field: refused, nothing written.
        self.wait.until(lambda _: len(d.find_elements(By.CSS_SELECTOR, "#feeds-table tbody tr[data-index]")) == 3)
        self.edit_label(0, "Mine again")
        saved["feeds"][0]["label"] = "Theirs too"
        with open(self.work.feeds_file, "w", encoding="utf-8") as f:
            json.dump(saved, f)
        with open(self.work.feeds_file, encoding="utf-8") as f:
            before = f.read()
        self.css("#save").click()
        self.wait_for("#conflict-both-box")
        self.assertIn("changed on both sides", self.css("#conflict-both").text)
        self.assertFalse(self.css("#conflict-apply").is_displayed())
        with open(self.work.feeds_file, encoding="utf-8") as f:
            self.assertEqual(f.read(), before)

    def test_opml_import_and_export_round_trip(self):
        d = self.driver
        opml = os.path.join(self.work.path, "reader.opml")
        with open(opml, "w", encoding="utf-8") as f:
            f.write(f"""<?xml version="1.0"?><opml version="1.0"><head/><body><outline text="Folder">
<outline type="rss" text="Existing again" xmlUrl="{self.feeds.url('/existing.xml')}"/>
<outline type="rss" text="News &amp; more" xmlUrl="{self.feed_url}"/></outline></body></opml>""")
        d.get(self.editor.url)
        self.wait.until(lambda _: len(d.find_elements(By.CSS_SELECTOR, "#feeds-table tbody tr[data-index]")) == 2)
        self.css("#opml-file").send_keys(opml)
        add = self.wait_for("#opml-add")
        self.assertEqual(add.text, "Add the 1 new feed")
        self.assertIn("already present: skipped", self.css("#opml-result li.opml-present").text)
        d.save_screenshot(os.path.join(ARTEFACTS, "editor-opml.png"))
        add.click()
        self.css("#save").click()
        self.wait.until(lambda _: self.css("#status").text.startswith("Saved"))
        with open(self.work.feeds_file, encoding="utf-8") as f:
            self.assertEqual(json.load(f)["feeds"][2], {"url": self.feed_url, "label": "News & more"})
        # The export link gives the saved feeds back as OPML.
        self.assertEqual(self.css("#opml-export").get_attribute("href"), f"http://127.0.0.1:{self.editor.port}/api/opml")
        status, _, exported = self.editor.request("GET", "/api/opml")
        self.assertEqual(status, 200)
        self.assertIn(f'text="News &amp; more" title="News &amp; more" xmlUrl="{self.feed_url}"', exported)
        self.assertEqual(exported.count("<outline "), 3)

    def axe_violations(self):
        """The serious and critical violations axe-core finds in the page as
        it is now."""
        with open(AXE_JS, encoding="utf-8") as f:
            self.driver.execute_script(f.read())
        self.driver.set_script_timeout(60)
        found = self.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            axe.run(document, {resultTypes: ["violations"]})
              .then((r) => done(r.violations.map((v) => ({id: v.id, impact: v.impact, help: v.help,
                                                           nodes: v.nodes.map((n) => n.target.join(" "))}))))
              .catch((e) => done([{id: "axe failed", impact: "critical", help: String(e), nodes: []}]));""")
        return [v for v in found if v["impact"] in ("serious", "critical")]

    def test_accessible_by_keyboard_and_screen_reader_and_in_a_narrow_window(self):
        self.assertTrue(os.path.exists(AXE_JS), "axe-core is missing: run scripts/install-deps.sh")
        d = self.driver
        d.set_window_size(800, 1000)
        d.get(self.editor.url)
        self.wait.until(lambda _: d.find_elements(By.CSS_SELECTOR, "#feeds-table tbody tr[data-index]"))
        self.assertEqual(self.axe_violations(), [], "main page")
        self.css("#feeds-table tbody tr[data-index='0'] button.edit").click()
        self.wait_for("#f-url")
        for title in ("What to post", "How it looks", "Advanced"):
            self.open_group(title)
        self.assertEqual(self.axe_violations(), [], "the feed form, every group open")
        # Nothing wider than the window: no overlap, no sideways scrolling.
        self.assertLessEqual(d.execute_script("return document.documentElement.scrollWidth"),
                             d.execute_script("return document.documentElement.clientWidth"))
        # Every control has a label.
        unlabelled = d.execute_script("""
            return [...document.querySelectorAll("input, select, textarea")]
              .filter((c) => !c.hidden && !(c.labels && c.labels.length) && !c.getAttribute("aria-label"))
              .map((c) => c.id || c.name);""")
        self.assertEqual(unlabelled, [])
        d.save_screenshot(os.path.join(ARTEFACTS, "editor-narrow.png"))


if __name__ == "__main__":
    unittest.main()
