# A fresh process that starts from its configuration directory alone: sets up logging and reads
# the settings of the lower layers through the real store.
add_executable(kx_cofrax_start_probe ${CMAKE_CURRENT_LIST_DIR}/cfgstart/start_probe_main.cpp)
target_link_libraries(kx_cofrax_start_probe PRIVATE kx_config kx_core)

add_executable(kx_cofrax_start_tests ${CMAKE_CURRENT_LIST_DIR}/cfgstart/start_probe_test.cpp)
target_link_libraries(kx_cofrax_start_tests PRIVATE kx_core GTest::gtest_main GTest::gtest)
target_compile_definitions(kx_cofrax_start_tests PRIVATE
  KX_START_PROBE="$<TARGET_FILE:kx_cofrax_start_probe>" KX_ETC_DIR="${CMAKE_SOURCE_DIR}/etc")
add_dependencies(kx_cofrax_start_tests kx_cofrax_start_probe)
gtest_discover_tests(kx_cofrax_start_tests TEST_PREFIX "config.start." DISCOVERY_MODE PRE_TEST
  PROPERTIES TIMEOUT 300 ENVIRONMENT "${KX_TEST_ENVIRONMENT}")
