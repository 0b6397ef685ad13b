# Tests keep machine-wide lock files and settings inside the build tree, never in /run or /etc.
set(KX_TEST_ENVIRONMENT "KX_LOCK_DIR=${CMAKE_BINARY_DIR}/test-locks;KX_REGISTRY_FILE=${CMAKE_BINARY_DIR}/test-registry.ini")

# kx_test_environment(): gives every test of the calling folder that environment (tests that
# set their own values in their command keep them).
function(kx_test_environment)
  get_property(_tests DIRECTORY PROPERTY TESTS)
  foreach(_t ${_tests})
    get_test_property(${_t} ENVIRONMENT _env)
    if(NOT _env)
      set_tests_properties(${_t} PROPERTIES ENVIRONMENT "${KX_TEST_ENVIRONMENT}")
    endif()
  endforeach()
endfunction()

# Every test program includes GoogleTest and the standard headers that nearly every test uses
# from one precompiled header, built once by kx_test_pch. The header's owner defines no macro of
# its own, so each test program's extra definitions keep it valid. On by default with clang (the
# sanitizer builds), where it saves about a third of a test's compile time; off with GCC 12, which
# saves a tenth with it and reports its false positives inside the standard string code at the
# tests' lines once that code comes from a precompiled header.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(_kx_test_pch_default ON)
else()
  set(_kx_test_pch_default OFF)
endif()
option(KX_TEST_PCH "One precompiled header of GoogleTest and the standard library for the tests"
       ${_kx_test_pch_default})
if(KX_TEST_PCH)
  add_executable(kx_test_pch EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/test_pch_main.cpp)
  target_link_libraries(kx_test_pch PRIVATE GTest::gtest_main GTest::gtest)
  target_precompile_headers(kx_test_pch PRIVATE <gtest/gtest.h> <algorithm> <atomic> <chrono>
    <condition_variable> <cstring> <filesystem> <functional> <map> <memory> <mutex> <optional>
    <sstream> <string> <thread> <vector>)
endif()
function(kx_test_pch target)
  if(KX_TEST_PCH)
    target_precompile_headers(${target} REUSE_FROM kx_test_pch)
  endif()
endfunction()

# Test programs' own code compiles at -O1 in the optimised builds (RelWithDebInfo, Release): it
# halves their compile time, and the libraries, programs and benchmarks keep the build's -O2 or
# -O3 with warnings as errors. The sanitizer builds compile everything at -O1 already.
set(KX_TEST_OPTIMISATION "-O1" CACHE STRING "Optimisation of test programs' code in optimised builds")
function(kx_test_optimisation target)
  if(KX_TEST_OPTIMISATION)
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:${KX_TEST_OPTIMISATION}>)
  endif()
endfunction()

# Libraries and test programs compile their sources in batches: each batch is one generated unit
# that includes a run of the target's .cpp files by their path below the checkout, so the
# project's headers (and GoogleTest's) are parsed once a batch and the unit is the same text in
# every checkout (its compiler cache entries serve all of them). Each kind has its switch and batch
# size: KX_LIB_UNITY / KX_LIB_UNITY_BATCH_SIZE and KX_TEST_UNITY / KX_TEST_UNITY_BATCH_SIZE. The
# batching is applied when the folder's CMake code has run, so a fragment may still tune its
# target after creating it:
#   set_target_properties(<target> PROPERTIES UNITY_BUILD_BATCH_SIZE 4)   (0 or 1: no batching)
#   set_source_files_properties(<file.cpp> PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# The second keeps a file in a unit of its own; it must be set in the folder that creates the
# target (the top folder for the libraries and their test programs, tests/ for its fragments).
# Files of one batch share one translation unit: helpers in an anonymous namespace or `static`
# need names of their own, or a nested namespace named after the file, and a macro defined in a
# .cpp file is #undef'd at its end. The fuzz targets' instrumented libraries take the libraries'
# own sources, one file a unit.
# A GCC Release build that compiles test programs at its own -O3 (KX_TEST_OPTIMISATION empty)
# compiles them one by one: its flow warnings look across the files of a batch and report false
# overlaps and bounds there that no file shows on its own.
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU"
   AND NOT KX_TEST_OPTIMISATION)
  set(kx_test_unity_default OFF)
else()
  set(kx_test_unity_default ON)
