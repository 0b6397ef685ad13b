# A fresh process that starts from its configuration directory alone: sets up logging and reads
# the settings of the lower layers through the real store.
add_executable(kx_cofrax_start_probe ${CMAKE_CURRENT_LIST_DIR}/cfgstart/start_probe_main.cpp)
target_link_libraries(kx_cofrax_start_probe PRIVATE kx_config kx_core)

kx_process_tests(kx_cofrax_start_tests PREFIX config.start
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cfgstart/start_probe_test.cpp
  DEPS kx_core PROGRAMS KX_START_PROBE=kx_cofrax_start_probe)
target_compile_definitions(kx_cofrax_start_tests PRIVATE KX_ETC_DIR="${CMAKE_SOURCE_DIR}/etc")
