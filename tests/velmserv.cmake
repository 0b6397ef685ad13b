# The velmserv program started by the tests against the kxmd stand-in, with a scripted
# subscriber in the test process.
if(TARGET kxmd AND TARGET velmserv)
  kx_process_tests(kx_velmserv_process_tests PREFIX velmserv.process
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/velmserv/velmserv_process_test.cpp
    DEPS kx_server PROGRAMS KX_VELMSERV_PATH=velmserv)
  target_compile_definitions(kx_velmserv_process_tests PRIVATE KX_ETC_DIR="${CMAKE_SOURCE_DIR}/etc"
    KX_MESSAGES_TEST_DATA="${CMAKE_SOURCE_DIR}/messages/crypto/test/data")
endif()
