# The messaging library's start-up, daemon link and shutdown in a process of its own, against the
# kxmd stand-in.
if(TARGET kxmd)
  add_executable(kxm_client_probe ${CMAKE_CURRENT_LIST_DIR}/kxmlib/kxm_client_probe.cpp)
  target_link_libraries(kxm_client_probe PRIVATE kx_messaging)
  kx_process_tests(kx_kxmlib_process_tests PREFIX kxmlib.process
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/kxmlib/kxm_library_process_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kxmlib/kxm_library_inprocess_test.cpp
    DEPS kx_messaging PROGRAMS KX_CLIENT_PROBE=kxm_client_probe)
endif()
