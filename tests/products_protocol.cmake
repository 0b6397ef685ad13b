# The product-table protocol between two processes with the kxmd stand-in: loads by messages and
# by file transfer, refusals, time-outs and admission.
if(TARGET kxmd)
  kx_process_tests(kx_products_protocol_process_tests PREFIX products_protocol.process
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/products_protocol/product_table_protocol_test.cpp
    DEPS kx_products)
endif()
