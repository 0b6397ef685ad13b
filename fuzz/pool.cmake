# Fuzz target of the pool's layout checks when a client opens a pool.
kx_fuzz_target(NAME pool_open_fuzz TEST transport.fuzz_regression_pool_open
  CORPUS corpus/pool_open SOURCES pool_open_fuzz.cpp UNDER_TEST kx_transport)
