"""The manual pages: they render without a warning, and they name every
environment variable and feeds-file key that the code reads (both lists
are taken from the sources, so a new variable or key fails here until it is
documented)."""

import glob
import json
import os
import re
import shutil
import subprocess
import unittest

from feeds_fields import feeds_file_fields

SOURCE = os.environ["TARNWICK_SOURCE_DIR"]
PAGES = {"tarnwick.1": os.path.join(SOURCE, "man", "tarnwick.1"),
         "tarnwick-feeds.5": os.path.join(SOURCE, "man", "tarnwick-feeds.5"),
         "tarnwick-status.5": os.path.join(SOURCE, "man", "tarnwick-status.5"),
         "tarnwick-editor.1": os.path.join(SOURCE, "man", "tarnwick-editor.1")}


def page_text(name):
    with open(PAGES[name], encoding="utf-8") as f:
        return f.read().replace("\\-", "-")


# tarnwick-editor is a program of its own, documented in its own page.
EDITOR_DIR = os.path.join(SOURCE, "src", "editor") + os.sep


def sources(pattern, editor=False):
    """The files of the tarnwick program, or with editor those of
    tarnwick-editor, matching pattern."""
    for path in sorted(glob.glob(os.path.join(SOURCE, "src", "**", pattern), recursive=True)):
        if path.startswith(EDITOR_DIR) != editor:
            continue
        with open(path, encoding="utf-8") as f:
            yield path, f.read()


def environment_variables(editor=False):
    """Names passed as literals to getenv or to the env_* helpers."""
    names = set()
    call = re.compile(r'\b(?:std::)?(?:getenv|secure_getenv|env_\w+)\(\s*"([A-Za-z_][A-Za-z0-9_]*)"')
    for _, text in list(sources("*.cpp", editor)) + list(sources("*.h", editor)):
        names.update(call.findall(text))
    return names


def undocumented(names, page):
    text = page_text(page)
    return sorted(n for n in names if not re.search(r"(?<![A-Za-z0-9_])" + n + r"(?![A-Za-z0-9_])", text))


def feeds_file_keys():
    """Every key of the feeds-file reader's table, and the dedup values,
    which the page names too."""
    keys = {key for fields in feeds_file_fields().values() for key, _, _ in fields}
    return keys | {"guid"}


class ManPagesTest(unittest.TestCase):
    def test_pages_render_without_warnings(self):
        if shutil.which("man") is None:
            self.skipTest("man is not installed")
        for name, path in PAGES.items():
            with self.subTest(page=name):
                proc = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", path], capture_output=True,
                                      text=True, env={"PATH": os.environ["PATH"], "MANWIDTH": "80", "LANG": "C.UTF-8"})
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertEqual(proc.stderr, "")
                self.assertIn("NAME", proc.stdout)

    def test_every_environment_variable_read_is_documented(self):
        names = environment_variables()
        # Guards against a pattern that silently stopped matching.
        self.assertGreaterEqual(len(names), 12, names)
        self.assertTrue({"FEEDS_FILE", "GCHAT_WEBHOOK_URL", "TARNWICK_LOG", "JOURNAL_STREAM"} <= names, names)
        self.assertEqual(undocumented(names, "tarnwick.1"), [], "environment variables missing from tarnwick(1)")

    def test_every_environment_variable_the_editor_reads_is_documented(self):
        names = environment_variables(editor=True)
        self.assertTrue({"EDITOR_TOKEN", "EDITOR_URL_FILE"} <= names, names)
        # The files and limits it shares with the service come through the
        # service's settings reader.
        names |= {"FEEDS_FILE", "STATE_FILE", "STATUS_FILE", "MAX_BODY_MB"}
        self.assertEqual(undocumented(names, "tarnwick-editor.1"), [],
                         "environment variables missing from tarnwick-editor(1)")

    def test_every_feeds_file_key_is_documented(self):
        keys = feeds_file_keys()
        self.assertGreaterEqual(len(keys), 30, keys)
        self.assertTrue({"feeds", "url", "digest_item_chars", "candidates", "summary_after"} <= keys, keys)
        page = page_text("tarnwick-feeds.5")
        missing = sorted(k for k in keys if not re.search(r"(?<![a-z0-9_])" + k + r"(?![a-z0-9_])", page))
        self.assertEqual(missing, [], "feeds-file keys missing from tarnwick-feeds(5)")

    def test_every_status_record_key_is_documented(self):
        with open(os.path.join(SOURCE, "schema", "status.schema.json"), encoding="utf-8") as f:
            schema = json.load(f)
        keys = set()

        def walk(node):
            if isinstance(node, dict):
                keys.update(k for k in node.get("properties", {}))
                for v in node.values():
                    walk(v)
            elif isinstance(node, list):
                for v in node:
                    walk(v)

        walk(schema)
        self.assertTrue({"fail_streak", "last_429", "not_modified", "invalid_since"} <= keys, keys)
        page = page_text("tarnwick-status.5")
        missing = sorted(k for k in keys if not re.search(r"(?<![a-z0-9_])" + k + r"(?![a-z0-9_])", page))
        self.assertEqual(missing, [], "status record keys missing from tarnwick-status(5)")


if __name__ == "__main__":
    unittest.main()
