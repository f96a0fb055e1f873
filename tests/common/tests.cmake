# Tests of this module are registered here.
tarnwick_test(common_test SOURCES tests/common/common_test.cpp LIBS tarnwick_common)
