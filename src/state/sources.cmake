tarnwick_library(tarnwick_state
  SOURCES src/state/key_set.cpp src/state/state.cpp src/state/state_json.cpp src/state/migration.cpp
          src/state/fetch_memo.cpp
  DEPS tarnwick_config tarnwick_common)
target_include_directories(tarnwick_state PRIVATE ${RAPIDJSON_INCLUDE_DIR})
