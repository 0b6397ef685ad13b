# The publishing path: senders, client publishers and their local and proxy paths on a real pool
# served by the daemon's own subscription manager in the test process.
if(TARGET kxmd)
  kx_process_tests(kx_publish_tests PREFIX publish
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/publish/publish_test.cpp
    DEPS kx_daemon kx_messaging)
endif()
# Process A publishes through the library, process B (the test) receives through the kxmd
# stand-in.
if(TARGET kxmd)
  add_executable(kxm_publish_probe ${CMAKE_CURRENT_LIST_DIR}/publish/kxm_publish_probe.cpp)
  target_link_libraries(kxm_publish_probe PRIVATE kx_messaging)
  kx_process_tests(kx_publish_process_tests PREFIX publish.process
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/publish/publish_process_test.cpp
    DEPS kx_messaging PROGRAMS KX_PUBLISH_PROBE=kxm_publish_probe)
endif()
