# Tests of this module are registered here.
add_library(tarnwick_cycle_fixture STATIC tests/support/cycle_fixture.cpp)
target_link_libraries(tarnwick_cycle_fixture PUBLIC tarnwick_test_support tarnwick_cycles)
tarnwick_test(persist_test SOURCES tests/cycles/persist_test.cpp LIBS tarnwick_cycle_fixture)
tarnwick_test(failure_tracking_test SOURCES tests/cycles/failure_tracking_test.cpp LIBS tarnwick_cycle_fixture)
tarnwick_test(feed_cycle_test SOURCES tests/cycles/feed_cycle_test.cpp LIBS tarnwick_cycle_fixture)
tarnwick_test(burst_cycle_test SOURCES tests/cycles/burst_test.cpp LIBS tarnwick_cycle_fixture)
tarnwick_test(watchlist_cycle_test SOURCES tests/cycles/watchlist_cycle_test.cpp LIBS tarnwick_cycle_fixture)
tarnwick_test(explain_test SOURCES tests/cycles/explain_test.cpp LIBS tarnwick_cycle_fixture)
