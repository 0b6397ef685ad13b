# The velmserv program started by the tests against the kxmd stand-in, with a scripted
# subscriber in the test process; and the harness other process tests of the server use (one
# server in directories of its own, two servers on two hosts, scripted sessions and clients).
if(TARGET kxmd AND TARGET velmserv)
  add_library(kx_velmserv_harness STATIC ${CMAKE_CURRENT_LIST_DIR}/velmserv/velmserv_harness.cpp
    ${CMAKE_CURRENT_LIST_DIR}/velmserv/archive_serving_peer.cpp)
  target_link_libraries(kx_velmserv_harness PUBLIC kx_server kx_testsupport)
  target_compile_definitions(kx_velmserv_harness PRIVATE
    KX_VELMSERV_PATH="$<TARGET_FILE:velmserv>" KX_ETC_DIR="${CMAKE_SOURCE_DIR}/etc")
  add_dependencies(kx_velmserv_harness velmserv kxmd)

  kx_process_tests(kx_velmserv_process_tests PREFIX velmserv.process
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/velmserv/velmserv_process_test.cpp
    DEPS kx_velmserv_harness PROGRAMS KX_VELMSERV_PATH=velmserv)
  target_compile_definitions(kx_velmserv_process_tests PRIVATE KX_ETC_DIR="${CMAKE_SOURCE_DIR}/etc"
    KX_MESSAGES_TEST_DATA="${CMAKE_SOURCE_DIR}/messages/crypto/test/data")

  kx_process_tests(kx_two_servers_process_tests PREFIX velmserv.twohost
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/velmserv/two_servers_process_test.cpp
    DEPS kx_velmserv_harness)
endif()
