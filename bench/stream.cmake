# ObjectStream against protobuf on the same record:   build/bench/stream_bench
kx_protobuf_bench(stream_bench ${CMAKE_CURRENT_SOURCE_DIR}/stream_bench.cpp)
