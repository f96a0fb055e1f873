"""The JSON Schema of the feeds file against the service's own reader:
every example file and a table of broken and borderline files must get the
same verdict from both (the reader's verdict is `tarnwick --check`)."""

import decimal
import glob
import json
import os
import re
import subprocess
import tempfile
import unittest

import jsonschema

from feeds_fields import feeds_file_fields

SOURCE = os.environ["TARNWICK_SOURCE_DIR"]
BINARY = os.environ["TARNWICK_BINARY"]
U64_MAX = 2**64 - 1
I64_MIN = -(2**63)


def strict_json(text):
    """Parses text with the document rules a JSON Schema cannot state (the
    schema's description lists them): no duplicate keys, no byte-order mark,
    no NaN or Infinity, at most 128 levels of nesting, and numbers kept as
    written, so that 1.0 is not an integer."""
    if text.startswith("\ufeff"):
        raise ValueError("byte-order mark")

    def no_duplicates(pairs):
        keys = [k for k, _ in pairs]
        if len(keys) != len(set(keys)):
            raise ValueError("duplicate key")
        return dict(pairs)

    def no_constants(name):
        raise ValueError(name)

    value = json.loads(text, object_pairs_hook=no_duplicates, parse_float=decimal.Decimal,
                       parse_constant=no_constants)

    def depth(v):
        if isinstance(v, dict):
            return 1 + max((depth(x) for x in v.values()), default=0)
        if isinstance(v, list):
            return 1 + max((depth(x) for x in v), default=0)
        return 0

    if depth(value) > 128:
        raise ValueError("nesting")
    return value


def feed(**keys):
    f = {"url": "https://example.org/feed.xml"}
    f.update(keys)
    return f


def doc(*feeds, **top):
    d = {"feeds": list(feeds)}
    d.update(top)
    return json.dumps(d)


# (name, document text, accepted)
CASES = [
    ("only feeds", '{"feeds": []}', True),
    ("empty object", "{}", False),
    ("not an object", "[]", False),
    ("feeds not an array", '{"feeds": {}}', False),
    ("feeds null", '{"feeds": null}', False),
    ("unknown keys everywhere", doc(feed(extra=[1, {"x": None}], page_watch={"zz": 1},
                                        digest_sections=[{"name": "a", "other": True}]),
                                   watchlist=[{"label": "a", "site": "b", "more": 0}], unknown={"a": 1}), True),
    ("$schema of any type", '{"$schema": 5, "feeds": []}', True),
    ("feed without url", doc({"label": "x"}), False),
    ("url null", doc({"url": None}), False),
    ("url a number", doc({"url": 5}), False),
    ("empty url", doc({"url": ""}), True),
    ("every nullable key null", doc(feed(label=None, webhook=None, max_age_days=None, body_chars=None,
                                         max_burst=None, note=None, dedup_group=None, page_watch=None,
                                         thread=None)), True),
    ("thread a number", doc(feed(thread=7)), False),
    ("enabled null", doc(feed(enabled=None)), False),
    ("enabled a string", doc(feed(enabled="true")), False),
    ("expand_headlines a number", doc(feed(expand_headlines=1)), False),
    ("dedup guid+date", doc(feed(dedup="guid+date")), True),
    ("dedup in capitals", doc(feed(dedup="GUID")), False),
    ("dedup null", doc(feed(dedup=None)), False),
    ("dedup a number", doc(feed(dedup=1)), False),
    ("list of strings null", doc(feed(include_titles=None)), False),
    ("list holding a number", doc(feed(exclude_text=["a", 1])), False),
    ("list a string", doc(feed(include_categories="news")), False),
    ("max_age_days minus one", doc(feed(max_age_days=-1)), True),
    ("max_age_days at the signed limits", doc(feed(max_age_days=I64_MIN), feed(max_age_days=2**63 - 1)), True),
    ("max_age_days past the signed limit", doc(feed(max_age_days=2**63)), False),
    ("body_chars negative", doc(feed(body_chars=-1)), False),
    ("body_chars at 2^64-1", doc(feed(body_chars=U64_MAX)), True),
    ("body_chars at 2^64", doc(feed(body_chars=U64_MAX + 1)), False),
    ("digest_item_chars a fraction", '{"feeds": [{"url": "u", "digest_item_chars": 1.5}]}', False),
    ("digest_item_chars written 1.0", '{"feeds": [{"url": "u", "digest_item_chars": 1.0}]}', False),
    ("max_burst in exponent form", '{"feeds": [{"url": "u", "max_burst": 1e2}]}', False),
    ("digest_max_chars null", doc(feed(digest_max_chars=None)), False),
    ("digest_max_chars zero", doc(feed(digest_max_chars=0)), True),
    ("watch_interval_hours zero", doc(watch_interval_hours=0), True),
    ("watch_interval_hours negative", doc(watch_interval_hours=-1), False),
    ("watch_interval_hours null", doc(watch_interval_hours=None), False),
    ("page_watch empty", doc(feed(page_watch={})), True),
    ("page_watch a list", doc(feed(page_watch=[])), False),
    ("page_watch headings null", doc(feed(page_watch={"headings": None})), False),
    ("page_watch link_prefix null", doc(feed(page_watch={"link_prefix": None})), True),
    ("digest section without name", doc(feed(digest_sections=[{"require": "x"}])), False),
    ("digest section name null", doc(feed(digest_sections=[{"name": None}])), False),
    ("digest_sections null", doc(feed(digest_sections=None)), False),
    ("watch without site", doc(watchlist=[{"label": "x"}]), False),
    ("watch without label", doc(watchlist=[{"site": "x"}]), False),
    ("watch notes null", doc(watchlist=[{"label": "x", "site": "y", "notes": None}]), True),
    ("watchlist null", doc(watchlist=None), False),
    ("a broken feed after good ones", doc(feed(), feed(), feed(body_chars="5")), False),
    ("duplicate key", '{"feeds": [], "feeds": []}', False),
    ("duplicate key in a feed", '{"feeds": [{"url": "a", "label": "x", "label": "y"}]}', False),
    ("byte-order mark", '\ufeff{"feeds": []}', False),
    ("trailing comma", '{"feeds": [],}', False),
    ("comment", '{"feeds": [] /* none */}', False),
    ("trailing text", '{"feeds": []} x', False),
    ("nesting 128 deep in an unknown key", '{"feeds": [], "x": ' + "[" * 127 + "]" * 127 + "}", True),
    ("nesting 129 deep in an unknown key", '{"feeds": [], "x": ' + "[" * 128 + "]" * 128 + "}", False),
    ("NaN in an unknown key", '{"feeds": [], "x": NaN}', False),
    ("escaped text", doc(feed(label="caf\u00e9 \u2603 \"q\"")), True),
]


