# Enumeration and transaction-code name look-ups, each beside a standard map holding the same names.
add_executable(enums_bench ${CMAKE_CURRENT_LIST_DIR}/enums_bench.cpp)
target_link_libraries(enums_bench PRIVATE kx_stream kx_config benchmark::benchmark)
