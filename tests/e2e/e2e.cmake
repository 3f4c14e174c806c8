# End-to-end robustness of the servers with real `ws` peers: hostile and
# careless clients, a client that stops reading, the state clients share,
# and clients that would hold up, lock out or bloat the server for the
# others. All bind 7100..7200.
if(NOT OCULEN_FUZZ)
  oc_add_dimension_executable(e2e_snapshot
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_snapshot.cpp
    LINKS oc_events
    DIM_LINKS oc_snapshot_gen oc_dump oc_grid)
  foreach(d ${OCULEN_DIMENSIONS})
    target_include_directories(e2e_snapshot${d}D PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  endforeach()

  find_program(OCULEN_NODE node)
  foreach(d ${OCULEN_DIMENSIONS})
    foreach(t robustness slow_reader shared_state sending)
      if(OCULEN_NODE)
        add_test(NAME e2e.${t}${d}D
                 COMMAND ${OCULEN_NODE} ${CMAKE_CURRENT_LIST_DIR}/${t}_test.mjs
                         $<TARGET_FILE:oculen${d}D> $<TARGET_FILE:e2e_snapshot${d}D> ${d}
                         $<$<BOOL:${OCULEN_SANITIZE}>:sanitized>)
      else()
        add_test(NAME e2e.${t}${d}D
                 COMMAND sh -c "echo 'node is not installed: ${t} test skipped'; exit 77")
      endif()
      set_tests_properties(e2e.${t}${d}D PROPERTIES
        SKIP_RETURN_CODE 77 TIMEOUT 180 RESOURCE_LOCK oculen_ports)
    endforeach()
  endforeach()
endif()
