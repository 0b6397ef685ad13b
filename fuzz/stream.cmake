# Fuzz target of the stream decoders. With clang++ and a working libFuzzer it is built with
# -fsanitize=fuzzer,address,undefined from the sources directly (the libraries are built by the
# project compiler); otherwise the same target is linked to a driver that replays inputs.
# `stream.fuzz_regression` replays the committed seed corpus; `cmake --build build --target
# stream_fuzz_long` fuzzes for ten minutes (libFuzzer builds only).
set(_stream_fuzz_seeds ${CMAKE_CURRENT_SOURCE_DIR}/stream_corpus)
file(GLOB _stream_fuzz_seed_files CONFIGURE_DEPENDS ${_stream_fuzz_seeds}/*)
file(GLOB _stream_fuzz_lib CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/stream/*.cpp)
file(GLOB _stream_fuzz_headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/stream/*.h)
set(_stream_fuzz_src ${CMAKE_CURRENT_SOURCE_DIR}/stream_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/stream/test/test_classes.cpp)
list(APPEND _stream_fuzz_headers ${CMAKE_CURRENT_SOURCE_DIR}/stream_fuzz_harness.h
  ${CMAKE_SOURCE_DIR}/stream/test/test_classes.h)

find_program(KX_CLANGXX NAMES clang++ clang++-16 clang++-15 clang++-14)
set(_stream_libfuzzer OFF)
if(KX_CLANGXX)
  set(_probe_dir ${CMAKE_BINARY_DIR}/fuzz_probe)
  file(MAKE_DIRECTORY ${_probe_dir})
  file(WRITE ${_probe_dir}/probe.cpp
    "#include <cstdint>\n#include <cstddef>\nextern \"C\" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }\n")
  execute_process(
    COMMAND ${KX_CLANGXX} -std=c++20 -fsanitize=fuzzer,address,undefined probe.cpp -o probe
    WORKING_DIRECTORY ${_probe_dir} RESULT_VARIABLE _probe_rc OUTPUT_QUIET ERROR_QUIET)
  if(_probe_rc EQUAL 0)
    set(_stream_libfuzzer ON)
  endif()
endif()

if(_stream_libfuzzer)
  set(_stream_fuzz_bin ${CMAKE_CURRENT_BINARY_DIR}/libfuzzer/stream_fuzz)
  add_custom_command(
    OUTPUT ${_stream_fuzz_bin}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/libfuzzer
    COMMAND ${KX_CLANGXX} -std=c++20 -O1 -g -fno-omit-frame-pointer
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            -DKX_STREAM_STANDALONE_LOCKS
            -I${CMAKE_SOURCE_DIR} ${_stream_fuzz_src} ${_stream_fuzz_lib} -o ${_stream_fuzz_bin}
    DEPENDS ${_stream_fuzz_src} ${_stream_fuzz_lib} ${_stream_fuzz_headers}
    COMMENT "Building stream fuzz target with libFuzzer and sanitizers"
    VERBATIM)
  add_custom_target(stream_fuzz ALL DEPENDS ${_stream_fuzz_bin})
  add_test(NAME stream.fuzz_regression COMMAND ${_stream_fuzz_bin} ${_stream_fuzz_seed_files})
  set_tests_properties(stream.fuzz_regression PROPERTIES
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
  add_custom_target(stream_fuzz_long
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/stream_fuzz_corpus
    COMMAND ${_stream_fuzz_bin} -max_total_time=600 -max_len=32768
            ${CMAKE_BINARY_DIR}/stream_fuzz_corpus ${_stream_fuzz_seeds}
    DEPENDS ${_stream_fuzz_bin}
    USES_TERMINAL)
else()
  add_executable(stream_fuzz ${_stream_fuzz_src} ${CMAKE_CURRENT_SOURCE_DIR}/stream_replay_main.cpp)
  target_link_libraries(stream_fuzz PRIVATE kx_stream)
  add_test(NAME stream.fuzz_regression COMMAND stream_fuzz ${_stream_fuzz_seed_files})
endif()
