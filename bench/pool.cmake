# Push and pop between two processes through the shared-memory pool, beside a POSIX message queue
# and a Unix-domain socket pair in the same run.
add_executable(pool_bench ${CMAKE_CURRENT_LIST_DIR}/pool_bench.cpp)
target_link_libraries(pool_bench PRIVATE kx_transport benchmark::benchmark rt)
