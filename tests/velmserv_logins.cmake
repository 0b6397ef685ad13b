# Exchange-trader logins through the velmserv program under pam_wrapper, with a scripted client
# that enciphers its passwords from the server's key-exchange broadcast; on one host and on the
# two hosts of the harness.
if(TARGET kxmd AND TARGET velmserv)
  kx_process_tests(kx_velmserv_login_process_tests PREFIX velmserv.login
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/velmserv/login_process_test.cpp
    DEPS kx_velmserv_harness COST 30)
  target_compile_definitions(kx_velmserv_login_process_tests PRIVATE
    KX_ETC_DIR="${CMAKE_SOURCE_DIR}/etc"
    KX_MESSAGES_TEST_DATA="${CMAKE_SOURCE_DIR}/messages/crypto/test/data")
endif()
