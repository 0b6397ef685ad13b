# Risk files sent by one process and received by another over the kxmd stand-in.
if(TARGET kxmd)
  kx_process_tests(kx_riskfiles_process_tests PREFIX riskfiles.process
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/riskfiles/risk_file_process_test.cpp
    DEPS kx_server)
  target_compile_definitions(kx_riskfiles_process_tests PRIVATE KX_ETC_DIR="${CMAKE_SOURCE_DIR}/etc")
endif()
