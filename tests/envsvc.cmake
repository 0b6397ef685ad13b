# The service shell in a real program: a demo service run in the console and stopped by signal.
add_executable(kx_service_demo ${CMAKE_CURRENT_LIST_DIR}/envsvc/service_demo_main.cpp)
target_link_libraries(kx_service_demo PRIVATE kx_core)

kx_process_tests(kx_service_demo_tests PREFIX core.service_demo
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/envsvc/service_demo_test.cpp
  DEPS kx_core PROGRAMS KX_SERVICE_DEMO=kx_service_demo)
