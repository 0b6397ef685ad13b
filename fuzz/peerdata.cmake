# Fuzz target of the currency table file and its older text form, the e-mail alert file and the
# stored exchange-trader login records.
kx_fuzz_target(NAME peer_data_files_fuzz TEST peerdata.fuzz_regression_files
  CORPUS peer_data_corpus SOURCES peer_data_files_fuzz.cpp
  UNDER_TEST kx_stream kx_messages kx_products kx_logins)
