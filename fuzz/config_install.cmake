# Fuzz target of the install of a configuration file received from a peer, on a private
# configuration folder with the shipped DTD.
kx_fuzz_target(NAME config_install_fuzz TEST transfer.fuzz_regression_config_install
  CORPUS corpus/config_install SOURCES config_install_fuzz.cpp UNDER_TEST kx_transfer TIMEOUT 60)
foreach(target config_install_fuzz_replay config_install_fuzz)
  if(TARGET ${target})
    target_compile_definitions(${target} PRIVATE KX_ETC_DIR="${CMAKE_SOURCE_DIR}/etc")
  endif()
endforeach()
