# Lock benchmarks: the system's locks against the standard library's in the same run.
add_executable(sync_bench ${CMAKE_CURRENT_LIST_DIR}/sync_bench.cpp)
target_link_libraries(sync_bench PRIVATE kx_core benchmark::benchmark)
