# Tests of this module are registered here.
tarnwick_test(page_watch_test SOURCES tests/retrieval/page_watch_test.cpp LIBS tarnwick_pages)
tarnwick_test(discovery_test SOURCES tests/retrieval/discovery_test.cpp LIBS tarnwick_pages)
tarnwick_test(dates_test SOURCES tests/retrieval/dates_test.cpp LIBS tarnwick_http)
tarnwick_test(feed_parser_test SOURCES tests/retrieval/feed_parser_test.cpp LIBS tarnwick_http)
tarnwick_test(http_client_test SOURCES tests/retrieval/http_client_test.cpp LIBS tarnwick_http)
tarnwick_test(fetch_window_test SOURCES tests/retrieval/fetch_window_test.cpp LIBS tarnwick_http)
tarnwick_test(poll_delay_test SOURCES tests/retrieval/poll_delay_test.cpp LIBS tarnwick_http)
tarnwick_test(opml_test SOURCES tests/retrieval/opml_test.cpp LIBS tarnwick_http)
