# Regenerates the transaction-code table into WORK_DIR and compares it with the committed files.
# Run with -DPYTHON=... -DSOURCE_DIR=... -DWORK_DIR=... -P check.cmake.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
execute_process(
  COMMAND ${PYTHON} ${SOURCE_DIR}/scripts/gen_trn_codes.py ${SOURCE_DIR}/stream/trn_codes.txt
          ${WORK_DIR}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gen_trn_codes.py failed (${rc})")
endif()
foreach(name trn_codes_table.cpp trn_code_values.h)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK_DIR}/${name}
                          ${SOURCE_DIR}/stream/${name}
                  RESULT_VARIABLE differs)
  if(differs)
    message(FATAL_ERROR "stream/${name} differs from what scripts/gen_trn_codes.py generates "
                        "from stream/trn_codes.txt: run the script and commit its output")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
