# Tests of this module are registered here.
tarnwick_test(http_client_test SOURCES tests/http/http_client_test.cpp LIBS tarnwick_retrieval)
tarnwick_test(fetch_window_test SOURCES tests/http/fetch_window_test.cpp LIBS tarnwick_retrieval)
