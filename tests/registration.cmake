# The classes the server program registers: a test program built as the program is (the server
# library, with the start-up registration linked in), which lists the class registry.
kx_process_tests(kx_registered_set_tests PREFIX registration.program
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/registration/registered_set_test.cpp
  DEPS kx_server kx_registration)
