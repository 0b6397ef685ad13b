# The classes the server program registers: a test program linked as the program is (the server
# library and the whole start-up registration), which lists the class registry.
kx_process_tests(kx_registered_set_tests PREFIX registration.program
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/registration/registered_set_test.cpp
  DEPS kx_server "$<LINK_LIBRARY:WHOLE_ARCHIVE,kx_registration>")
