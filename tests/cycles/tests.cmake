# Tests of this module are registered here.
tarnwick_test(failure_tracking_test SOURCES tests/cycles/failure_tracking_test.cpp src/cycles/failure_tracking.cpp LIBS tarnwick_selection)
tarnwick_test(feed_cycle_test SOURCES tests/cycles/feed_cycle_test.cpp LIBS tarnwick_cycles)
tarnwick_test(watchlist_cycle_test SOURCES tests/cycles/watchlist_cycle_test.cpp LIBS tarnwick_cycles)
