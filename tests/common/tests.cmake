# Tests of this module are registered here.
tarnwick_test(common_test SOURCES tests/common/common_test.cpp LIBS tarnwick_common)
tarnwick_test(common_file_test SOURCES tests/common/file_test.cpp LIBS tarnwick_common)
tarnwick_test(journal_log_test SOURCES tests/common/journal_log_test.cpp LIBS tarnwick_common)
