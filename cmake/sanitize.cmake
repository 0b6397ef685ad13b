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

# KX_SANITIZE_THREAD: the tree built with ThreadSanitizer (clang), in a build folder of its own.
# Code and tests see KX_SANITIZE=1 as in the build above (tests that cannot run under a sanitizer
# skip themselves) and KX_SANITIZE_THREAD=1. The runtime supplies the allocation operators.
option(KX_SANITIZE_THREAD "Build with ThreadSanitizer" OFF)
if(KX_SANITIZE_THREAD)
  if(KX_SANITIZE)
    message(FATAL_ERROR "KX_SANITIZE and KX_SANITIZE_THREAD need separate build folders")
  endif()
  add_compile_options(-O1 -g1 -fno-omit-frame-pointer -fsanitize=thread)
  add_link_options(-fsanitize=thread)
  add_compile_definitions(KX_SANITIZE=1 KX_SANITIZE_THREAD=1)
  add_library(kx_sanitizer_defaults OBJECT ${CMAKE_CURRENT_LIST_DIR}/tsan_defaults.cpp)
  link_libraries(kx_sanitizer_defaults)
endif()
