# Two hosts on one machine from network namespaces joined by a veth pair (root only; the tests
# skip otherwise): the harness itself, and objects, replies and PGM packets between the hosts
# through the application API.
if(TARGET kxmd)
  kx_process_tests(kx_twohost_harness_tests PREFIX twohost.harness
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/twohost/two_hosts_test.cpp)
  kx_process_tests(kx_twohost_process_tests PREFIX twohost.process
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/twohost/two_host_process_test.cpp
    DEPS kx_messaging)
endif()