def schema_accepts(validator, text):
    try:
        value = strict_json(text)
    except ValueError:
        return False
    return validator.is_valid(value)


def reader_accepts(text, workdir):
    path = os.path.join(workdir, "feeds.json")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    env = {"PATH": "/usr/bin:/bin", "FEEDS_FILE": path, "STATE_FILE": os.path.join(workdir, "none.json")}
    proc = subprocess.run([BINARY, "--check"], cwd=workdir, env=env, capture_output=True, text=True, timeout=60)
    if proc.returncode not in (0, 1):
        raise AssertionError(f"--check ended with {proc.returncode}: {proc.stderr}")
    # A file the reader takes may still be one from which nothing can be
    # posted (no enabled feed, no webhook): --check then ends with 1 too,
    # saying so, and the file is no less valid.
    unpostable = "nothing can be posted" in proc.stdout + proc.stderr
    return proc.returncode == 0 or unpostable, proc.stderr


class FeedsSchemaTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(os.path.join(SOURCE, "schema", "feeds.schema.json"), encoding="utf-8") as f:
            cls.schema = json.load(f)
        cls.validator = jsonschema.Draft202012Validator(cls.schema)

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="tarnwick-schema-")
        self.addCleanup(self.tmp.cleanup)

    def test_the_schema_is_a_valid_draft_2020_12_schema(self):
        self.assertEqual(self.schema["$schema"], "https://json-schema.org/draft/2020-12/schema")
        jsonschema.Draft202012Validator.check_schema(self.schema)

    def examples(self):
        paths = sorted(glob.glob(os.path.join(SOURCE, "examples", "*.json")))
        paths += sorted(glob.glob(os.path.join(SOURCE, "tests", "data", "feeds_file", "*.json")))
        out = []
        for p in paths:
            with open(p, encoding="utf-8") as f:
                out.append((os.path.relpath(p, SOURCE), f.read()))
        with open(os.path.join(SOURCE, "packaging", "feeds.json.in"), encoding="utf-8") as f:
            out.append(("packaging/feeds.json.in", re.sub(r"@\w+@", "/usr/share/tarnwick/feeds.schema.json", f.read())))
        with open(os.path.join(SOURCE, "man", "tarnwick-feeds.5"), encoding="utf-8") as f:
            page = f.read()
        m = re.search(r"^\.SH EXAMPLE\n\.EX\n(.*?)^\.EE$", page, re.S | re.M)
        self.assertIsNotNone(m, "tarnwick-feeds(5) has no example")
        out.append(("tarnwick-feeds(5) example", m.group(1).replace("\\-", "-").replace("\\e", "\\")))
        return out

    def test_every_example_is_valid_for_both(self):
        examples = self.examples()
        self.assertGreaterEqual(len(examples), 4)
        for name, text in examples:
            with self.subTest(example=name):
                self.assertTrue(schema_accepts(self.validator, text), name)
                ok, err = reader_accepts(text, self.tmp.name)
                self.assertTrue(ok, err)

    def test_the_example_names_the_schema(self):
        with open(os.path.join(SOURCE, "examples", "feeds.json"), encoding="utf-8") as f:
            example = json.load(f)
        target = os.path.normpath(os.path.join(SOURCE, "examples", example["$schema"]))
        self.assertEqual(target, os.path.join(SOURCE, "schema", "feeds.schema.json"))

    def test_the_schema_names_the_keys_of_the_readers_table(self):
        fields = feeds_file_fields()
        self.assertEqual(set(fields), {"document", "feed", "watch", "page_watch", "digest_section"})
        self.assertGreaterEqual(len(fields["feed"]), 21)
        for record, table in fields.items():
            with self.subTest(record=record):
                node = self.schema if record == "document" else self.schema["$defs"][record]
                keys = [k for k in node["properties"] if k != "$schema"]
                self.assertEqual(sorted(keys), sorted(key for key, _, _ in table))
                self.assertEqual(sorted(node.get("required", [])), sorted(key for key, _, req in table if req))

    def test_schema_and_reader_agree_on_every_case(self):
        for name, text, accepted in CASES:
            with self.subTest(case=name):
                by_reader, err = reader_accepts(text, self.tmp.name)
                self.assertEqual(by_reader, accepted, f"reader: {err}")
                self.assertEqual(schema_accepts(self.validator, text), accepted, "schema")


if __name__ == "__main__":
    unittest.main()
