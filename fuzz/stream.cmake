# Fuzz target of the stream decoders, over the real envelopes and the stream test classes.
# The seeds are written by the same source built with -DKX_STREAM_FUZZ_SEEDS.
kx_fuzz_target(NAME stream_fuzz TEST stream.fuzz_regression CORPUS stream_corpus
  SOURCES stream_fuzz.cpp ${CMAKE_SOURCE_DIR}/stream/test/test_classes.cpp UNDER_TEST kx_stream
  ASAN_OPTIONS "${KX_FUZZ_DECODER_ASAN_OPTIONS}")
