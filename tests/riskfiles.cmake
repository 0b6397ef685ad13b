# Risk files sent by one process and received by another over the kxmd stand-in.
if(TARGET kxmd)
  kx_process_tests(kx_riskfiles_process_tests PREFIX riskfiles.process
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/riskfiles/risk_file_process_test.cpp
    DEPS kx_server)
  target_compile_definitions(kx_riskfiles_process_tests PRIVATE KX_ETC_DIR="${CMAKE_SOURCE_DIR}/etc")
endif()
# Risk files fetched by the velmserv program from a scripted peer serving a table of archives.
if(TARGET kxmd AND TARGET velmserv)
  kx_process_tests(kx_riskfiles_archives_process_tests PREFIX riskfiles.archives
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/riskfiles/scripted_peer_archives_process_test.cpp
    DEPS kx_velmserv_harness kx_risk kx_transfer COST 30)
  # The server may run the test build of the program, which kills itself at a step of an install.
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Release")
    add_dependencies(kx_riskfiles_archives_process_tests velmserv_test)
    target_compile_definitions(kx_riskfiles_archives_process_tests PRIVATE
      KX_VELMSERV_TEST_PATH="$<TARGET_FILE:velmserv_test>")
  endif()
endif()
