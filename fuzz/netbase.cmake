# Fuzz target of the client configuration string.
kx_fuzz_target(NAME client_config_fuzz TEST messaging.fuzz_regression_client_config
  CORPUS corpus/client_config SOURCES client_config_fuzz.cpp UNDER_TEST kx_messaging kx_transport)
