# Pure text helpers are their own layer: page watch uses them too.
tarnwick_library(tarnwick_text
  SOURCES src/compose/html_text.cpp
  DEPS tarnwick_common)
tarnwick_library(tarnwick_compose
  SOURCES src/compose/message.cpp src/compose/webhook.cpp
  DEPS tarnwick_text tarnwick_http tarnwick_feeds_file)
