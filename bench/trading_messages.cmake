# The member list of a trading-data class against the same members written call by call:
#   build/bench/trading_messages_bench (a Release build)
add_executable(trading_messages_bench ${CMAKE_CURRENT_SOURCE_DIR}/trading_messages_bench.cpp)
target_link_libraries(trading_messages_bench PRIVATE kx_messages benchmark::benchmark)
