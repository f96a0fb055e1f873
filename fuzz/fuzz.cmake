# Fuzz targets: tarnwick_fuzz(name SOURCE fuzz/x.cpp LIBS ...)
