# Publishing between two hosts made from network namespaces (root only: it skips otherwise),
# beside ZeroMQ PUB/SUB over epgm:// (ZeroMQ: scripts/deps.d/publishbench.txt).
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZMQ QUIET IMPORTED_TARGET libzmq)
if(ZMQ_FOUND AND TARGET kxmd)
  add_executable(twohost_bench ${CMAKE_CURRENT_LIST_DIR}/twohost_bench.cpp)
  target_link_libraries(twohost_bench PRIVATE kx_messaging kx_testsupport benchmark::benchmark
    PkgConfig::ZMQ)
endif()
