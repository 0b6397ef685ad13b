# The whole system on two hosts under a steady stream of changes, reporting once a minute what
# must not grow without bound (not a Google Benchmark program; not run by the tests):
# build/bench/soak [--minutes=10] [--minute-seconds=60] [--changes-per-second=2]
if(TARGET kx_velmserv_harness)
  add_executable(soak ${CMAKE_CURRENT_LIST_DIR}/soak.cpp)
  target_link_libraries(soak PRIVATE kx_velmserv_harness)
endif()
