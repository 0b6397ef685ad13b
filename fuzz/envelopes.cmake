# Fuzz target of the envelopes and streamed arrays (requests and replies carrying arrays, holders
# and nested pouches) and of the message classes. The seeds are written by the same source built
# with -DKX_ENVELOPES_FUZZ_SEEDS.
kx_fuzz_target(NAME envelopes_fuzz TEST stream.fuzz_regression_envelopes CORPUS envelopes_corpus
  SOURCES envelopes_fuzz.cpp envelopes_messages.cpp UNDER_TEST kx_stream kx_messages kx_risk
  kx_products
  ASAN_OPTIONS "${KX_FUZZ_DECODER_ASAN_OPTIONS}")
