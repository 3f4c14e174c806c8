# The WebSocket module: server, opening handshake, base64 and the SHA-1
# layer over libcrypto. Dimension-independent: both servers link it.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)

set(OCULEN_WS_BIND_ADDRESS "0.0.0.0" CACHE STRING
    "IPv4 address the WebSocket server listens on (0.0.0.0: every interface)")
set(OCULEN_WS_HANDSHAKE_TIMEOUT_MS 10000 CACHE STRING
    "Time a new connection has to complete its WebSocket handshake, in ms")
set(OCULEN_WS_SEND_TIMEOUT_MS 2000 CACHE STRING
    "Time a client's output queue may make no progress before the client is dropped, in ms")
set(OCULEN_WS_QUEUE_MAX_BYTES 536870912 CACHE STRING
    "Most bytes one client's output queue may hold; a client that would pass it is dropped")

oc_add_library(oc_ws
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ws.cpp
    ${CMAKE_CURRENT_LIST_DIR}/handshake.cpp
    ${CMAKE_CURRENT_LIST_DIR}/base64.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sha1.cpp
  LINKS oc_base OpenSSL::Crypto)
target_compile_definitions(oc_ws PRIVATE
  OCULEN_CLIENT_PAGE_DEFAULT="${OCULEN_CLIENT_PAGE}"
  OCULEN_WS_BIND_ADDRESS="${OCULEN_WS_BIND_ADDRESS}"
  OCULEN_WS_HANDSHAKE_TIMEOUT_MS=${OCULEN_WS_HANDSHAKE_TIMEOUT_MS}
  OCULEN_WS_SEND_TIMEOUT_MS=${OCULEN_WS_SEND_TIMEOUT_MS}
  OCULEN_WS_QUEUE_MAX_BYTES=${OCULEN_WS_QUEUE_MAX_BYTES})
