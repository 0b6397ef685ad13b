# Fuzz target of the product-table file reader: arbitrary bytes as a table file.
kx_fuzz_target(NAME product_file_fuzz TEST products.fuzz_regression_file CORPUS corpus/product_file
  SOURCES product_file_fuzz.cpp UNDER_TEST kx_products)
