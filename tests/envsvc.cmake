# The service shell in a real program: a demo service run in the console and stopped by signal.
add_executable(kx_service_demo ${CMAKE_CURRENT_LIST_DIR}/envsvc/service_demo_main.cpp)
target_link_libraries(kx_service_demo PRIVATE kx_core)

add_executable(kx_service_demo_tests ${CMAKE_CURRENT_LIST_DIR}/envsvc/service_demo_test.cpp)
target_link_libraries(kx_service_demo_tests PRIVATE kx_core GTest::gtest_main GTest::gtest)
target_compile_definitions(kx_service_demo_tests PRIVATE KX_SERVICE_DEMO="$<TARGET_FILE:kx_service_demo>")
add_dependencies(kx_service_demo_tests kx_service_demo)
gtest_discover_tests(kx_service_demo_tests TEST_PREFIX "core.service_demo." DISCOVERY_MODE PRE_TEST
  PROPERTIES TIMEOUT 300 ENVIRONMENT "${KX_TEST_ENVIRONMENT}")
