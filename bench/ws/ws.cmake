# Binary-frame throughput of the WebSocket module against the Node ws server.
if(TARGET ws_echo)
  find_program(OCULEN_NODE node)
  oc_add_benchmark(ws_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ws_bench.cpp LINKS oc_base)
  target_compile_definitions(ws_bench PRIVATE
    WS_ECHO_PATH="$<TARGET_FILE:ws_echo>"
    NODE_PATH="${OCULEN_NODE}"
    WS_NODE_SERVER="${CMAKE_CURRENT_LIST_DIR}/ws_node_server.mjs")
  add_dependencies(ws_bench ws_echo)
endif()
