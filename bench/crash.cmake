# Stack capture for leak tracing: the cost of one registration's stack walk beside Boost's own
# capture of the same depth, in the same run.
add_executable(kx_crash_bench ${CMAKE_CURRENT_LIST_DIR}/crash/stack_capture_bench.cpp)
target_link_libraries(kx_crash_bench PRIVATE kx_core benchmark::benchmark)
