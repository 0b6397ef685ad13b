# The core start-up and shutdown (KX::Init, KX::Shutdown) in processes of their own, against the
# kxmd stand-in.
if(TARGET kxmd)
  kx_process_tests(kx_coreinit_process_tests PREFIX coreinit.process
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/coreinit/kx_init_process_test.cpp
    DEPS kx_messaging)
endif()
if(TARGET kx_coreinit_process_tests)
  target_compile_definitions(kx_coreinit_process_tests PRIVATE KX_ETC_DIR="${CMAKE_SOURCE_DIR}/etc")
endif()
