# Tests of this module are registered here.
tarnwick_test(page_watch_test SOURCES tests/retrieval/page_watch_test.cpp LIBS tarnwick_retrieval)
tarnwick_test(discovery_test SOURCES tests/retrieval/discovery_test.cpp LIBS tarnwick_retrieval)
tarnwick_test(poll_delay_test SOURCES tests/retrieval/poll_delay_test.cpp LIBS tarnwick_retrieval)
