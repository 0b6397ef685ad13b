# Exchange names by identifier, beside a standard hash map holding the same names.
add_executable(cfgfiles_bench ${CMAKE_CURRENT_LIST_DIR}/cfgfiles_bench.cpp)
target_link_libraries(cfgfiles_bench PRIVATE kx_config benchmark::benchmark)
target_compile_definitions(cfgfiles_bench PRIVATE KX_ETC_DIR="${CMAKE_SOURCE_DIR}/etc")
