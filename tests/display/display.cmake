# The display server's tests: in-process against a fake viewer on a port of
# their own; the servers' start-up, the Node and Chromium peers against the
# real programs (those bind 7100..7200 and take the port lock).
set(dt ${CMAKE_CURRENT_LIST_DIR})
oc_add_library(oc_fake_viewer SOURCES ${dt}/fake_viewer.cpp LINKS oc_base)
oc_add_fuzzer(display_fuzz
  SOURCES ${dt}/display_fuzz.cpp
  LINKS oc_display oc_fake_viewer oc_ws
  SECONDS 20)

if(NOT OCULEN_FUZZ)
  find_package(Threads REQUIRED)
  oc_add_test(display_test
    SOURCES ${dt}/display_test.cpp ${dt}/replay_test.cpp
    LINKS oc_display oc_fake_viewer oc_ws Threads::Threads)
endif()

# The snapshot maker of the server tests.
if(NOT OCULEN_FUZZ)
  oc_add_dimension_executable(make_snapshot
    SOURCES ${dt}/make_snapshot.cpp
    LINKS oc_events
    DIM_LINKS oc_snapshot_gen oc_dump oc_grid)
  foreach(d ${OCULEN_DIMENSIONS})
    target_include_directories(make_snapshot${d}D PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  endforeach()

  oc_add_dimension_test(server_test
    SOURCES ${dt}/server_test.cpp
    PROPERTIES RESOURCE_LOCK oculen_ports)
  foreach(d ${OCULEN_DIMENSIONS})
    target_compile_definitions(server_test${d}D PRIVATE
      OCULEN_SERVER="$<TARGET_FILE:oculen${d}D>" MAKE_SNAPSHOT="$<TARGET_FILE:make_snapshot${d}D>")
    add_dependencies(server_test${d}D oculen${d}D make_snapshot${d}D)
  endforeach()
endif()

if(NOT OCULEN_FUZZ)
  oc_add_test(display_port_test
    SOURCES ${dt}/port_test.cpp
    LINKS oc_display oc_fake_viewer oc_ws
    PROPERTIES RESOURCE_LOCK oculen_ports)
endif()

# Real peers: Node's `ws` client and headless Chromium, against both servers.
if(NOT OCULEN_FUZZ)
  find_program(OCULEN_NODE node)
  foreach(d ${OCULEN_DIMENSIONS})
    set(peers node chromium)
    if(OCULEN_NODE)
      add_test(NAME display_peer.node${d}D
               COMMAND ${OCULEN_NODE} ${dt}/display_node_test.mjs
                       $<TARGET_FILE:oculen${d}D> $<TARGET_FILE:make_snapshot${d}D> ${d})
      add_test(NAME display_peer.chromium${d}D
               COMMAND ${OCULEN_NODE} ${dt}/display_chromium_test.mjs
                       $<TARGET_FILE:oculen${d}D> $<TARGET_FILE:make_snapshot${d}D> ${dt}/display_test_page.html)
    else()
      foreach(p ${peers})
        add_test(NAME display_peer.${p}${d}D
                 COMMAND sh -c "echo 'node is not installed: ${p} peer test skipped'; exit 77")
      endforeach()
    endif()
    foreach(p ${peers})
      set_tests_properties(display_peer.${p}${d}D PROPERTIES
        SKIP_RETURN_CODE 77 TIMEOUT 120 RESOURCE_LOCK oculen_ports)
    endforeach()
  endforeach()
endif()
