# The Header (named and fast forms) and a fixed block beside protobuf, with allocation counts:
#   build/bench/codec_bench
kx_protobuf_bench(codec_bench ${CMAKE_CURRENT_SOURCE_DIR}/codec_bench.cpp)
