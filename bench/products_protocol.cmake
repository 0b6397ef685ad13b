# Serving a 20,000-product table by messages between two processes through the kxmd stand-in, in
# products per second, beside one messaging round trip per chunk in the same run:
# build/bench/products_protocol_bench
if(TARGET kxmd)
  add_executable(products_protocol_bench ${CMAKE_CURRENT_LIST_DIR}/products_protocol_bench.cpp)
  target_link_libraries(products_protocol_bench PRIVATE kx_products kx_testsupport
    benchmark::benchmark)
endif()
