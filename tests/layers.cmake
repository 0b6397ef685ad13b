# Every source file includes only from its own library or from one that its library depends on,
# as the kx_library calls of CMakeLists.txt state.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME layers.IncludesFollowLibraryDependencies
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/scripts/check_layers.py ${CMAKE_SOURCE_DIR})
# The units inside core/ include one another without a loop.
add_test(NAME layers.NoIncludeLoopInsideCore
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/scripts/check_include_cycles.py
          ${CMAKE_SOURCE_DIR} core)
# Both checks refuse an upward include (across libraries and across the layers of one) and a loop.
add_test(NAME layers.ChecksRefuseUpwardIncludesAndLoops
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/scripts/test_include_checks.py)
