# Fuzz target of the client configuration string. With clang it builds as a libFuzzer program;
# otherwise a small driver replays the corpus, and every test run replays it.
set(_netbase_fuzz_src ${CMAKE_CURRENT_LIST_DIR}/client_config_fuzz.cpp)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_executable(client_config_fuzz ${_netbase_fuzz_src})
  target_compile_options(client_config_fuzz PRIVATE -fsanitize=fuzzer,address)
  target_link_options(client_config_fuzz PRIVATE -fsanitize=fuzzer,address)
else()
  add_executable(client_config_fuzz ${_netbase_fuzz_src} ${KX_FUZZ_REPLAY_MAIN})
endif()
target_link_libraries(client_config_fuzz PRIVATE kx_messaging)
add_test(NAME messaging.fuzz_regression_client_config
         COMMAND client_config_fuzz ${CMAKE_CURRENT_LIST_DIR}/corpus/client_config)
