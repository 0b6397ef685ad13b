# Fuzz target of the install of a configuration file received from a peer, on a private
# configuration folder with the shipped DTD. A small quarantine: an input whose parse leaves memory
# behind gets a leak check, which scans the quarantine too.
kx_fuzz_target(NAME config_install_fuzz TEST transfer.fuzz_regression_config_install
  CORPUS corpus/config_install SOURCES config_install_fuzz.cpp UNDER_TEST kx_transfer TIMEOUT 60
  ASAN_OPTIONS "quarantine_size_mb=8")
foreach(target config_install_fuzz_replay config_install_fuzz)
  if(TARGET ${target})
    target_compile_definitions(${target} PRIVATE KX_ETC_DIR="${CMAKE_SOURCE_DIR}/etc")
  endif()
endforeach()
