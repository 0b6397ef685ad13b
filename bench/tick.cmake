# Price formatting and parsing of mixed display types, over the floor of std::to_chars and
# std::from_chars of the same integers (a floor, not a peer):   build/bench/tick_bench
add_executable(tick_bench ${CMAKE_CURRENT_LIST_DIR}/tick_bench.cpp)
target_link_libraries(tick_bench PRIVATE kx_products benchmark::benchmark)
