# Tests of this module are registered here.
tarnwick_test(dates_test SOURCES tests/readers/dates_test.cpp LIBS tarnwick_dates)
tarnwick_test(feed_parser_test SOURCES tests/readers/feed_parser_test.cpp LIBS tarnwick_readers)
tarnwick_test(opml_test SOURCES tests/readers/opml_test.cpp LIBS tarnwick_readers)
