# Tests of this module are registered here.
tarnwick_test(failure_tracking_test SOURCES tests/cycles/failure_tracking_test.cpp src/cycles/failure_tracking.cpp LIBS tarnwick_selection)
