# The drawing commands captured on a uniform tree, per dimension: time per
# drawn cell.
if(NOT OCULEN_FUZZ)
  foreach(d ${OCULEN_DIMENSIONS})
    oc_add_benchmark(draw_bench${d}D SOURCES ${CMAKE_CURRENT_LIST_DIR}/draw_bench.cpp
                     LINKS oc_draw${d}D oc_grid_fixture${d}D)
  endforeach()
endif()
