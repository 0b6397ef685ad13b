# Data streams between two processes, and their failures, against the kxmd stand-in.
if(TARGET kxmd)
  kx_process_tests(kx_datastream_process_tests PREFIX datastream.process
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/datastream/data_stream_process_test.cpp
    DEPS kx_transfer)
endif()
