# Fuzz target of the stream decoders, over the real envelopes and the stream test classes.
# The seeds are written by the same source built with -DKX_STREAM_FUZZ_SEEDS.
kx_stream_fuzz_target(NAME stream_fuzz TEST stream.fuzz_regression
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/stream_corpus
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/stream_fuzz.cpp ${CMAKE_SOURCE_DIR}/stream/test/test_classes.cpp
  HEADERS ${CMAKE_CURRENT_SOURCE_DIR}/stream_fuzz_harness.h ${CMAKE_SOURCE_DIR}/stream/test/test_classes.h)
