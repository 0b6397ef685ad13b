# The server's tests read the sample configuration's declarations and the committed
# key-exchange groups.
target_compile_definitions(kx_server_tests PRIVATE KX_ETC_DIR="${CMAKE_SOURCE_DIR}/etc"
  KX_MESSAGES_TEST_DATA="${CMAKE_SOURCE_DIR}/messages/crypto/test/data")
