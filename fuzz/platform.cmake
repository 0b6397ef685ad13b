# Fuzz target of the machine settings file (registry.ini), read and rewritten.
kx_fuzz_target(NAME registry_file_fuzz TEST platform.fuzz_regression_registry_file
  CORPUS corpus/registry_file SOURCES registry_file_fuzz.cpp UNDER_TEST kx_platform)
