# Validation of all modified traders, key look-ups and loading over 1,000 and 20,000 traders,
# with std::map look-ups of the same keys as the reference: build/bench/risk_bench
add_executable(risk_bench ${CMAKE_CURRENT_LIST_DIR}/risk_bench.cpp)
target_link_libraries(risk_bench PRIVATE kx_risk benchmark::benchmark)
