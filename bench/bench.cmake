# Benchmark programs.
add_executable(floor_bench bench/floor_bench.cpp)
target_link_libraries(floor_bench PRIVATE tarnwick_compose tarnwick_state)
add_executable(scan_bench bench/scan_bench.cpp)
target_link_libraries(scan_bench PRIVATE tarnwick_pages)
add_executable(parse_bench bench/parse_bench.cpp)
target_link_libraries(parse_bench PRIVATE tarnwick_http)
target_compile_definitions(parse_bench PRIVATE TARNWICK_CORPUS_DIR="${TARNWICK_CORPUS_DIR}")
