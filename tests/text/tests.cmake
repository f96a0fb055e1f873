# Tests of this module are registered here.
tarnwick_test(text_html_text_test SOURCES tests/text/html_text_test.cpp LIBS tarnwick_text)
