# Exchange-trader logins through the login service's whole path (request slot, login thread,
# login session, PAM under pam_wrapper, reply) with 1 and 50 clients, beside the PAM check alone:
# build/bench/logins_bench (it runs itself again with pam_wrapper preloaded).
if(TARGET kxmd)
  add_executable(logins_bench ${CMAKE_CURRENT_LIST_DIR}/logins_bench.cpp)
  target_link_libraries(logins_bench PRIVATE kx_logins kx_testsupport benchmark::benchmark)
  add_dependencies(logins_bench kxmd)
endif()
