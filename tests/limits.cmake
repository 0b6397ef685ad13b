# The limit transactions over the kxmd stand-in: a listener in the test program drives the risk
# module as the server's administration listener does, a scripted client talks to it.
if(TARGET kxmd)
  kx_process_tests(kx_limits_process_tests PREFIX limits.process
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/limits/limit_process_test.cpp
    DEPS kx_risk)
  target_compile_definitions(kx_limits_process_tests PRIVATE
    KX_RISK_TEST_DATA="${CMAKE_SOURCE_DIR}/risk/test/data")
endif()
