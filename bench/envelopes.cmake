# A Request carrying a streamed array of 50 records against protobuf's equivalent:
#   build/bench/envelopes_bench
kx_protobuf_bench(envelopes_bench ${CMAKE_CURRENT_SOURCE_DIR}/envelopes_bench.cpp)
