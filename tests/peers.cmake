# The peer tests of the server library read the sample configuration store.
target_compile_definitions(kx_server_tests PRIVATE KX_ETC_DIR="${CMAKE_SOURCE_DIR}/etc")
