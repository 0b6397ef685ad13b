# Fuzz target of the product-table protocol's dispatcher: a table in any transaction state fed
# arbitrary message sequences. The seeds are written by the same source built with
# -DKX_PT_DISPATCH_FUZZ_SEEDS.
kx_fuzz_target(NAME pt_dispatch_fuzz TEST products.fuzz_regression_dispatch
  CORPUS pt_dispatch_corpus SOURCES pt_dispatch_fuzz.cpp UNDER_TEST kx_products
  ASAN_OPTIONS "${KX_FUZZ_DECODER_ASAN_OPTIONS}")
