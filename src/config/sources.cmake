tarnwick_library(tarnwick_config
  SOURCES src/config/feeds_file.cpp src/config/json_reader.cpp
  DEPS tarnwick_common)
target_include_directories(tarnwick_config PUBLIC ${RAPIDJSON_INCLUDE_DIR})
