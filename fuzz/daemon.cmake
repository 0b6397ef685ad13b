# Fuzz target of kxmd's request and configuration ports.
kx_fuzz_target(NAME kxmd_request_fuzz TEST daemon.fuzz_regression CORPUS corpus/kxmd_request
  SOURCES kxmd_request_fuzz.cpp UNDER_TEST kx_daemon)
