# The bundled example snapshots, as the servers draw them.
oc_add_dimension_test(example_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/example_test.cpp
  DIM_LINKS oc_view oc_draw_fixture)
if(NOT OCULEN_FUZZ)
  foreach(d ${OCULEN_DIMENSIONS})
    target_compile_definitions(example_test${d}D PRIVATE
      EXAMPLE_SNAPSHOT="${CMAKE_BINARY_DIR}/example/snapshot${d}D")
    add_dependencies(example_test${d}D example_snapshots)
  endforeach()
endif()
