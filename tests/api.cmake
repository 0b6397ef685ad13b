# The application API inside a test process against the kxmd stand-in: a session with listeners,
# an inbox, senders and timers on its receive loop; what a killed client held goes back.
if(TARGET kxmd)
  kx_process_tests(kx_api_process_tests PREFIX api.process
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/api/session_process_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/api/killed_client_process_test.cpp
    DEPS kx_messaging)
endif()
