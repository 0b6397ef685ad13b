# Two velmserv programs on two hosts: the older one fetches the newer one's risk files.
if(TARGET kxmd AND TARGET velmserv)
  kx_process_tests(kx_riskfiles_twohost_process_tests PREFIX riskfiles.twohost
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/riskfiles/two_servers_risk_files_test.cpp
    DEPS kx_velmserv_harness COST 40 TIMEOUT 600)
endif()
