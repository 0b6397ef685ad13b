# The whole system on two hosts under a steady stream of changes, logins and product updates,
# reporting once a minute what must not grow without bound (not a Google Benchmark program; not
# run by the tests):
# build/bench/soak [--minutes=10] [--minute-seconds=60] [--changes-per-second=2]
#                  [--logins-per-second=2] [--product-updates-per-second=0.5]
if(TARGET kx_velmserv_harness)
  add_executable(soak ${CMAKE_CURRENT_LIST_DIR}/soak.cpp)
  # The test-support headers it shares with the process tests check with gtest assertions.
  target_link_libraries(soak PRIVATE kx_velmserv_harness GTest::gtest)
  target_compile_definitions(soak PRIVATE
    KX_ETC_DIR="${CMAKE_SOURCE_DIR}/etc"
    KX_MESSAGES_TEST_DATA="${CMAKE_SOURCE_DIR}/messages/crypto/test/data")
endif()
