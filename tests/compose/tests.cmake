# Tests of this module are registered here.
tarnwick_test(compose_html_text_test SOURCES tests/compose/html_text_test.cpp LIBS tarnwick_text)
