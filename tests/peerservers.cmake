# Peers through the velmserv program: a scripted peer in the test process that the server
# copies its trader risk data from; two servers on two hosts that come up, time out, come back
# and pass a client's limit change on to each other.
if(TARGET kxmd AND TARGET velmserv)
  kx_process_tests(kx_peer_fetch_process_tests PREFIX peers.process
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/peers/scripted_peer_fetch_process_test.cpp
    DEPS kx_velmserv_harness kx_risk)
  kx_process_tests(kx_peer_servers_process_tests PREFIX peers.twohost
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/peers/two_peer_servers_process_test.cpp
    DEPS kx_velmserv_harness)
  # A server may run the test build of the program, which kills itself at a step of replication.
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Release")
    foreach(target kx_peer_fetch_process_tests kx_peer_servers_process_tests)
      add_dependencies(${target} velmserv_test)
      target_compile_definitions(${target} PRIVATE
        KX_VELMSERV_TEST_PATH="$<TARGET_FILE:velmserv_test>")
    endforeach()
  endif()
endif()
