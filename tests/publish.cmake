# The publishing path: senders, client publishers and their local and proxy paths on a real pool
# served by the daemon's own subscription manager in the test process.
if(TARGET kxmd)
  kx_process_tests(kx_publish_tests PREFIX publish
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/publish/publish_test.cpp
    DEPS kx_daemon kx_messaging)
endif()
