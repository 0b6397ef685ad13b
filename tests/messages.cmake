# The message-class tests build configuration directories from the grammar in the checkout and
# read the committed key-agreement groups.
target_compile_definitions(kx_messages_tests PRIVATE KX_ETC_DIR="${CMAKE_SOURCE_DIR}/etc"
  KX_MESSAGES_TEST_DATA="${CMAKE_SOURCE_DIR}/messages/crypto/test/data")
