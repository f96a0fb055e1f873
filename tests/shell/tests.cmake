tarnwick_test(settings_test SOURCES tests/shell/settings_test.cpp LIBS tarnwick_settings)
tarnwick_test(dotenv_test SOURCES tests/shell/dotenv_test.cpp LIBS tarnwick_settings)
