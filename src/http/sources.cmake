tarnwick_library(tarnwick_http
  SOURCES src/http/http_client.cpp src/http/fetch_window.cpp
  DEPS tarnwick_common PkgConfig::CURL)
