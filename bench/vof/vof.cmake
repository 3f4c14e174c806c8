# Volume fractions of a level set and interface normals over a uniform
# tree, per dimension: time per cell.
if(NOT OCULEN_FUZZ)
  foreach(d ${OCULEN_DIMENSIONS})
    oc_add_benchmark(vof_bench${d}D SOURCES ${CMAKE_CURRENT_LIST_DIR}/vof_bench.cpp
                     LINKS oc_vof${d}D oc_grid_fixture${d}D)
  endforeach()
endif()
