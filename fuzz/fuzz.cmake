# Fuzz targets: tarnwick_fuzz(name SOURCE fuzz/x.cpp LIBS ...)
tarnwick_fuzz(pages SOURCE fuzz/pages.cpp LIBS tarnwick_pages)
