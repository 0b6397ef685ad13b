# Trader limits through the velmserv program: the request train against the committed
# bytes, a change train's counters, deletions and the all-traders list, with the risk module
# writing the fixture files.
if(TARGET kxmd AND TARGET velmserv)
  kx_process_tests(kx_velmserv_limits_process_tests PREFIX velmserv.limits
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/velmserv/trader_limits_process_test.cpp
    DEPS kx_velmserv_harness kx_risk)
  target_compile_definitions(kx_velmserv_limits_process_tests PRIVATE
    KX_RISK_TEST_DATA="${CMAKE_SOURCE_DIR}/risk/test/data"
    $<$<NOT:$<CONFIG:Release>>:KX_TEST_FAULT_HOOKS>)
endif()
