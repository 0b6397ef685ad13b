# Fuzz target of the envelopes and streamed arrays (requests and replies carrying arrays, holders
# and nested pouches) and of the trading-data classes, whose sources are compiled in (all but the
# routing part's logging setters, which the target does not call). The seeds are written by the
# same source built with -DKX_ENVELOPES_FUZZ_SEEDS.
file(GLOB _kx_trading_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/messages/trading/*.cpp)
list(FILTER _kx_trading_sources EXCLUDE REGEX "_mgt\\.cpp$")
file(GLOB _kx_trading_headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/messages/trading/*.h)
kx_stream_fuzz_target(NAME envelopes_fuzz TEST stream.fuzz_regression_envelopes
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/envelopes_corpus
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/envelopes_fuzz.cpp ${_kx_trading_sources}
  HEADERS ${CMAKE_CURRENT_SOURCE_DIR}/stream_fuzz_harness.h ${_kx_trading_headers})
