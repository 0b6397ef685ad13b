# Two hosts on one machine from network namespaces joined by a veth pair (root only; the tests
# skip otherwise): the harness itself.
if(TARGET kxmd)
  kx_process_tests(kx_twohost_harness_tests PREFIX twohost.harness
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/twohost/two_hosts_test.cpp)
endif()
