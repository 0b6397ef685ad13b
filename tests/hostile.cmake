# The hostile fixture: seeded scenarios of administration clients, a posing peer, login clients
# and machine faults against a real velmserv and kxmd (and against two servers on two hosts),
# checked against the system's invariants after every step; one ctest entry per fixed seed
# (scripts/hostile-soak runs fresh ones). A pair seed takes about a minute alone and five on a
# machine loaded by the rest of the suite under the sanitizers: its time-out is ten minutes.
if(TARGET kxmd AND TARGET velmserv)
  kx_process_tests(kx_hostile_tests PREFIX hostile PROCESSORS 2 TIMEOUT 600
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostile/hostile_scenario_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/hostile/hostile_pair_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/hostile/hostile_support.cpp
    DEPS kx_velmserv_harness kx_risk kx_transfer COST 60)
  target_compile_definitions(kx_hostile_tests PRIVATE
    KX_ETC_DIR="${CMAKE_SOURCE_DIR}/etc" KX_RISK_TEST_DATA="${CMAKE_SOURCE_DIR}/risk/test/data"
    KX_MESSAGES_TEST_DATA="${CMAKE_SOURCE_DIR}/messages/crypto/test/data")
  # The processes that take their share of the pool's queues beside a server's start are the
  # process tests' own session hogs (velmserv.cmake, included after this file, adds them).
  add_dependencies(kx_hostile_tests kx_velmserv_process_tests)
  target_compile_definitions(kx_hostile_tests PRIVATE
    KX_SESSION_HOG_PATH="$<TARGET_FILE:kx_velmserv_process_tests>")
  # The servers run the test build of the program, which can kill itself inside a commit.
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Release")
    add_dependencies(kx_hostile_tests velmserv_test)
    target_compile_definitions(kx_hostile_tests PRIVATE
      KX_VELMSERV_TEST_PATH="$<TARGET_FILE:velmserv_test>")
  endif()
endif()
