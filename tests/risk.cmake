# The risk-module tests compare the audit log with a committed golden file.
target_compile_definitions(kx_risk_tests PRIVATE KX_RISK_TEST_DATA="${CMAKE_SOURCE_DIR}/risk/test/data")
