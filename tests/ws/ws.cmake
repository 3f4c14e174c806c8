# The WebSocket module's tests: the echo harness (as a library for the
# in-process tests and as the program ws_echo for outside peers), the
# loopback tests, the Node peer test and the fuzz target.
if(NOT OCULEN_FUZZ)
  find_package(Threads REQUIRED)
  oc_add_library(oc_ws_echo
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/echo_server.cpp
    LINKS oc_ws
    INCLUDES ${PROJECT_SOURCE_DIR}/tests)
  add_executable(ws_echo ${CMAKE_CURRENT_LIST_DIR}/ws_echo.cpp)
  target_link_libraries(ws_echo PRIVATE oc_ws_echo)

  oc_add_test(ws_test
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/ws_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/handshake_test.cpp
    LINKS oc_ws_echo Threads::Threads)

  # The Node peer: its `ws` client validates every frame the server sends.
  find_program(OCULEN_NODE node)
  set(node_test ${CMAKE_CURRENT_LIST_DIR}/ws_node_test.mjs)
  if(OCULEN_NODE)
    add_test(NAME ws_node.echo COMMAND ${OCULEN_NODE} ${node_test} $<TARGET_FILE:ws_echo> 0)
  else()
    add_test(NAME ws_node.echo COMMAND sh -c "echo 'node is not installed: Node peer test skipped'; exit 77")
  endif()
  set_tests_properties(ws_node.echo PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
endif()

oc_add_fuzzer(ws_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ws_fuzz.cpp
  LINKS oc_ws
  SECONDS 30)
