# The first of two servers on two hosts killed at random points of limit changes and restarted
# on its own directories, round after round: about three and a half minutes alone, most of it the
# server clock's 7 s before a fetch, so its time-out is ten minutes.
if(TARGET kxmd AND TARGET velmserv)
  kx_process_tests(kx_system_kill_process_tests PREFIX system
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/system/two_host_kill_restart_test.cpp
    ${CMAKE_SOURCE_DIR}/server/registration/startup_registration.cpp
    DEPS kx_velmserv_harness COST 200 TIMEOUT 600)
endif()
