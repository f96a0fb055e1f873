tarnwick_library(tarnwick_state
  SOURCES src/state/key_set.cpp src/state/state.cpp src/state/state_json.cpp src/state/migration.cpp
  DEPS tarnwick_common tarnwick_feeds_file)
target_include_directories(tarnwick_state PRIVATE ${RAPIDJSON_INCLUDE_DIR})