endif()
option(KX_TEST_UNITY "Compile each test program's sources in batches" ${kx_test_unity_default})
set(KX_TEST_UNITY_BATCH_SIZE 8 CACHE STRING "Test sources in one batch")
option(KX_LIB_UNITY "Compile each library's sources in batches" ON)
set(KX_LIB_UNITY_BATCH_SIZE 8 CACHE STRING "Library sources in one batch")
# kx_unity(TARGET LIB|TEST): batches TARGET's sources as its kind's settings say.
function(kx_unity target kind)
  if(KX_${kind}_UNITY)
    # CMake gives every target a batch size of 8: clear it, so that only a fragment's own setting
    # overrides the kind's.
    set_property(TARGET ${target} PROPERTY UNITY_BUILD_BATCH_SIZE "")
    # A deferred call expands its arguments when it runs: pass the name as a literal.
    cmake_language(EVAL CODE
      "cmake_language(DEFER CALL _kx_unity_apply [[${target}]] [[${KX_${kind}_UNITY_BATCH_SIZE}]])")
  endif()
endfunction()
function(_kx_unity_apply target batch)
  get_target_property(own ${target} UNITY_BUILD_BATCH_SIZE)
  if(NOT own STREQUAL "")
    set(batch ${own})
  endif()
  if(batch LESS 2)
    return()
  endif()
  get_target_property(srcs ${target} SOURCES)
  set(kept "")
  set(run "")
  set(units "")
  foreach(f ${srcs})
    if(f MATCHES "^\\$<")
      list(APPEND kept ${f})
      continue()
    endif()
    get_filename_component(abs ${f} ABSOLUTE)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    get_source_file_property(skip ${f} SKIP_UNITY_BUILD_INCLUSION)
    if(NOT abs MATCHES "\\.(cpp|cc)$" OR skip OR rel MATCHES "^\\.\\./")
      list(APPEND kept ${f})
    else()
      list(APPEND run ${rel})
    endif()
  endforeach()
  list(LENGTH run n)
  if(n LESS 2)
    return()
  endif()
  set(i 0)
  set(unit 0)
  set(text "")
  foreach(rel ${run})
    string(APPEND text "#include \"${rel}\"\n")
    math(EXPR i "${i} + 1")
    math(EXPR left "${i} % ${batch}")
    if(left EQUAL 0 OR i EQUAL n)
      set(out ${CMAKE_CURRENT_BINARY_DIR}/kx_unity/${target}_${unit}.cpp)
      file(CONFIGURE OUTPUT ${out} CONTENT "${text}" @ONLY)
      list(APPEND units ${out})
      set(text "")
      math(EXPR unit "${unit} + 1")
    endif()
  endforeach()
  # Units of an earlier, larger split are left unused: remove them.
  file(GLOB stale ${CMAKE_CURRENT_BINARY_DIR}/kx_unity/${target}_*.cpp)
  foreach(f ${stale})
    if(f MATCHES "/${target}_[0-9]+\\.cpp$" AND NOT f IN_LIST units)
      file(REMOVE ${f})
    endif()
  endforeach()
  # A unit is rebuilt when one of its files changes through the compiler's dependency list.
  set_property(TARGET ${target} PROPERTY SOURCES ${units} ${kept})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  # GCC takes an included .cpp for a header and warns of its types in an anonymous namespace
  # (test fixtures, file-local helpers), which are right in a file compiled on its own.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

