# The first of two servers on two hosts killed at random points of limit changes and restarted
# on its own directories, round after round.
if(TARGET kxmd AND TARGET velmserv)
  kx_process_tests(kx_system_kill_process_tests PREFIX system
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/system/two_host_kill_restart_test.cpp
    ${CMAKE_SOURCE_DIR}/server/registration/startup_registration.cpp
    DEPS kx_velmserv_harness COST 80)
endif()
