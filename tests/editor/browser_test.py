"""Browser tests: headless Chromium (Debian's chromium and chromium-driver,
driven through python3-selenium) uses the real editor page against a
loopback feed server. Screenshots of the main page and of a preview are kept
in TARNWICK_EDITOR_ARTEFACTS."""

import json
import os
import shutil
import tempfile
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
        d.save_screenshot(os.path.join(ARTEFACTS, "editor-main.png"))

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
        self.css("#feeds-table tbody tr[data-index='2'] button.edit").click()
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

    def test_a_broken_value_is_shown_at_its_field(self):
        d = self.driver
        d.get(self.editor.url)
        self.wait.until(lambda _: d.find_elements(By.CSS_SELECTOR, "#feeds-table tbody tr[data-index]"))
        with open(self.work.feeds_file, encoding="utf-8") as f:
            before = f.read()
        self.css("#feeds-table tbody tr[data-index='0'] button.edit").click()
        self.wait_for("#f-max_burst").send_keys("-4")
        self.css("#save").click()
        error = self.wait_for(".field.has-error .field-error")
        self.assertIn("invalid value: integer `-4`, expected u64 at line", error.text)
        self.assertEqual(self.css(".field.has-error").get_attribute("data-path"), "max_burst")
        with open(self.work.feeds_file, encoding="utf-8") as f:
            self.assertEqual(f.read(), before)


if __name__ == "__main__":
    unittest.main()
