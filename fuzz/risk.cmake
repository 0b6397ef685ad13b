# Fuzz target of the risk-file content read through the binary protocol.
kx_fuzz_target(NAME risk_file_fuzz TEST risk.fuzz_regression_file CORPUS risk_file_corpus
  SOURCES risk_file_fuzz.cpp UNDER_TEST kx_stream kx_messages kx_risk)
# Fuzz targets of the traders list file reader and of the 6.x trader-file conversion.
kx_fuzz_target(NAME traders_list_fuzz TEST risk.fuzz_regression_traders_list
  CORPUS corpus/traders_list SOURCES traders_list_fuzz.cpp UNDER_TEST kx_risk)
kx_fuzz_target(NAME trader_6x_fuzz TEST risk.fuzz_regression_trader_6x
  CORPUS corpus/trader_6x SOURCES trader_6x_fuzz.cpp UNDER_TEST kx_risk)
