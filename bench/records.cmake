# One message record built, pushed, popped, read and released through the pool in one process,
# beside the pool's raw push and pop of a buffer of the same size: build/bench/records_bench
add_executable(records_bench ${CMAKE_CURRENT_LIST_DIR}/records_bench.cpp)
target_link_libraries(records_bench PRIVATE kx_transport benchmark::benchmark)
