# Logging: caller cost per call and sustained lines per second to a file, beside spdlog's
# asynchronous logger in the same run.
find_package(spdlog QUIET)
if(spdlog_FOUND)
  add_executable(kx_log_bench ${CMAKE_CURRENT_LIST_DIR}/logging/log_bench.cpp)
  target_link_libraries(kx_log_bench PRIVATE kx_core benchmark::benchmark spdlog::spdlog)
endif()
