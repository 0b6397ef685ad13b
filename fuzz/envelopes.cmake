# Fuzz target of the envelopes and streamed arrays (requests and replies carrying arrays, holders
# and nested pouches). With clang++ and a working libFuzzer (probed by config.cmake) it is built
# with sanitisers from the stream sources directly; otherwise the same target is linked to the
# replay driver. `stream.fuzz_regression_envelopes` replays the committed seed corpus;
# `cmake --build build --target envelopes_fuzz_long` fuzzes for ten minutes (libFuzzer builds).
# The seeds are written by the same source built with -DKX_ENVELOPES_FUZZ_SEEDS.
set(_env_fuzz_seeds ${CMAKE_CURRENT_SOURCE_DIR}/envelopes_corpus)
file(GLOB _env_fuzz_seed_files CONFIGURE_DEPENDS ${_env_fuzz_seeds}/*)
file(GLOB _env_fuzz_lib CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/stream/*.cpp)
file(GLOB _env_fuzz_headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/stream/*.h)
set(_env_fuzz_src ${CMAKE_CURRENT_SOURCE_DIR}/envelopes_fuzz.cpp)
list(APPEND _env_fuzz_headers ${CMAKE_CURRENT_SOURCE_DIR}/stream_fuzz_harness.h)

if(KX_CLANGXX AND KX_CLANG_FUZZER_WORKS)
  set(_env_fuzz_bin ${CMAKE_CURRENT_BINARY_DIR}/libfuzzer/envelopes_fuzz)
  add_custom_command(
    OUTPUT ${_env_fuzz_bin}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/libfuzzer
    COMMAND ${KX_CLANGXX} -std=c++20 -O1 -g -fno-omit-frame-pointer
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            -DKX_STREAM_STANDALONE_LOCKS
            -I${CMAKE_SOURCE_DIR} ${_env_fuzz_src} ${_env_fuzz_lib} -o ${_env_fuzz_bin}
    DEPENDS ${_env_fuzz_src} ${_env_fuzz_lib} ${_env_fuzz_headers}
    COMMENT "Building envelopes fuzz target with libFuzzer and sanitizers"
    VERBATIM)
  add_custom_target(envelopes_fuzz ALL DEPENDS ${_env_fuzz_bin})
  add_test(NAME stream.fuzz_regression_envelopes COMMAND ${_env_fuzz_bin} ${_env_fuzz_seed_files})
  set_tests_properties(stream.fuzz_regression_envelopes PROPERTIES
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
  add_custom_target(envelopes_fuzz_long
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/envelopes_fuzz_corpus
    COMMAND ${_env_fuzz_bin} -max_total_time=600 -max_len=32768
            ${CMAKE_BINARY_DIR}/envelopes_fuzz_corpus ${_env_fuzz_seeds}
    DEPENDS ${_env_fuzz_bin}
    USES_TERMINAL)
else()
  add_executable(envelopes_fuzz ${_env_fuzz_src} ${CMAKE_CURRENT_SOURCE_DIR}/stream_replay_main.cpp)
  target_link_libraries(envelopes_fuzz PRIVATE kx_stream)
  add_test(NAME stream.fuzz_regression_envelopes COMMAND envelopes_fuzz ${_env_fuzz_seed_files})
endif()
