# The receiving path inside a test process against the kxmd stand-in: listeners, caching
# offload, slow consumers, daemon restarts and the destruction of unsubscribed subscribers.
if(TARGET kxmd)
  kx_process_tests(kx_receiving_process_tests PREFIX receiving.process
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/receiving/receiving_process_test.cpp
    DEPS kx_messaging)
endif()
