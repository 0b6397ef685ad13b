# Fuzz target of the file-transfer engine: a transfer in progress fed arbitrary message sequences.
# The seeds are written by the same source built with -DKX_TRANSFER_ENGINE_FUZZ_SEEDS.
kx_fuzz_target(NAME transfer_engine_fuzz TEST transfer.fuzz_regression_engine
  CORPUS transfer_engine_corpus SOURCES transfer_engine_fuzz.cpp UNDER_TEST kx_transfer
  ASAN_OPTIONS "${KX_FUZZ_DECODER_ASAN_OPTIONS}")
