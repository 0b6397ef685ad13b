# Two velmserv programs on two hosts: one loads the other's newer product table.
if(TARGET kxmd AND TARGET velmserv)
  kx_process_tests(kx_products_twohost_process_tests PREFIX products_protocol.twohost
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/products_protocol/two_servers_product_table_test.cpp
    DEPS kx_velmserv_harness)
endif()