# kx_library(NAME [OBJECT] DIRS d... [EXCLUDE d...] PREFIX p DEPS t... [LAYERS d...])
# Builds NAME from every .cpp below DIRS (tests and program mains excluded) and one GoogleTest
# binary NAME_tests from every <dir>/**/test/*.cpp, registered with CTest under "p.".
# LAYERS names the library's sub-folders lowest first; scripts/check_layers.py checks that no
# file includes from a layer above its own (the build itself does not use them). OBJECT builds an
# object library, whose objects every program that links it takes whole.
function(kx_library name)
  cmake_parse_arguments(A "OBJECT" "PREFIX" "DIRS;EXCLUDE;DEPS;LAYERS" ${ARGN})
  set(srcs "")
  set(tsrcs "")
  foreach(d ${A_DIRS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${d}/*.cpp)
    list(APPEND srcs ${found})
  endforeach()
  foreach(e ${A_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/${e}/")
  endforeach()
  # Classify by the path below the checkout, whatever the checkout's own folder is called.
  set(libsrcs "")
  foreach(f ${srcs})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${f})
    if(rel MATCHES "(^|/)test/")
      list(APPEND tsrcs ${f})
    elseif(NOT rel MATCHES "(^|/)main/|_main\\.cpp$")
      list(APPEND libsrcs ${f})
    endif()
  endforeach()
  set(srcs ${libsrcs})
  set_property(GLOBAL APPEND PROPERTY KX_LIBRARIES ${name})
  if(srcs)
    if(A_OBJECT)
      add_library(${name} OBJECT ${srcs})
    else()
      add_library(${name} STATIC ${srcs})
    endif()
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${name} PUBLIC ${A_DEPS})
    kx_unity(${name} LIB)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
  if(tsrcs)
    add_executable(${name}_tests ${tsrcs})
    kx_test_pch(${name}_tests)
    kx_unity(${name}_tests TEST)
    kx_test_optimisation(${name}_tests)
    target_link_libraries(${name}_tests PRIVATE ${name} kx_testsupport GTest::gmock_main GTest::gtest)
    # Ten minutes, as the suite's own time-out: a test that fills a bound (64 MiB of a table
    # formatted under the sanitizers) took over five on a loaded machine.
    gtest_discover_tests(${name}_tests TEST_PREFIX "${A_PREFIX}." DISCOVERY_MODE PRE_TEST
      PROPERTIES TIMEOUT 600 ENVIRONMENT "${KX_TEST_ENVIRONMENT}")
  endif()
endfunction()

# kx_program(NAME main.cpp [DIRS d...] DEPS t...): a program, once its main source exists.
function(kx_program name main)
  cmake_parse_arguments(A "" "" "DIRS;DEPS" ${ARGN})
  if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${main})
    return()
  endif()
  set(srcs ${CMAKE_SOURCE_DIR}/${main})
  foreach(d ${A_DIRS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${d}/*.cpp)
    foreach(f ${found})
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${f})
      if(NOT rel MATCHES "(^|/)test/|_main\\.cpp$")
        list(APPEND srcs ${f})
      endif()
    endforeach()
  endforeach()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  set_property(GLOBAL APPEND PROPERTY KX_PROGRAMS ${name})
endfunction()

# kx_process_tests(NAME SOURCES s... PREFIX p [DEPS t...] [PROGRAMS MACRO=target...] [COST s]
#                  [TIMEOUT s])
# A GoogleTest binary of tests that cross processes, registered with CTest under "p."; each
# MACRO=target compiles in the path of a program the tests start and builds it first.
# PROCESSORS (default 1) is how many of `ctest -j`'s places a test takes: the hostile seeds take
# two, so that at most half of the places run them, each with two servers under the test PAM
# library, whose 62 folders the machine's processes share.
# COST (default 10) is the CTest cost, a test's run time in seconds: until a build folder has
# timings of its own (a fresh clone), `ctest -j` starts the costliest tests first, so the long
# multi-process tests overlap the many short unit tests instead of running last.
# TIMEOUT (default 300) is a test's time-out in seconds.
function(kx_process_tests name)
  cmake_parse_arguments(A "" "PREFIX;COST;PROCESSORS;TIMEOUT" "SOURCES;DEPS;PROGRAMS" ${ARGN})
  if(NOT A_COST)
    set(A_COST 10)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  if(NOT A_PROCESSORS)
    set(A_PROCESSORS 1)
  endif()
  add_executable(${name} ${A_SOURCES})
  kx_test_pch(${name})
  kx_unity(${name} TEST)
  kx_test_optimisation(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} kx_testsupport GTest::gtest_main GTest::gtest)
  foreach(p ${A_PROGRAMS})
    string(REPLACE "=" ";" pair ${p})
    list(GET pair 0 macro)
    list(GET pair 1 program)
    target_compile_definitions(${name} PRIVATE ${macro}="$<TARGET_FILE:${program}>")
    add_dependencies(${name} ${program})
  endforeach()
  gtest_discover_tests(${name} TEST_PREFIX "${A_PREFIX}." DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${A_TIMEOUT} COST ${A_COST} PROCESSORS ${A_PROCESSORS}
    ENVIRONMENT "${KX_TEST_ENVIRONMENT}")
endfunction()

# kx_include_fragments(): includes every *.cmake of the calling folder, in name order; each
# feature adds its own fragment there.
macro(kx_include_fragments)
  file(GLOB _kx_parts CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  list(SORT _kx_parts)
  foreach(_kx_part ${_kx_parts})
    include(${_kx_part})
  endforeach()
endmacro()

# The helpers every test binary links: temporary directories, child processes, waiting for a
# condition with a deadline.
kx_library(kx_testsupport DIRS testsupport PREFIX testsupport EXCLUDE testsupport/preload
           DEPS Threads::Threads)
# Preloaded around pam_wrapper into the programs of the account-check tests (see
# testsupport/preload/).
foreach(_kx_pam_part pam_init_lock pam_init_unlock)
  add_library(kx_${_kx_pam_part} SHARED ${CMAKE_SOURCE_DIR}/testsupport/preload/${_kx_pam_part}.cpp)
  add_dependencies(kx_testsupport kx_${_kx_pam_part})
endforeach()
target_compile_definitions(kx_testsupport
                           PRIVATE KX_PAM_INIT_LOCK="$<TARGET_FILE:kx_pam_init_lock>"
                                   KX_PAM_INIT_UNLOCK="$<TARGET_FILE:kx_pam_init_unlock>")
