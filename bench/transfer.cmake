# A 16 MB file transfer between two processes through the kxmd stand-in, in MB/s, beside one
# messaging round trip per 4096-byte block in the same run: build/bench/transfer_bench
if(TARGET kxmd)
  add_executable(transfer_bench ${CMAKE_CURRENT_LIST_DIR}/transfer_bench.cpp)
  target_link_libraries(transfer_bench PRIVATE kx_transfer kx_testsupport benchmark::benchmark)
endif()
