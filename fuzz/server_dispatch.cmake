# Fuzz target of the server's listeners: arbitrary message sequences dispatched by each route
# table. The seeds are written by the same source built with -DKX_LISTENER_DISPATCH_FUZZ_SEEDS.
kx_fuzz_target(NAME listener_dispatch_fuzz TEST server.fuzz_regression_dispatch
  CORPUS listener_dispatch_corpus SOURCES listener_dispatch_fuzz.cpp UNDER_TEST kx_server
  ASAN_OPTIONS "${KX_FUZZ_DECODER_ASAN_OPTIONS}")
foreach(target listener_dispatch_fuzz_replay listener_dispatch_fuzz)
  if(TARGET ${target})
    target_compile_definitions(${target} PRIVATE KX_ETC_DIR="${CMAKE_SOURCE_DIR}/etc")
  endif()
endforeach()
# Fuzz target of the reading of a risk files archive's listing.
kx_fuzz_target(NAME archive_listing_fuzz TEST server.fuzz_regression_archive_listing
  CORPUS corpus/archive_listing SOURCES archive_listing_fuzz.cpp UNDER_TEST kx_server)
