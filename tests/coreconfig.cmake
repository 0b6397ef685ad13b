# The core messaging configuration tests build their configuration directories from the
# grammar in the checkout.
target_compile_definitions(kx_messaging_tests PRIVATE KX_ETC_DIR="${CMAKE_SOURCE_DIR}/etc")
