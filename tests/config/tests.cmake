tarnwick_test(json_reader_test SOURCES tests/config/json_reader_test.cpp LIBS tarnwick_config)
tarnwick_test(feeds_file_test SOURCES tests/config/feeds_file_test.cpp LIBS tarnwick_config)
