# The currency-table request and the e-mail alert exchange against the kxmd stand-in.
if(TARGET kxmd)
  kx_process_tests(kx_peerdata_process_tests PREFIX peerdata.process
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/peerdata/peer_data_process_test.cpp
    DEPS kx_products kx_logins)
endif()
