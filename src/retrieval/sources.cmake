# Fetching a feed or a page: the HTTP client and the readers together.
tarnwick_library(tarnwick_retrieval
  SOURCES src/retrieval/fetch.cpp src/retrieval/page_watch.cpp src/retrieval/discovery.cpp
  DEPS tarnwick_http tarnwick_readers tarnwick_state tarnwick_text tarnwick_config)
