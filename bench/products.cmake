# Loading, saving and checksumming a 20,000-product table: build/bench/products_bench
add_executable(products_bench ${CMAKE_CURRENT_LIST_DIR}/products_bench.cpp)
target_link_libraries(products_bench PRIVATE kx_products benchmark::benchmark)
