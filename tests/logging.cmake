# Logging across processes: a demo program that logs N lines, and the tests that run it.
add_executable(kx_log_demo ${CMAKE_CURRENT_LIST_DIR}/logging/log_demo_main.cpp)
target_link_libraries(kx_log_demo PRIVATE kx_core)

add_executable(kx_log_process_tests ${CMAKE_CURRENT_LIST_DIR}/logging/log_process_test.cpp)
target_link_libraries(kx_log_process_tests PRIVATE kx_core GTest::gtest_main GTest::gtest)
target_compile_definitions(kx_log_process_tests PRIVATE KX_LOG_DEMO="$<TARGET_FILE:kx_log_demo>")
add_dependencies(kx_log_process_tests kx_log_demo)
gtest_discover_tests(kx_log_process_tests TEST_PREFIX "core.log_process." DISCOVERY_MODE PRE_TEST
  PROPERTIES TIMEOUT 300 ENVIRONMENT "${KX_TEST_ENVIRONMENT}")
