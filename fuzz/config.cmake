# Fuzz target of the XML helper. Where libFuzzer links it is a libFuzzer program
# (sanitisers on, the helper's own sources instrumented, the rest linked from the libraries);
# otherwise a plain driver. Either way config.fuzz_regression replays the committed seed corpus.
set(_cfg_fuzz_dir ${CMAKE_CURRENT_SOURCE_DIR})
set(_cfg_corpus ${_cfg_fuzz_dir}/corpus/config_xml)

if(KX_CLANGXX AND KX_CLANG_FUZZER_WORKS)
  set(_cfg_instrumented ${_cfg_fuzz_dir}/config_xml_fuzz.cpp
      ${CMAKE_SOURCE_DIR}/config/xml_help.cpp ${CMAKE_SOURCE_DIR}/config/xerces_c_impl.cpp)
  # Static libraries below kx_config that the helper may pull objects from.
  set(_cfg_archives "")
  foreach(_lib kx_config kx_core kx_platform)
    get_target_property(_type ${_lib} TYPE)
    if(_type STREQUAL "STATIC_LIBRARY")
      list(APPEND _cfg_archives $<TARGET_FILE:${_lib}>)
    endif()
  endforeach()
  set(_cfg_fuzz_bin ${CMAKE_CURRENT_BINARY_DIR}/config_xml_libfuzzer)
  add_custom_command(
    OUTPUT ${_cfg_fuzz_bin}
    COMMAND ${KX_CLANGXX} -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined
            -I${CMAKE_SOURCE_DIR} -I${CMAKE_BINARY_DIR}/generated ${_cfg_instrumented}
            -Wl,--start-group ${_cfg_archives} -Wl,--end-group
            -lxerces-c -lboost_filesystem -lboost_regex -lboost_thread -lboost_date_time
            -lboost_stacktrace_backtrace
            -lcryptopp -lsystemd -lpam -lpthread -ldl -o ${_cfg_fuzz_bin}
    DEPENDS ${_cfg_instrumented} ${_cfg_archives}
    IMPLICIT_DEPENDS CXX ${_cfg_instrumented}
    COMMENT "Building libFuzzer target config_xml_libfuzzer"
    VERBATIM)
  add_custom_target(config_xml_libfuzzer_build ALL DEPENDS ${_cfg_fuzz_bin})
  add_test(NAME config.fuzz_regression
           COMMAND ${_cfg_fuzz_bin} -runs=0 ${_cfg_corpus}
           WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
else()
  add_executable(config_xml_fuzz ${_cfg_fuzz_dir}/config_xml_fuzz.cpp ${KX_FUZZ_REPLAY_MAIN})
  target_link_libraries(config_xml_fuzz PRIVATE kx_config)
  add_test(NAME config.fuzz_regression COMMAND config_xml_fuzz ${_cfg_corpus})
endif()
