# Fuzz target of the key-exchange parameters: as a peer sends them and as the parameter file
# holds them.
kx_fuzz_target(NAME dh_param_fuzz TEST messages.fuzz_regression_dh_param CORPUS corpus/dh_param
  SOURCES dh_param_fuzz.cpp UNDER_TEST kx_messages)
