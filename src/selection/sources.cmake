tarnwick_library(tarnwick_selection
  SOURCES src/selection/keys.cpp src/selection/filters.cpp src/selection/burst.cpp
  DEPS tarnwick_state tarnwick_compose tarnwick_http tarnwick_text)
