# Two velmserv programs on the two hosts of the harness keeping their configuration file,
# currency table and e-mail alert settings in step.
if(TARGET kxmd AND TARGET velmserv)
  kx_process_tests(kx_peer_sync_process_tests PREFIX peersync.twohost
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/peersync/config_exchange_two_hosts_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/peersync/currency_alerts_two_hosts_test.cpp
    DEPS kx_velmserv_harness COST 30)
endif()
