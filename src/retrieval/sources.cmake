# Dates stand apart so that item selection can read them without the HTTP
# client and libxml2.
tarnwick_library(tarnwick_dates
  SOURCES src/retrieval/dates.cpp
  DEPS tarnwick_common)
tarnwick_library(tarnwick_http
  SOURCES src/retrieval/http_client.cpp src/retrieval/fetch.cpp src/retrieval/fetch_window.cpp src/retrieval/feed_parser.cpp
          src/retrieval/xml.cpp src/retrieval/encoding.cpp src/retrieval/opml.cpp
  DEPS tarnwick_dates tarnwick_state tarnwick_common PkgConfig::CURL PkgConfig::LIBXML2)
tarnwick_library(tarnwick_pages
  SOURCES src/retrieval/page_watch.cpp src/retrieval/discovery.cpp
  DEPS tarnwick_http tarnwick_text tarnwick_feeds_file)
