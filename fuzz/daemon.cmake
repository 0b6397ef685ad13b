# Fuzz target of kxmd's request and configuration ports.
kx_fuzz_target(NAME kxmd_request_fuzz TEST daemon.fuzz_regression CORPUS corpus/kxmd_request
  SOURCES kxmd_request_fuzz.cpp UNDER_TEST kx_daemon)
# Fuzz target of kxmd's configuration file.
kx_fuzz_target(NAME kxmd_config_fuzz TEST daemon.fuzz_regression_config CORPUS corpus/kxmd_config
  SOURCES kxmd_config_fuzz.cpp UNDER_TEST kx_daemon)
