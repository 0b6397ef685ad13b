# Data streams between two processes and their failures, and the configuration-file exchange on
# real configuration files, against the kxmd stand-in.
if(TARGET kxmd)
  kx_process_tests(kx_peer_transfer_process_tests PREFIX peertransfer.process
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/peertransfer/data_stream_process_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/peertransfer/config_exchange_process_test.cpp
    DEPS kx_transfer)
  target_compile_definitions(kx_peer_transfer_process_tests PRIVATE
    KX_ETC_DIR="${CMAKE_SOURCE_DIR}/etc")
endif()
