# A full resynchronisation of 10,000 traders between two velmserv programs on two hosts, beside
# zipping and unzipping the same files (root only: it skips otherwise): build/bench/peer_resync_bench
if(TARGET kx_velmserv_harness)
  add_executable(peer_resync_bench ${CMAKE_CURRENT_LIST_DIR}/peer_resync_bench.cpp)
  target_link_libraries(peer_resync_bench PRIVATE kx_velmserv_harness kx_risk benchmark::benchmark)
endif()
