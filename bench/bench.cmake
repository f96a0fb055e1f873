# Benchmark programs.
add_executable(floor_bench bench/floor_bench.cpp)
target_link_libraries(floor_bench PRIVATE tarnwick_compose tarnwick_state)
add_executable(scan_bench bench/scan_bench.cpp)
target_link_libraries(scan_bench PRIVATE tarnwick_pages)
