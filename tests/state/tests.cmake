# Tests of this module are registered here.
tarnwick_test(state_keys_test SOURCES tests/state/keys_test.cpp LIBS tarnwick_state)
tarnwick_test(state_file_test SOURCES tests/state/state_file_test.cpp LIBS tarnwick_state)
tarnwick_test(state_crash_test SOURCES tests/state/crash_test.cpp LIBS tarnwick_state)
tarnwick_test(state_key_set_test SOURCES tests/state/key_set_test.cpp LIBS tarnwick_state)
tarnwick_test(fetch_memo_test SOURCES tests/state/fetch_memo_test.cpp LIBS tarnwick_state)
