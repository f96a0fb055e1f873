# Fuzz targets: tarnwick_fuzz(name SOURCE fuzz/x.cpp LIBS ...)
tarnwick_fuzz(pages SOURCE fuzz/pages.cpp LIBS tarnwick_pages)
tarnwick_fuzz(state SOURCE fuzz/state.cpp LIBS tarnwick_state)
tarnwick_fuzz(selection SOURCE fuzz/selection.cpp LIBS tarnwick_selection)
