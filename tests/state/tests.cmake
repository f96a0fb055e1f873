# Tests of this module are registered here.
tarnwick_test(state_keys_test SOURCES tests/state/keys_test.cpp LIBS tarnwick_state)
