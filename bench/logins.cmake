# Exchange-trader logins through the login service's whole path (request slot, login thread,
# login session, PAM under pam_wrapper, reply) with 1 and 50 clients, beside the PAM check alone:
# build/bench/logins_bench (it runs itself again with pam_wrapper preloaded).
if(TARGET kxmd)
  add_executable(logins_bench ${CMAKE_CURRENT_LIST_DIR}/logins_bench.cpp)
  target_link_libraries(logins_bench PRIVATE kx_logins kx_testsupport benchmark::benchmark)
  add_dependencies(logins_bench kxmd)
endif()
# A peer's unlock at an account's bound of places beside one below it: build/bench/locked_accounts_bench.
add_executable(locked_accounts_bench ${CMAKE_CURRENT_LIST_DIR}/locked_accounts_bench.cpp)
target_link_libraries(locked_accounts_bench PRIVATE kx_logins benchmark::benchmark)
