tarnwick_library(tarnwick_compose
  SOURCES src/compose/message.cpp src/compose/webhook.cpp src/compose/room_pacing.cpp
  DEPS tarnwick_text tarnwick_http tarnwick_readers tarnwick_config)
