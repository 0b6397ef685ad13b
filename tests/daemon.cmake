# The kxmd stand-in: every test binary may start it through testsupport/kxmd_stand_in.h, which
# finds the program this build made; the daemon's own process tests run it under "daemon.".
if(TARGET kxmd)
  target_compile_definitions(kx_daemon_tests PRIVATE KX_ETC_DIR="${CMAKE_SOURCE_DIR}/etc")
  target_compile_definitions(kx_testsupport PRIVATE KX_KXMD_PATH="$<TARGET_FILE:kxmd>")
  add_dependencies(kx_testsupport kxmd)
  kx_process_tests(kx_daemon_process_tests PREFIX daemon.process
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/daemon/kxmd_process_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon/kxmd_scripted_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon/kxmd_multicast_test.cpp
    DEPS kx_daemon)
endif()
