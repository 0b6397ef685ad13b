# The client end of the limit protocol, driven through the kxmd stand-in by a scripted server in
# the test program; and the velmserv program, which never subscribes it.
if(TARGET kxmd AND TARGET velmserv)
  kx_process_tests(kx_limitclient_process_tests PREFIX limitclient.process
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/limitclient/limit_client_process_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/limitclient/velmserv_subjects_process_test.cpp
    DEPS kx_risk PROGRAMS KX_VELMSERV_PATH=velmserv)
  target_compile_definitions(kx_limitclient_process_tests PRIVATE
    KX_ETC_DIR="${CMAKE_SOURCE_DIR}/etc")
endif()
