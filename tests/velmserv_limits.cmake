# Trader limits through the velmserv program: the request train against the committed
# bytes, a change train's counters, deletions and the all-traders list, with the risk module
# writing the fixture files.
if(TARGET kxmd AND TARGET velmserv)
  kx_process_tests(kx_velmserv_limits_process_tests PREFIX velmserv.limits
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/velmserv/trader_limits_process_test.cpp
    DEPS kx_velmserv_harness kx_risk)
  target_compile_definitions(kx_velmserv_limits_process_tests PRIVATE
    KX_RISK_TEST_DATA="${CMAKE_SOURCE_DIR}/risk/test/data")
  # The server program with the hooks that kill it between the two renames of a change and at the
  # I/O steps of replication: a test program, never the velmserv that `make run` starts, and not
  # built in Release.
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Release")
    add_executable(velmserv_test ${CMAKE_SOURCE_DIR}/server/main/velmserv_main.cpp
      ${CMAKE_CURRENT_LIST_DIR}/velmserv/kill_before_list_commit.cpp
      ${CMAKE_CURRENT_LIST_DIR}/velmserv/kill_at_replication_step.cpp)
    target_link_libraries(velmserv_test PRIVATE kx_server kx_registration)
    add_dependencies(kx_velmserv_limits_process_tests velmserv_test)
    target_compile_definitions(kx_velmserv_limits_process_tests PRIVATE
      KX_VELMSERV_TEST_PATH="$<TARGET_FILE:velmserv_test>")
  endif()
endif()
