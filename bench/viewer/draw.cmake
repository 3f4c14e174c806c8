# The drawing commands captured on a uniform tree, per dimension: time per
# drawn cell.
if(NOT OCULEN_FUZZ)
  foreach(d ${OCULEN_DIMENSIONS})
    oc_add_benchmark(draw_bench${d}D SOURCES ${CMAKE_CURRENT_LIST_DIR}/draw_bench.cpp
                     LINKS oc_draw${d}D oc_grid_fixture${d}D)
  endforeach()
endif()

# The drawing commands beside their peers (VTK's marching cubes through
# python3-vtk9, a plain read of the field, fixed budgets): one table from
# one run of drawspeed_bench3D, which runs drawspeed_bench2D beside it.
if(NOT OCULEN_FUZZ)
  foreach(d ${OCULEN_DIMENSIONS})
    oc_add_benchmark(drawspeed_bench${d}D SOURCES ${CMAKE_CURRENT_LIST_DIR}/drawspeed_bench.cpp
                     LINKS oc_draw${d}D oc_grid_fixture${d}D)
    target_compile_definitions(drawspeed_bench${d}D PRIVATE
      OC_BENCH_VTK_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/vtk_marching_cubes.py")
  endforeach()
endif()
