# Logging across processes: a demo program that logs N lines, and the tests that run it.
add_executable(kx_log_demo ${CMAKE_CURRENT_LIST_DIR}/logging/log_demo_main.cpp)
target_link_libraries(kx_log_demo PRIVATE kx_core)

kx_process_tests(kx_log_process_tests PREFIX core.log_process
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/logging/log_process_test.cpp
  DEPS kx_core PROGRAMS KX_LOG_DEMO=kx_log_demo)
