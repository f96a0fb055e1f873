tarnwick_library(tarnwick_compose
  SOURCES src/compose/message.cpp src/compose/webhook.cpp
  DEPS tarnwick_text tarnwick_http tarnwick_feeds_file)
