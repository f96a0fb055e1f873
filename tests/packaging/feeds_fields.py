"""The feeds file's table of keys, read from the reader's source: for each
record, its keys in order with their type and whether they are required."""

import os
import re

SOURCE = os.environ["TARNWICK_SOURCE_DIR"]
READER = os.path.join(SOURCE, "src", "config", "feeds_file.cpp")

# Table name in the source -> record name, as the JSON Schema's $defs call it
# ("document" is the top level).
TABLES = {"kDocumentFields": "document", "kFeedFields": "feed", "kWatchFields": "watch",
          "kPageWatchFields": "page_watch", "kDigestSectionFields": "digest_section"}

ENTRY = re.compile(r'\{\{"([a-z][a-z0-9_]*)", (\w+), (true|false),')


def feeds_file_fields():
    """{record: [(key, type, required), ...]} for every table."""
    with open(READER, encoding="utf-8") as f:
        text = f.read()
    out = {}
    for table, record in TABLES.items():
        m = re.search(r"constexpr Field<[\w:]+> " + table + r"\[\] = \{\n(.*?)\n\};", text, re.S)
        if m is None:
            raise AssertionError(f"table {table} not found in {READER}")
        out[record] = [(key, kind, required == "true") for key, kind, required in ENTRY.findall(m.group(1))]
    return out
