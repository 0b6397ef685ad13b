# The committed transaction-code table is what its generator makes of stream/trn_codes.txt.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  add_test(NAME stream.trn_code_table_is_generated
    COMMAND ${CMAKE_COMMAND} -DPYTHON=${Python3_EXECUTABLE} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
            -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/trn_codes_check
            -P ${CMAKE_CURRENT_LIST_DIR}/trn_codes/check.cmake)
endif()
