# A 4 MB data stream between two processes through the kxmd stand-in, beside a stop-and-wait
# transfer over ZeroMQ REQ/REP in the same run (ZeroMQ: scripts/deps.d/publishbench.txt).
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZMQ QUIET IMPORTED_TARGET libzmq)
if(ZMQ_FOUND AND TARGET kxmd)
  add_executable(data_stream_bench ${CMAKE_CURRENT_LIST_DIR}/data_stream_bench.cpp)
  target_link_libraries(data_stream_bench PRIVATE kx_transfer kx_testsupport benchmark::benchmark
    PkgConfig::ZMQ)
endif()
