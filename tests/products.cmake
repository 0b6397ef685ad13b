# The product tests compare written product-table files with the committed golden files.
target_compile_definitions(kx_products_tests PRIVATE
  KX_PRODUCTS_TEST_DATA="${CMAKE_SOURCE_DIR}/products/test/data")
