# Validation of all modified traders, key look-ups and loading over 1,000 and 20,000 traders,
# with std::map look-ups of the same keys as the reference; the load of 20,000 and 100,000
# traders' files beside reading their bytes, and one change train's save: build/bench/risk_bench
add_executable(risk_bench ${CMAKE_CURRENT_LIST_DIR}/risk_bench.cpp)
target_link_libraries(risk_bench PRIVATE kx_risk kx_testsupport benchmark::benchmark)
