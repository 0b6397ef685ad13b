# File transfer between two processes with the kxmd stand-in, the queue of transfer requests and
# the request time-out table.
if(TARGET kxmd)
  kx_process_tests(kx_transfer_process_tests PREFIX transfer.process
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/transfer/file_transfer_process_test.cpp
    DEPS kx_transfer)
endif()
