# Fuzz target of the price parsers: arbitrary texts with any display type, format code and
# round mode.
kx_fuzz_target(NAME tick_fuzz TEST products.fuzz_regression_tick CORPUS tick_corpus
  SOURCES tick_fuzz.cpp UNDER_TEST kx_products)
