# The whole system under faults: velmserv programs against their daemon stand-ins, fed hostile
# messages, their daemons restarted, killed and restarted on their own directories. The
# start-up registration is compiled in, so that the test makes every class the server makes.
if(TARGET kxmd AND TARGET velmserv)
  kx_process_tests(kx_system_process_tests PREFIX system
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/system/hostile_messages_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/system/daemon_restart_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/system/kill_restart_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/system/empty_peer_catch_up_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/system/link_down_test.cpp
    ${CMAKE_SOURCE_DIR}/server/registration/startup_registration.cpp
    DEPS kx_velmserv_harness COST 40)
  target_compile_definitions(kx_system_process_tests PRIVATE
    KX_ETC_DIR="${CMAKE_SOURCE_DIR}/etc"
    KX_MESSAGES_TEST_DATA="${CMAKE_SOURCE_DIR}/messages/crypto/test/data")
endif()
