# Fuzz target of the envelopes and streamed arrays (requests and replies carrying arrays, holders
# and nested pouches). The seeds are written by the same source built with
# -DKX_ENVELOPES_FUZZ_SEEDS.
kx_stream_fuzz_target(NAME envelopes_fuzz TEST stream.fuzz_regression_envelopes
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/envelopes_corpus
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/envelopes_fuzz.cpp
  HEADERS ${CMAKE_CURRENT_SOURCE_DIR}/stream_fuzz_harness.h)
