# ObjectStream against protobuf on the same record (built, not run by `make test`):
#   build/bench/stream_bench
find_package(Protobuf QUIET)
if(Protobuf_FOUND AND Protobuf_PROTOC_EXECUTABLE)
  protobuf_generate_cpp(_stream_bench_pb_src _stream_bench_pb_hdr
    ${CMAKE_CURRENT_SOURCE_DIR}/stream_bench.proto)
  add_executable(stream_bench ${CMAKE_CURRENT_SOURCE_DIR}/stream_bench.cpp
    ${_stream_bench_pb_src} ${_stream_bench_pb_hdr})
  target_include_directories(stream_bench PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
  target_link_libraries(stream_bench PRIVATE kx_stream benchmark::benchmark protobuf::libprotobuf)
else()
  message(STATUS "protobuf not found: stream_bench is not built")
endif()
