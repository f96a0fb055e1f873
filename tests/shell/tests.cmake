tarnwick_test(settings_test SOURCES tests/shell/settings_test.cpp LIBS tarnwick_settings)
tarnwick_test(dotenv_test SOURCES tests/shell/dotenv_test.cpp LIBS tarnwick_settings)
tarnwick_test(startup_test SOURCES tests/shell/startup_test.cpp LIBS tarnwick_common)
add_dependencies(startup_test tarnwick)
