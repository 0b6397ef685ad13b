# Senders between two processes through the kxmd stand-in, beside ZeroMQ PUB/SUB over ipc in the
# same run (ZeroMQ: scripts/deps.d/publishbench.txt).
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZMQ QUIET IMPORTED_TARGET libzmq)
if(ZMQ_FOUND AND TARGET kxmd)
  add_executable(publish_bench ${CMAKE_CURRENT_LIST_DIR}/publish_bench.cpp)
  target_link_libraries(publish_bench PRIVATE kx_messaging kx_testsupport benchmark::benchmark
    PkgConfig::ZMQ)
endif()
