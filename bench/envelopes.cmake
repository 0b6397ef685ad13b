# A Request carrying a streamed array of 50 records against protobuf's equivalent (built, not run
# by `make test`):   build/bench/envelopes_bench
find_package(Protobuf QUIET)
if(Protobuf_FOUND AND Protobuf_PROTOC_EXECUTABLE)
  protobuf_generate_cpp(_env_bench_pb_src _env_bench_pb_hdr
    ${CMAKE_CURRENT_SOURCE_DIR}/envelopes_bench.proto)
  add_executable(envelopes_bench ${CMAKE_CURRENT_SOURCE_DIR}/envelopes_bench.cpp
    ${_env_bench_pb_src} ${_env_bench_pb_hdr})
  target_include_directories(envelopes_bench PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
  target_link_libraries(envelopes_bench PRIVATE kx_stream benchmark::benchmark protobuf::libprotobuf)
else()
  message(STATUS "protobuf not found: envelopes_bench is not built")
endif()
