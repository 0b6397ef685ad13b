# A PGM packet sent by the library's sender, captured and decoded by tshark's PGM dissector.
kx_process_tests(kx_pgm_capture_tests PREFIX pgm.capture
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pgm/pgm_capture_test.cpp
  DEPS kx_transport)
