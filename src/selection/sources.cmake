tarnwick_library(tarnwick_selection
  SOURCES src/selection/keys.cpp src/selection/filters.cpp src/selection/burst.cpp src/selection/verdict.cpp src/selection/plan.cpp
  DEPS tarnwick_state tarnwick_config tarnwick_text tarnwick_dates)
