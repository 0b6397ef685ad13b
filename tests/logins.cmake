# The login path inside a test process against the kxmd stand-in: login threads, the login
# session, PAM under pam_wrapper with pam_matrix, shadow fixtures, forwarding and peer accounts.
if(TARGET kxmd)
  kx_process_tests(kx_logins_process_tests PREFIX logins.process
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/logins/login_path_process_test.cpp
    DEPS kx_logins
    PROGRAMS KX_LOGIN_TEST_KXMD=kxmd)
  target_compile_definitions(kx_logins_process_tests PRIVATE KX_ETC_DIR="${CMAKE_SOURCE_DIR}/etc")
endif()
