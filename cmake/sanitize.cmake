# KX_SANITIZE: the whole tree built with AddressSanitizer and UndefinedBehaviorSanitizer (at -O1,
# with line tables for the reports). Code and tests see KX_SANITIZE=1; tests that cannot run
# under the sanitizers skip themselves. Every program links the sanitizer defaults, among them
# the suppressions of the leaks inside the XML parser library (cmake/lsan.supp).
option(KX_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(KX_SANITIZE)
  add_compile_options(-O1 -g1 -fno-omit-frame-pointer -fsanitize=address,undefined
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(KX_SANITIZE=1)
  add_library(kx_sanitizer_defaults OBJECT ${CMAKE_CURRENT_LIST_DIR}/sanitizer_defaults.cpp)
  target_compile_definitions(kx_sanitizer_defaults
    PRIVATE KX_LSAN_SUPPRESSIONS="${CMAKE_CURRENT_LIST_DIR}/lsan.supp")
  link_libraries(kx_sanitizer_defaults)
endif()
