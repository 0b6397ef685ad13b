# Messages between processes through the shared-memory pool, beside ZeroMQ over ipc and a
# two-process ring with busy polling in the same run (ZeroMQ: scripts/deps.d/poolbench.txt).
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZMQ QUIET IMPORTED_TARGET libzmq)
if(ZMQ_FOUND)
  add_executable(pool_bench ${CMAKE_CURRENT_LIST_DIR}/pool_bench.cpp)
  target_link_libraries(pool_bench PRIVATE kx_transport benchmark::benchmark PkgConfig::ZMQ)
endif()
