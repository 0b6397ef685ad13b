# Network layer and client configuration reads, each beside the bare system call or field read.
add_executable(netbase_bench ${CMAKE_CURRENT_LIST_DIR}/netbase_bench.cpp)
target_link_libraries(netbase_bench PRIVATE kx_messaging benchmark::benchmark)
