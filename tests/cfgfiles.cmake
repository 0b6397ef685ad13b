# Configuration files: the sample files must satisfy their grammar, and the configuration
# tests find the grammar in the checkout.
add_test(NAME config.sample_files_valid
  COMMAND xmllint --valid --noout ${CMAKE_SOURCE_DIR}/etc/cofrax.xml
          ${CMAKE_SOURCE_DIR}/etc/cofrax_local.xml)
target_compile_definitions(kx_config_tests PRIVATE KX_ETC_DIR="${CMAKE_SOURCE_DIR}/etc")
