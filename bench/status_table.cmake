# The process-status table's sweep (half of the processes ended) and one heartbeat round (every
# process refreshes its entry) over 100 and 3,000 entries; the ratio of the two sizes shows the
# cost growing with the table, not its square:   build/bench/status_table_bench
add_executable(status_table_bench ${CMAKE_CURRENT_LIST_DIR}/status_table_bench.cpp)
target_link_libraries(status_table_bench PRIVATE kx_server benchmark::benchmark)
