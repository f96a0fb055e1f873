# Dates stand apart so that item selection can read them without libxml2.
tarnwick_library(tarnwick_dates
  SOURCES src/readers/dates.cpp
  DEPS tarnwick_common)
tarnwick_library(tarnwick_readers
  SOURCES src/readers/feed_parser.cpp src/readers/xml.cpp src/readers/encoding.cpp src/readers/opml.cpp
  DEPS tarnwick_dates tarnwick_common PkgConfig::LIBXML2)
