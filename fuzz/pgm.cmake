# Fuzz target of kxmd's multicast receive path (checks, sequence tracking, reassembly).
kx_fuzz_target(NAME pgm_receive_fuzz TEST daemon.pgm_fuzz_regression CORPUS pgm_corpus
  SOURCES pgm_receive_fuzz.cpp UNDER_TEST kx_daemon)
