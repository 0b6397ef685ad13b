# The classes the server program registers: a test program built as the program is (the server
# library, with the start-up registration compiled in), which lists the class registry.
kx_process_tests(kx_registered_set_tests PREFIX registration.program
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/registration/registered_set_test.cpp
  ${CMAKE_SOURCE_DIR}/server/registration/startup_registration.cpp
  DEPS kx_server)
