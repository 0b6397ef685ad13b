# Fuzz target of the risk-file content read through the binary protocol.
kx_fuzz_target(NAME risk_file_fuzz TEST risk.fuzz_regression_file CORPUS risk_file_corpus
  SOURCES risk_file_fuzz.cpp UNDER_TEST kx_stream kx_messages kx_risk)
