tarnwick_library(tarnwick_feeds_file
  SOURCES src/feeds_file/feeds_file.cpp src/feeds_file/json_reader.cpp
  DEPS tarnwick_common)
target_include_directories(tarnwick_feeds_file PUBLIC ${RAPIDJSON_INCLUDE_DIR})
