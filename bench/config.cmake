# Configuration benchmarks: the store and the helpers against standard-library equivalents in
# the same run (compare ratios).
add_executable(config_bench ${CMAKE_CURRENT_LIST_DIR}/config_bench.cpp)
target_link_libraries(config_bench PRIVATE kx_config benchmark::benchmark)
