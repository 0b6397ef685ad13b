# Fuzz target of the receiving end of a data stream: arbitrary message sequences, with an output
# that takes every byte or runs full. The seeds are written by the same source built with
# -DKX_DATA_STREAM_RECEIVE_FUZZ_SEEDS.
kx_fuzz_target(NAME data_stream_receive_fuzz TEST transfer.fuzz_regression_data_stream_receive
  CORPUS data_stream_receive_corpus SOURCES data_stream_receive_fuzz.cpp UNDER_TEST kx_transfer
  ASAN_OPTIONS "${KX_FUZZ_DECODER_ASAN_OPTIONS}")
