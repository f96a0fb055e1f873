# HTML to chat text: pure functions over strings, used by page watch,
# filters and message layout alike.
tarnwick_library(tarnwick_text
  SOURCES src/text/html_text.cpp
  DEPS tarnwick_common)
