# Fuzz target of the envelopes and streamed arrays (requests and replies carrying arrays, holders
# and nested pouches) and of the server-protocol message classes. The seeds are written by the same source built with
# -DKX_ENVELOPES_FUZZ_SEEDS.
kx_stream_fuzz_target(NAME envelopes_fuzz TEST stream.fuzz_regression_envelopes
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/envelopes_corpus
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/envelopes_fuzz.cpp ${CMAKE_CURRENT_SOURCE_DIR}/envelopes_messages.cpp
    ${CMAKE_SOURCE_DIR}/messages/crypto/encrypted_data.cpp
    ${CMAKE_SOURCE_DIR}/messages/crypto/dh_parameter_field.cpp
    ${CMAKE_SOURCE_DIR}/messages/server/conn_req.cpp
    ${CMAKE_SOURCE_DIR}/messages/server/connect_reply.cpp
    ${CMAKE_SOURCE_DIR}/messages/server/connection_capabilities.cpp
    ${CMAKE_SOURCE_DIR}/messages/server/dh_param.cpp
    ${CMAKE_SOURCE_DIR}/messages/server/login_accept_reply.cpp
    ${CMAKE_SOURCE_DIR}/messages/server/login_req.cpp
    ${CMAKE_SOURCE_DIR}/messages/server/process.cpp
    ${CMAKE_SOURCE_DIR}/messages/server/process_info.cpp
    ${CMAKE_SOURCE_DIR}/messages/server/server_status_update.cpp
    ${CMAKE_SOURCE_DIR}/messages/server/status_pkt.cpp
    ${CMAKE_SOURCE_DIR}/messages/server/value_names.cpp
  HEADERS ${CMAKE_CURRENT_SOURCE_DIR}/stream_fuzz_harness.h)
