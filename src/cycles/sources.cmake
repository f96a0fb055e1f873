tarnwick_library(tarnwick_cycles
  SOURCES src/cycles/delivery.cpp src/cycles/persist.cpp src/cycles/failure_tracking.cpp src/cycles/feed_cycle.cpp
          src/cycles/watchlist_cycle.cpp src/cycles/explain.cpp
          src/cycles/pass_report.cpp
  DEPS tarnwick_selection tarnwick_retrieval tarnwick_compose tarnwick_state)
